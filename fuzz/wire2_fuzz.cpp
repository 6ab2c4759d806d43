// The libgimp-2.0 wire decoder against arbitrary bytes, with a round trip.
#include "fuzz/wire_round_trip.h"

namespace {
struct Wire2 {
  using Message = host::wire2::Message;
  static Message decode(host::wire2::ByteSource& s, const host::wire2::DecodeLimits& l) {
    return host::wire2::decode(s, l);
  }
  static std::vector<uint8_t> encode(const Message& m) { return host::wire2::encode(m); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire_round_trip<Wire2>(data, size);
  return 0;
}
