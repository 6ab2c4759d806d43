/*
 * Finds the final block of a raw deflate stream without producing its data, then edits the bytes
 * there so that the stream stays open. walk_deflate moves one BitReader from block to block,
 * building Huffman tables for the compressed ones and following their codes, and records two bit
 * positions in DeflateEnds. open_deflate_end trusts those positions, so it must follow a
 * successful walk of the same bytes, in a buffer already grown to opened_deflate_size. Reading
 * beyond the data gives zeros and still moves the position, so the walkers test past_end() rather
 * than each read.
 */
#include "files/png/deflate_walk.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cli {
namespace {

constexpr unsigned kMaxCodeBits = 15;
constexpr size_t kTableSize = size_t{1} << kMaxCodeBits;

// The stream's bits from a position on, least significant first.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // At least 57 bits from the position; zeros past the end.
  uint64_t peek() const {
    const size_t byte = pos_ >> 3;
    uint64_t word = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight bytes are loaded at once only where all of them lie in the buffer; nearer the end the
    // loop below gathers what is left.
    if (byte + 8 <= size_) {
      std::memcpy(&word, data_ + byte, 8);
      return word >> (pos_ & 7);
    }
#endif
    for (size_t i = 0; i < 8 && byte + i < size_; ++i) word |= uint64_t(data_[byte + i]) << (8 * i);
    return word >> (pos_ & 7);
  }
  uint32_t take(unsigned bits) {
    const uint32_t v = static_cast<uint32_t>(peek() & ((uint64_t{1} << bits) - 1));
    pos_ += bits;
    return v;
  }
  void skip(size_t bits) { pos_ += bits; }
  void align() { pos_ = (pos_ + 7) & ~size_t{7}; }
  size_t pos() const { return pos_; }
  bool past_end() const { return pos_ > size_ * 8; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A canonical Huffman code as a table of every 15-bit window: symbol << 4
// | code length, 0 where no code begins (an incomplete code's gaps).
using CodeTable = std::vector<uint16_t>;

// `lengths` must hold values of at most 15, as they index count. An incomplete code is accepted,
// its gaps left 0.
bool build_table(const uint8_t* lengths, size_t symbols, CodeTable& table) {
  unsigned count[kMaxCodeBits + 1] = {};
  for (size_t s = 0; s < symbols; ++s) ++count[lengths[s]];
  // Unused symbols must not shift the first codes computed below.
  count[0] = 0;
  int left = 1;
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
    left = left * 2 - int(count[bits]);
    if (left < 0) return false;  // more codes than the lengths allow
  }
  unsigned next[kMaxCodeBits + 2] = {};
  for (unsigned bits = 1, code = 0; bits <= kMaxCodeBits; ++bits) {
    // The first code of each length: lengths {2, 1, 3, 3} give 0 for one bit, 2 for two and 6 for
    // three, so the symbols get 10, 0, 110 and 111.
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  table.assign(kTableSize, 0);
  for (size_t s = 0; s < symbols; ++s) {
    const unsigned bits = lengths[s];
    if (bits == 0) continue;
    unsigned code = next[bits]++, reversed = 0;
    // The stream holds a code's first bit lowest, so 110 is looked up as 011; the next loop fills
    // entries 3, 11, 19 and so on, whatever bits follow the code.
    for (unsigned i = 0; i < bits; ++i, code >>= 1) reversed = (reversed << 1) | (code & 1);
    for (size_t k = reversed; k < kTableSize; k += size_t{1} << bits) table[k] = uint16_t(s << 4 | bits);
  }
  return true;
}

bool decode(BitReader& in, const CodeTable& table, unsigned& symbol) {
  const uint16_t entry = table[in.peek() & (kTableSize - 1)];
  if (entry == 0) return false;
  in.skip(entry & 15);
  symbol = entry >> 4;
  return true;
}

const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A block's codes up to its end-of-block code, the data they make skipped.
bool walk_codes(BitReader& in, const CodeTable& literals, const CodeTable& distances) {
  for (;;) {
    // Without this, the zeros past the end could go on decoding as literals.
    if (in.past_end()) return false;
    unsigned symbol;
    if (!decode(in, literals, symbol)) return false;
    if (symbol < 256) continue;
    if (symbol == 256) return true;
    // The fixed code has symbols 286 and 287, which would index past kLengthExtra.
    if (symbol > 285) return false;
    in.skip(kLengthExtra[symbol - 257]);
    if (!decode(in, distances, symbol) || symbol >= 30) return false;
    in.skip(kDistanceExtra[symbol]);
  }
}

bool read_dynamic_codes(BitReader& in, CodeTable& literals, CodeTable& distances) {
  const size_t literal_count = in.take(5) + 257, distance_count = in.take(5) + 1, length_codes = in.take(4) + 4;
  // The fields can say up to 288 and 32, more than `lengths` below holds.
  if (literal_count > 286 || distance_count > 30) return false;
  static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint8_t length_lengths[19] = {};
  for (size_t i = 0; i < length_codes; ++i) length_lengths[kOrder[i]] = uint8_t(in.take(3));
  CodeTable length_table;
  if (!build_table(length_lengths, 19, length_table)) return false;
  uint8_t lengths[286 + 30] = {};
  const size_t total = literal_count + distance_count;
  // Both codes' lengths form one sequence, so a repeat may run from the literals into the
  // distances.
  for (size_t i = 0; i < total;) {
    unsigned symbol;
    if (in.past_end() || !decode(in, length_table, symbol)) return false;
    if (symbol < 16) {
      lengths[i++] = uint8_t(symbol);
      continue;
    }
    if (symbol == 16 && i == 0) return false;
    const uint8_t value = symbol == 16 ? lengths[i - 1] : 0;
    const size_t repeat = symbol == 16 ? 3 + in.take(2) : symbol == 17 ? 3 + in.take(3) : 11 + in.take(7);
    if (i + repeat > total) return false;
    std::fill_n(lengths + i, repeat, value);
    i += repeat;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  // A distance code without symbols passes here as a table of gaps, and fails only if a length
  // symbol needs it.
  return build_table(lengths, literal_count, literals) &&
         build_table(lengths + literal_count, distance_count, distances);
}

void fixed_codes(CodeTable& literals, CodeTable& distances) {
  uint8_t lengths[288];
  std::fill_n(lengths, 144, 8);
  std::fill_n(lengths + 144, 112, 9);
  std::fill_n(lengths + 256, 24, 7);
  std::fill_n(lengths + 280, 8, 8);
  build_table(lengths, 288, literals);
  std::fill_n(lengths, 30, 5);
  build_table(lengths, 30, distances);
}

}  // namespace

bool walk_deflate(const uint8_t* data, size_t size, DeflateEnds& ends) {
  BitReader in(data, size);
  CodeTable literals, distances, fixed_literals, fixed_distances;
  for (;;) {
    const size_t header = in.pos();
    const bool final = in.take(1) != 0;
    const unsigned type = in.take(2);
    if (type == 0) {
      in.align();
      const uint32_t length = in.take(16), check = in.take(16);
      if (in.past_end() || length != (~check & 0xffff)) return false;
      // A length reaching beyond the data is caught by the past_end() test after the branches.
      in.skip(size_t{length} * 8);
    } else if (type == 1) {
      if (fixed_literals.empty()) fixed_codes(fixed_literals, fixed_distances);
      if (!walk_codes(in, fixed_literals, fixed_distances)) return false;
    } else if (type == 2) {
      if (!read_dynamic_codes(in, literals, distances) || !walk_codes(in, literals, distances)) return false;
    } else {
      return false;
    }
    if (in.past_end()) return false;
    if (final) {
      // `ends` is set even when the size test then fails.
      ends = {header, in.pos()};
      return (in.pos() + 7) / 8 == size;
    }
  }
}

void open_deflate_end(uint8_t* data, const DeflateEnds& ends) {
  data[ends.final_block_bit / 8] &= uint8_t(~(1u << (ends.final_block_bit % 8)));
  // The empty stored block's three header bits (all zero) from end_bit on,
  // then its length and the length's complement from the next byte.
  if (ends.end_bit % 8) data[ends.end_bit / 8] &= uint8_t((1u << (ends.end_bit % 8)) - 1);
  // With end_bit 13 the header fills bits 13 to 15 and the length starts at byte 2; with 14 it
  // spills into byte 2, which the loop clears, and the length starts at byte 3.
  const size_t length_at = (ends.end_bit + 3 + 7) / 8;
  for (size_t i = (ends.end_bit + 7) / 8; i < length_at; ++i) data[i] = 0;
  data[length_at] = 0;
  data[length_at + 1] = 0;
  data[length_at + 2] = 0xff;
  data[length_at + 3] = 0xff;
}

}  // namespace cli
