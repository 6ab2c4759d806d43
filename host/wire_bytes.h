// The big-endian reading and writing both protocols' codecs are made of:
// integers, doubles, strings with their NUL, and a reader that counts what a
// message takes in memory against a budget before it is taken. For the
// codecs' own .cpp files only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/wire2.h"

namespace host::wire_bytes {

using wire2::ByteSource;
using wire2::ProtocolError;
using wire2::Text;

// Takes 64 bits so that sizes, counts and limits of narrower unsigned types all widen into it
// without loss.
inline std::string str(uint64_t v) { return std::to_string(v); }

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to uint32_t before the shift; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit. The bytes 00 00 01 15 give 0x0115, or 277.
inline uint32_t load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t load64(const uint8_t* p) { return (uint64_t{load32(p)} << 32) | load32(p + 4); }
// Copies the bit pattern with memcpy, since reading an integer through a double pointer would
// break the aliasing rules. Writer::f64 does the reverse.
inline double load_double(const uint8_t* p) {
  const uint64_t bits = load64(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Appends to a vector it does not own, which must outlive it. A throw halfway leaves the bytes
// written so far, so callers that need all or nothing restore the length themselves.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    // Sends the highest byte first whatever the machine's own order: 0x0115 goes out as 00 00 01
    // 15.
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void u64(uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void i8(int8_t v) { u8(static_cast<uint8_t>(v)); }
  void i16(int32_t v) { u16(static_cast<uint16_t>(static_cast<int16_t>(v))); }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void bytes(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }

  void string(const std::string& s) {
    // The length counts the NUL, so a size equal to the 32-bit maximum would wrap to 0, which
    // stands for a null string.
    if (s.size() >= std::numeric_limits<uint32_t>::max())
      throw std::invalid_argument("string of " + str(s.size()) + " bytes is too long to encode");
    u32(static_cast<uint32_t>(s.size() + 1));
    bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    u8(0);
  }
  // Keeps null and empty apart: null is a zero length with nothing after it, "" is length 1
  // followed by its NUL.
  void text(const Text& t) {
    if (t)
      string(*t);
    else
      u32(0);
  }
  void count(size_t n) {
    if (n > std::numeric_limits<uint32_t>::max())
      throw std::invalid_argument("count of " + str(n) + " is too large to encode");
    u32(static_cast<uint32_t>(n));
  }

 private:
  std::vector<uint8_t>& out_;
};

// Takes big-endian fields from a source it does not own. The budget measures memory for the
// decoded message, not bytes read, so fixed-size integers cost nothing and strings and lists are
// charged before they are allocated.
class Reader {
 public:
  Reader(ByteSource& source, size_t budget) : source_(source), budget_(budget), limit_(budget) {}

  ByteSource& source() { return source_; }

  // Counts `bytes` of memory against the message's budget before they are taken.
  void charge(size_t bytes) {
    // Checked before subtracting, because the unsigned budget would otherwise wrap to a huge
    // value.
    if (bytes > budget_) over_budget();
    budget_ -= bytes;
  }
  void charge(size_t count, size_t each) {
    // Dividing avoids overflow in the product. With 19 bytes left and 4 per element, 19 / 4 is 4:
    // a count of 5 throws, while 4 takes 16 and leaves 3.
    if (each != 0 && count > budget_ / each) over_budget();
    charge(count * each);
  }

  void bytes(uint8_t* into, size_t size) {
    // An empty read does not touch the source, so the null pointer an empty vector may give is not
    // passed on.
    if (size != 0) source_.read(into, size);
  }
  uint8_t u8() {
    uint8_t b;
    bytes(&b, 1);
    return b;
  }
  int16_t i16() {
    uint8_t b[2];
    bytes(b, 2);
    return static_cast<int16_t>(load16(b));
  }
  uint32_t u32() {
    uint8_t b[4];
    bytes(b, 4);
    return load32(b);
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  int8_t i8() { return static_cast<int8_t>(u8()); }
  uint64_t u64() {
    uint8_t b[8];
    bytes(b, 8);
    return load64(b);
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  double f64() {
    uint8_t b[8];
    bytes(b, 8);
    return load_double(b);
  }

  Text text() {
    // The length includes the NUL, which is checked and then dropped: length 3 with "ab" and a NUL
    // gives "ab", length 1 gives "". NULs before the last byte stay in the string.
    const uint32_t length = u32();
    if (length == 0) return std::nullopt;
    if (length > wire2::kMaxStringBytes)
      throw ProtocolError("string of " + str(length) + " bytes exceeds the limit of " + str(wire2::kMaxStringBytes) +
                          " bytes");
    charge(length);
    std::string s(length, '\0');
    bytes(reinterpret_cast<uint8_t*>(&s[0]), length);
    if (s.back() != '\0') throw ProtocolError("string of " + str(length) + " bytes does not end in a NUL");
    s.pop_back();
    return s;
  }
  std::string string_or_empty() {
    Text t = text();
    return t ? std::move(*t) : std::string();
  }

  // Reads `count` elements of `width` bytes each in chunks, handing each
  // element's bytes to `store(index, bytes)`.
  template <size_t Width, class Store>
  void elements(size_t count, Store store) {
    uint8_t chunk[8192];
    // For a Width of 4 this is 2048, so 5000 elements arrive as 2048, 2048 and 904. Width may not
    // exceed the buffer, or per_chunk would be 0 and the loop would not advance. The pointer given
    // to store is good only during that call.
    constexpr size_t per_chunk = sizeof chunk / Width;
    for (size_t done = 0; done < count;) {
      const size_t n = std::min(per_chunk, count - done);
      bytes(chunk, n * Width);
      for (size_t k = 0; k < n; ++k) store(done + k, chunk + k * Width);
      done += n;
    }
  }

 private:
  [[noreturn]] void over_budget() const {
    throw ProtocolError("message takes more than the limit of " + str(limit_) + " bytes once decoded");
  }

  ByteSource& source_;
  size_t budget_;  // bytes of memory the message may still take
  // The starting budget, kept for the error message because budget_ shrinks.
  size_t limit_;
};

// width * height * bpp without overflow; false when it does not fit in 64 bits.
inline bool tile_bytes(uint32_t width, uint32_t height, uint32_t bpp, uint64_t& total) {
  const uint64_t area = uint64_t{width} * height;  // cannot overflow
  // Tests by division before multiplying; a bpp of 0 skips the test and gives a total of 0. When
  // false is returned, total is left as it was.
  if (bpp != 0 && area > std::numeric_limits<uint64_t>::max() / bpp) return false;
  total = area * bpp;
  return true;
}

// The body of a TILE_DATA message, the same in both protocols: pixels only
// within `limits.max_tile_bytes`, refused before they are allocated.
inline wire2::TileData read_tile_data(Reader& r, const wire2::DecodeLimits& limits) {
  // Seven 32-bit fields make the 28 bytes, fetched in one read and then picked out by offset.
  uint8_t header[28];
  r.bytes(header, sizeof header);
  wire2::TileData d;
  d.drawable_id = static_cast<int32_t>(load32(header));
  d.tile_num = load32(header + 4);
  d.shadow = load32(header + 8);
  d.bpp = load32(header + 12);
  d.width = load32(header + 16);
  d.height = load32(header + 20);
  d.use_shm = load32(header + 24);
  // A nonzero value means no pixel bytes follow in the message, so pixels stays empty.
  if (d.use_shm != 0) return d;
  uint64_t size = 0;
  const bool fits = tile_bytes(d.width, d.height, d.bpp, size);
  // size counts only if fits is true, hence the order of the tests and the separate text in the
  // message. A tile of 64 x 64 at 4 bytes asks for 16384.
  if (!fits || size > limits.max_tile_bytes)
    throw ProtocolError("tile of " + str(d.width) + " x " + str(d.height) + " pixels at " + str(d.bpp) +
                        " bytes each (" + (fits ? str(size) : std::string("over 2^64")) +
                        " bytes) exceeds the limit of " + str(limits.max_tile_bytes) + " bytes");
  d.pixels.resize(static_cast<size_t>(size));
  r.bytes(d.pixels.data(), d.pixels.size());
  return d;
}

}  // namespace host::wire_bytes
