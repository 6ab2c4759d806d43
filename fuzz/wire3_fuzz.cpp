// The libgimp-3.0 wire decoder against arbitrary bytes, with a round trip.
#include "fuzz/wire_round_trip.h"
#include "host/wire3.h"

namespace {
struct Wire3 {
  using Message = host::wire3::Message;
  static Message decode(host::wire2::ByteSource& s, const host::wire2::DecodeLimits& l) {
    return host::wire3::decode(s, l);
  }
  // Tile messages are the same on both protocols, and wire2 writes them.
  static std::vector<uint8_t> encode(const Message& m) {
    if (const auto* tile = std::get_if<host::wire2::TileData>(&m.body)) return host::wire2::encode(host::wire2::tile_data(*tile));
    if (const auto* request = std::get_if<host::wire2::TileReq>(&m.body))
      return host::wire2::encode(host::wire2::tile_req(*request));
    if (m.type == host::wire2::MessageType::TileAck) return host::wire2::encode(host::wire2::tile_ack());
    return host::wire3::encode(m);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire_round_trip<Wire3>(data, size);
  return 0;
}
