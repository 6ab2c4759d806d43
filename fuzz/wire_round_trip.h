// One fuzz step for a wire codec: whatever decodes must encode, and its
// encoding must decode to a message that encodes to the same bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "host/wire2.h"

template <typename Codec>
void wire_round_trip(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  host::wire2::BufferSource source(bytes);
  const host::wire2::DecodeLimits limits{64 * 64 * 4};
  typename Codec::Message message;
  try {
    message = Codec::decode(source, limits);
  } catch (const host::wire2::ProtocolError&) {
    return;  // refused: the expected end for most inputs
  }
  const std::vector<uint8_t> encoded = Codec::encode(message);  // throws (a finding) if it cannot
  host::wire2::BufferSource again(encoded);
  const typename Codec::Message back = Codec::decode(again, limits);
  if (again.remaining() != 0 || Codec::encode(back) != encoded) std::abort();
}
