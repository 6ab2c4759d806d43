/*
 * Describes pixel layouts, keeps images with their drawables and filters, and holds the shadow, a
 * second set of pixels written beside a drawable's own. A shadow starts blank, turns into tiles on
 * the first write that fits a tile grid, and falls back to one plain buffer when a write doesn't
 * fit. A tile keeps, for each byte lane of a pixel, only what differs from the drawable, so
 * reading, merging and comparing all rebuild it over d.pixels. The drawable's pixels must
 * therefore stay as they were at the write for as long as the tiles are in use; merging the shadow
 * itself keeps to that.
 */
#include "host/image.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace host {

// Counts one byte for a component, which is why channel_count can return the same number. The
// overload that takes an Encoding gives the real size.
int bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::Rgb: return 3;
    case PixelFormat::Rgba: return 4;
    case PixelFormat::Gray: return 1;
    case PixelFormat::GrayAlpha: return 2;
  }
  return 0;
}

int channel_count(PixelFormat format) { return bytes_per_pixel(format); }

int component_bytes(Precision precision) {
  switch (precision) {
    case Precision::U8: return 1;
    case Precision::U16: return 2;
    case Precision::U32: return 4;
    case Precision::Half: return 2;
    case Precision::Float: return 4;
    case Precision::Double: return 8;
  }
  return 0;
}

// RGBA in Float is 4 channels of 4 bytes, so 16.
int bytes_per_pixel(PixelFormat format, Encoding encoding) {
  return channel_count(format) * component_bytes(encoding.precision);
}

// The primes mark components that are not linear, and alpha has none: linear grey with alpha in
// Half is "YA half", the same in the other curve "Y'A half".
std::string babl_name(PixelFormat format, Encoding encoding) {
  const bool linear = encoding.curve == Curve::Linear;
  std::string model;
  switch (format) {
    case PixelFormat::Rgb: model = linear ? "RGB" : "R'G'B'"; break;
    case PixelFormat::Rgba: model = linear ? "RGBA" : "R'G'B'A"; break;
    case PixelFormat::Gray: model = linear ? "Y" : "Y'"; break;
    case PixelFormat::GrayAlpha: model = linear ? "YA" : "Y'A"; break;
  }
  const char* type = "u8";
  switch (encoding.precision) {
    case Precision::U8: type = "u8"; break;
    case Precision::U16: type = "u16"; break;
    case Precision::U32: type = "u32"; break;
    case Precision::Half: type = "half"; break;
    case Precision::Float: type = "float"; break;
    case Precision::Double: type = "double"; break;
  }
  return model + " " + type;
}

// The bytes of one alpha sample at full opacity. For integers that is the largest value, all bits
// set, which reads the same in either byte order; for floating types it is 1.0, copied by memcpy
// so that the bytes are in the machine's own order.
std::vector<uint8_t> opaque_alpha(Precision precision) {
  switch (precision) {
    case Precision::U8: return {0xFF};
    case Precision::U16: return {0xFF, 0xFF};
    case Precision::U32: return {0xFF, 0xFF, 0xFF, 0xFF};
    case Precision::Half: {
      const uint16_t one = 0x3C00;  // 1.0 in binary16
      std::vector<uint8_t> bytes(2);
      std::memcpy(bytes.data(), &one, 2);
      return bytes;
    }
    case Precision::Float: {
      const float one = 1.0f;
      std::vector<uint8_t> bytes(4);
      std::memcpy(bytes.data(), &one, 4);
      return bytes;
    }
    case Precision::Double: {
      const double one = 1.0;
      std::vector<uint8_t> bytes(8);
      std::memcpy(bytes.data(), &one, 8);
      return bytes;
    }
  }
  return {};
}

bool has_alpha(PixelFormat format) {
  return format == PixelFormat::Rgba || format == PixelFormat::GrayAlpha;
}

bool is_rgb(PixelFormat format) { return format == PixelFormat::Rgb || format == PixelFormat::Rgba; }

PixelFormat with_alpha(PixelFormat format) {
  return is_rgb(format) ? PixelFormat::Rgba : PixelFormat::GrayAlpha;
}

const char* name_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::Rgb: return "RGB";
    case PixelFormat::Rgba: return "RGBA";
    case PixelFormat::Gray: return "gray";
    case PixelFormat::GrayAlpha: return "gray+alpha";
  }
  return "unknown";
}

// Turns a blank or tiled shadow into a plain one as a side effect, so later tile writes go
// straight into this buffer.
std::vector<uint8_t>& Drawable::shadow_buffer() { return shadow.plain(*this); }

namespace {

// Rectangles that don't meet give a width or height of 0, which Rect::empty callers can test; x
// and y then mean nothing.
Rect overlap(const Rect& a, const Rect& b) {
  const int x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
  const int x2 = std::min(a.x + a.width, b.x + b.width), y2 = std::min(a.y + a.height, b.y + b.height);
  return Rect{x1, y1, std::max(0, x2 - x1), std::max(0, y2 - y1)};
}

// Which byte lanes of `count` pixels of `bpp` bytes at `in` differ from
// those at `under`, and which differ from the pixel at `first`: bits set by
// lane, a word of a whole pixel at a time where a pixel is one.
template <class Word>
void compare_lanes_as_words(const uint8_t* in, const uint8_t* under, size_t count, const uint8_t* first,
                            uint8_t* differs, uint8_t* varies) {
  // XOR leaves a bit set where two pixels differ, and OR keeps it set for the rest of the row, so
  // one pass without branches answers for each lane.
  Word f, d = 0, v = 0;
  std::memcpy(&f, first, sizeof f);
  for (size_t i = 0; i < count; ++i, in += sizeof(Word), under += sizeof(Word)) {
    Word a, b;
    std::memcpy(&a, in, sizeof a);
    std::memcpy(&b, under, sizeof b);
    d |= a ^ b;
    v |= a ^ f;
  }
  uint8_t dl[sizeof(Word)], vl[sizeof(Word)];
  std::memcpy(dl, &d, sizeof d);
  std::memcpy(vl, &v, sizeof v);
  // ORed into the caller's flags, not assigned, so that the rows of a tile add up. The caller must
  // zero both arrays before the first row.
  for (size_t l = 0; l < sizeof(Word); ++l) differs[l] |= dl[l], varies[l] |= vl[l];
}

void compare_lanes(const uint8_t* in, const uint8_t* under, size_t count, size_t bpp, const uint8_t* first,
                   uint8_t* differs, uint8_t* varies) {
  // The word versions give the same flags as the loop below; they only take a whole pixel in one
  // step.
  if (bpp == 4) return compare_lanes_as_words<uint32_t>(in, under, count, first, differs, varies);
  if (bpp == 8) return compare_lanes_as_words<uint64_t>(in, under, count, first, differs, varies);
  for (size_t i = 0; i < count; ++i, in += bpp, under += bpp)
    for (size_t l = 0; l < bpp; ++l) differs[l] |= in[l] ^ under[l], varies[l] |= in[l] ^ first[l];
}

// Rows of 4-byte pixels a word at a time: each made (under & keep) |
// constant | stored << shift, one stored byte a pixel (none: shift < 0).
// Sixteen pixels at a time where the machine has SSE2.
struct WordRow {
  // keep has the bits that come from the pixel under, constant the bits fixed for the row; the two
  // must not share a lane with each other or with the stored byte, since the parts are joined by
  // OR.
  uint32_t keep, constant;
  int shift;

  uint32_t pixel(uint32_t under, const uint8_t* stored, size_t x) const {
    // With keep 0x00FFFFFF, constant 0 and shift 24, a pixel 0x80112233 and a stored byte 0x40
    // make 0x40112233.
    return (under & keep) | constant | (shift < 0 ? 0u : uint32_t{stored[x]} << shift);
  }
  // out may be under.
  void compose(const uint8_t* under, const uint8_t* stored, size_t n, uint8_t* out) const {
    size_t x = 0;
#ifdef __SSE2__
    // Four pixels are loaded before the same four are stored, which is what lets out be the row
    // under.
    x = in_sixteens(under, stored, n, [&](size_t at, __m128i, __m128i v) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at * 4), v);
    });
#endif
    // Takes the pixels left after the last whole sixteen, or the whole row when in_sixteens did
    // none.
    for (size_t i = x; i < n; ++i) {
      uint32_t w;
      std::memcpy(&w, under + i * 4, 4);
      w = pixel(w, stored, i);
      std::memcpy(out + i * 4, &w, 4);
    }
  }
  // Whether `row` holds what compose makes of it.
  bool holds(const uint8_t* row, const uint8_t* stored, size_t n) const {
    uint32_t differs = 0;
    size_t x = 0;
#ifdef __SSE2__
    __m128i d = _mm_setzero_si128();
    x = in_sixteens(row, stored, n, [&](size_t, __m128i u, __m128i v) { d = _mm_or_si128(d, _mm_xor_si128(u, v)); });
    // Each byte of d is 0 only if that byte matched in all the groups; the mask is 0xFFFF when all
    // sixteen are. The loop below then adds the remaining pixels to the same flag.
    differs = _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) != 0xFFFF;
#endif
    for (size_t i = x; i < n; ++i) {
      uint32_t w;
      std::memcpy(&w, row + i * 4, 4);
      differs |= w ^ pixel(w, stored, i);
    }
    return differs == 0;
  }

#ifdef __SSE2__
 private:
  // Calls each(pixel, the 4 pixels under, the 4 made of them) four pixels at
  // a time over whole sixteens of the row; returns how many pixels it did
  // (none without a stored lane).
  template <class Each>
  size_t in_sixteens(const uint8_t* under, const uint8_t* stored, size_t n, Each&& each) const {
    size_t x = 0;
    // Without a stored lane the stored pointer is null, so it must not be loaded from.
    if (shift < 0) return 0;
    const __m128i k = _mm_set1_epi32(int(keep)), c = _mm_set1_epi32(int(constant)), zero = _mm_setzero_si128();
    // The shift is known only at run time, so it goes in a register for _mm_sll_epi32.
    const __m128i by = _mm_cvtsi32_si128(shift);
    for (; x + 16 <= n; x += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + x));
      // Interleaving with zero twice widens sixteen bytes to sixteen 32-bit values in their order:
      // lanes[0] has bytes 0 to 3, lanes[3] bytes 12 to 15. Each can then be shifted to its place
      // in a pixel.
      const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
      const __m128i lanes[4] = {_mm_unpacklo_epi16(low, zero), _mm_unpackhi_epi16(low, zero),
                                _mm_unpacklo_epi16(high, zero), _mm_unpackhi_epi16(high, zero)};
      for (size_t i = 0; i < 4; ++i) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(under + (x + 4 * i) * 4));
        each(x + 4 * i, u, _mm_or_si128(_mm_or_si128(_mm_and_si128(u, k), c), _mm_sll_epi32(lanes[i], by)));
      }
    }
    return x;
  }
#endif
};

// The byte at `shift` of each of `count` 4-byte pixels.
void take_lane(const uint8_t* pixels, size_t count, int shift, uint8_t* to) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i by = _mm_cvtsi32_si128(shift), byte = _mm_set1_epi32(0xFF);
  for (; i + 16 <= count; i += 16) {
    __m128i w[4];
    for (int j = 0; j < 4; ++j)
      w[j] = _mm_and_si128(_mm_srl_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + (i + 4 * j) * 4)), by),
                           byte);
    // The mask has left values of 0 to 255, so neither saturating pack changes one, and the
    // sixteen bytes come out in pixel order.
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(w[0], w[1]), _mm_packs_epi32(w[2], w[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), packed);
  }
#endif
  for (; i < count; ++i) {
    uint32_t w;
    std::memcpy(&w, pixels + i * 4, 4);
    // The cast drops the lanes above the one shifted down.
    to[i] = uint8_t(w >> shift);
  }
}

// The bits of byte `lane` in a word that memcpy makes of 4 bytes.
uint32_t lane_bits(size_t lane) {
  // Found through memory instead of by arithmetic, so it holds for either byte order: lane 3 is
  // 0xFF000000 on a little-endian machine and 0x000000FF on a big-endian one.
  uint8_t bytes[4] = {0, 0, 0, 0};
  bytes[lane] = 0xFF;
  uint32_t w;
  std::memcpy(&w, bytes, 4);
  return w;
}

// The number of bits below the lane: 16 for lane 2 on a little-endian machine. The loop ends
// because lane_bits sets eight bits for a lane of 0 to 3.
int lane_shift(size_t lane) {
  const uint32_t bits = lane_bits(lane);
  int shift = 0;
  while (!((bits >> shift) & 1u)) ++shift;
  return shift;
}

}  // namespace

const uint8_t* Shadow::stored_lane(const Tile& t, const Words& words, size_t at) {
  return words.shift < 0 ? nullptr : t.stored.data() + at;
}

// Turns a tile's lanes into the masks WordRow works with. That form has room for one stored byte a
// pixel, so a tile with two or more stored lanes, another pixel size or no write is refused and
// goes lane by lane. After false, words may be half filled and must not be used.
bool Shadow::as_words(const Tile& t, int bpp, Words& words) {
  if (bpp != 4 || !t.written) return false;
  words = Words{};
  for (size_t l = 0; l < 4; ++l) {
    if (t.lanes[l] == Lane::Same) words.keep |= lane_bits(l);
    // The multiplication repeats the value in all four bytes, 0x7F to 0x7F7F7F7F, and the mask
    // keeps the one in this lane, so no shift is needed.
    if (t.lanes[l] == Lane::Constant) words.constant |= lane_bits(l) & (uint32_t{t.values[l]} * 0x01010101u);
    if (t.lanes[l] == Lane::Stored) {
      if (words.shift >= 0) return false;
      words.shift = lane_shift(l);
    }
  }
  return true;
}

// A blank shadow has no size yet and goes with any drawable. The others must agree in size and
// bytes per pixel, or their offsets would lead to other pixels.
bool Shadow::fits(const Drawable& d) const {
  return mode_ == Mode::Blank || (width_ == d.width && height_ == d.height && bpp_ == d.bpp());
}

void Shadow::clear() { *this = Shadow(); }

// Divides rounding up, so that a cut tile at the edge still counts: a width of 100 in tiles of 64
// makes 2 columns. Tiles start unwritten and read as zeros, not as the drawable's pixels.
void Shadow::make_tiles(const Drawable& d, int tile_width, int tile_height) {
  mode_ = Mode::Tiles;
  width_ = d.width;
  height_ = d.height;
  bpp_ = d.bpp();
  tile_width_ = tile_width;
  tile_height_ = tile_height;
  columns_ = (width_ + tile_width - 1) / tile_width;
  const int rows = (height_ + tile_height - 1) / tile_height;
  tiles_.assign(static_cast<size_t>(columns_) * static_cast<size_t>(rows), Tile{});
}

// Calls f for each tile the area touches, with the tile's record, its full rectangle and the part
// inside the area. The full rectangle is needed because stored bytes are laid out by the tile's
// width, not by the part's. The area must lie inside the drawable, since the tile index is not
// checked.
template <class F>
void Shadow::for_tiles(const View& v, const Rect& area, F&& f) {
  // An empty area would otherwise give a last column or row before the first pixel.
  if (area.empty()) return;
  const int first_column = area.x / v.tile_width, last_column = (area.x + area.width - 1) / v.tile_width;
  const int first_row = area.y / v.tile_height, last_row = (area.y + area.height - 1) / v.tile_height;
  for (int row = first_row; row <= last_row; ++row)
    for (int column = first_column; column <= last_column; ++column) {
      // Tiles at the right and bottom edges are cut to the drawable: at width 100, the second tile
      // of 64 is 36 wide.
      const Rect tile{column * v.tile_width, row * v.tile_height, std::min(v.tile_width, v.width - column * v.tile_width),
                      std::min(v.tile_height, v.height - row * v.tile_height)};
      f(v.tiles[static_cast<size_t>(row) * static_cast<size_t>(v.columns) + static_cast<size_t>(column)], tile,
        overlap(area, tile));
    }
}

// The view borrows pointers to the tiles and the drawable's pixels and owns neither. It lasts only
// while both buffers stay where they are.
Shadow::View Shadow::view(const Drawable& d) const {
  View v;
  v.tiles = tiles_.data();
  v.pixels = d.pixels.data();
  v.pixel_bytes = d.pixels.size();
  v.width = width_;
  v.height = height_;
  v.bpp = bpp_;
  v.tile_width = tile_width_;
  v.tile_height = tile_height_;
  v.columns = columns_;
  return v;
}

// Tells whether a view still points at the present buffers and grid. It compares addresses and
// sizes, not contents, so a tile rewritten in place leaves the view matching.
bool Shadow::View::of(const Drawable& d, const Shadow& shadow) const {
  return shadow.tiled() && shadow.fits(d) && tiles == shadow.tiles_.data() && pixels == d.pixels.data() &&
         pixel_bytes == d.pixels.size() && tile_width == shadow.tile_width_ && tile_height == shadow.tile_height_;
}

// Takes one tile of packed rows. On the grid, it is compared with the drawable and only the lanes
// that differ are kept; otherwise the whole shadow becomes a plain buffer and the tile is copied
// in. From then on it stays plain until it is cleared.
void Shadow::write(const Drawable& d, int tile_width, int tile_height, const Rect& tile, const uint8_t* pixels) {
  if (!fits(d)) clear();
  // A tile is on the grid when it starts at a multiple of the tile size and is full size except
  // where the drawable's edge cuts it. The last condition makes sure the drawable has all its
  // pixels, because the comparison below reads them.
  const bool on_grid = tile_width > 0 && tile_height > 0 && tile.x >= 0 && tile.y >= 0 && tile.x < d.width &&
                       tile.y < d.height && tile.x % tile_width == 0 && tile.y % tile_height == 0 &&
                       tile.width == std::min(tile_width, d.width - tile.x) &&
                       tile.height == std::min(tile_height, d.height - tile.y) &&
                       d.pixels.size() == d.row_bytes() * static_cast<size_t>(d.height);
  // The first write on the grid settles the tile size; a later write with another size ends the
  // tiles.
  if (mode_ == Mode::Blank && on_grid) make_tiles(d, tile_width, tile_height);
  if (mode_ != Mode::Tiles || !on_grid || tile_width != tile_width_ || tile_height != tile_height_) {
    copy_tile_in(plain(d).data(), d, tile, pixels);
    return;
  }
  Tile& t = tiles_[static_cast<size_t>(tile.y / tile_height_) * static_cast<size_t>(columns_) +
                   static_cast<size_t>(tile.x / tile_width_)];
  const size_t bpp = static_cast<size_t>(bpp_), width = static_cast<size_t>(tile.width);
  const size_t count = width * static_cast<size_t>(tile.height);
  std::vector<uint8_t> differs(bpp, 0), varies(bpp, 0);
  // The tile's first pixel is passed for every row, so varies tells whether a lane changes
  // anywhere in the tile, not just within one row.
  for (int y = 0; y < tile.height; ++y)
    compare_lanes(pixels + static_cast<size_t>(y) * width * bpp,
                  d.pixels.data() + static_cast<size_t>(tile.y + y) * d.row_bytes() + static_cast<size_t>(tile.x) * bpp,
                  width, bpp, pixels, differs.data(), varies.data());
  t.written = true;
  t.lanes.assign(bpp, Lane::Same);
  t.values.assign(pixels, pixels + bpp);
  size_t stored = 0;
  for (size_t l = 0; l < bpp; ++l) {
    // A lane equal to the drawable's is Same even if it varies. One that differs needs only its
    // first value when it is the same throughout, and a byte a pixel otherwise. A 64 by 64 RGBA
    // tile of one-byte samples where only a varying alpha changed thus stores 4096 bytes in place
    // of 16384.
    if (differs[l]) t.lanes[l] = varies[l] ? Lane::Stored : Lane::Constant;
    stored += t.lanes[l] == Lane::Stored;
  }
  // Swapping in a new buffer gives it just the size needed and releases the old one with the
  // temporary.
  PixelBytes(stored * count).swap(t.stored);  // each byte written below: not zeroed first
  uint8_t* to = t.stored.data();
  // Stored lanes lie one after another in lane order, `count` bytes each. The readers step through
  // them in the same order, so the two must change together.
  for (size_t l = 0; l < bpp; ++l) {
    if (t.lanes[l] != Lane::Stored) continue;
    if (bpp == 4)
      take_lane(pixels, count, lane_shift(l), to);
    else
      for (size_t i = 0; i < count; ++i) to[i] = pixels[i * bpp + l];
    to += count;
  }
}

void Shadow::read(const Drawable& d, const Rect& area, uint8_t* out) const {
  const size_t bpp = static_cast<size_t>(d.bpp()), out_row = static_cast<size_t>(area.width) * bpp;
  // A shadow made for a drawable of another size or pixel size counts as blank here; being const,
  // read leaves it as it is.
  if (mode_ == Mode::Blank || !fits(d)) {
    std::memset(out, 0, out_row * static_cast<size_t>(area.height));
    return;
  }
  if (mode_ == Mode::Plain) {
    copy_tile_out(plain_.data(), d, area, out);
    return;
  }
  view(d).read(area, out);
}

// Works from the view's own fields alone, with no Shadow at hand. Rows go to out packed at the
// area's width, and each part lands at its place relative to the area's corner.
void Shadow::View::read(const Rect& area, uint8_t* out) const {
  const size_t bpp = static_cast<size_t>(this->bpp), out_row = static_cast<size_t>(area.width) * bpp;
  const size_t stride = static_cast<size_t>(width) * bpp;
  for_tiles(*this, area, [&](const Tile& t, const Rect& tile, const Rect& part) {
    const size_t span = static_cast<size_t>(part.width), count = static_cast<size_t>(tile.width) * tile.height;
    Words words;
    const bool as_words = Shadow::as_words(t, this->bpp, words);
    for (int y = part.y; y < part.y + part.height; ++y) {
      uint8_t* to = out + static_cast<size_t>(y - area.y) * out_row + static_cast<size_t>(part.x - area.x) * bpp;
      if (!t.written) {
        std::memset(to, 0, span * bpp);
        continue;
      }
      const uint8_t* under = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(part.x) * bpp;
      // Where this row's part begins in each stored lane (none may be stored).
      size_t stored = static_cast<size_t>(y - tile.y) * static_cast<size_t>(tile.width) +
                      static_cast<size_t>(part.x - tile.x);
      if (as_words) {
        WordRow{words.keep, words.constant, words.shift}.compose(under, stored_lane(t, words, stored), span, to);
        continue;
      }
      // `stored` begins at this row's place in the first stored lane and moves on by a whole lane
      // after each one used. In a 64 by 64 tile, row 2 and column 5 are at 133 in the first and
      // 4229 in the second.
      for (size_t l = 0; l < bpp; ++l) {
        switch (t.lanes[l]) {
          case Lane::Same:
            for (size_t x = 0; x < span; ++x) to[x * bpp + l] = under[x * bpp + l];
            break;
          case Lane::Constant:
            for (size_t x = 0; x < span; ++x) to[x * bpp + l] = t.values[l];
            break;
          case Lane::Stored:
            for (size_t x = 0; x < span; ++x) to[x * bpp + l] = t.stored[stored + x];
            stored += count;
            break;
        }
      }
    }
  });
}

void Shadow::merge_into(Drawable& d, const Rect& area, int threads) const {
  // Each band of rows many megabytes, or threads cost more than they give;
  // past a few, memory is what they wait for.
  constexpr size_t kBandBytes = size_t{32} << 20;
  constexpr int kMostThreads = 4;
  const size_t bytes = static_cast<size_t>(std::max(0, area.width)) * static_cast<size_t>(d.bpp()) *
                       static_cast<size_t>(std::max(0, area.height));
  // One part for each 32 MiB, at least one and at most the allowed threads: 10000 by 5000 pixels
  // of 4 bytes are 200,000,000 bytes, which gives 5 and is cut to 4. A thread count of 0 or less
  // is taken as 1.
  const int parts = static_cast<int>(
      std::clamp<size_t>(bytes / kBandBytes, 1, static_cast<size_t>(std::clamp(threads, 1, kMostThreads))));
  if (parts <= 1 || area.empty()) return merge_rows(d, area);
  // The bands share no row, so no two threads write the same byte of d.pixels, and the shadow is
  // only read. A band may begin in the middle of a tile.
  in_parts(parts, static_cast<size_t>(area.height), [&](size_t from, size_t to) {
    merge_rows(d, Rect{area.x, area.y + static_cast<int>(from), area.width, static_cast<int>(to - from)});
  });
}

// Makes the drawable's pixels in the area equal to the shadow's. Same lanes keep their bytes and
// the others are written with values that don't depend on the pixels, so the shadow reads the same
// afterwards.
void Shadow::merge_rows(Drawable& d, const Rect& area) const {
  const size_t bpp = static_cast<size_t>(d.bpp()), stride = d.row_bytes();
  if (mode_ != Mode::Tiles || !fits(d)) {
    for (int y = area.y; y < area.y + area.height; ++y) {
      const size_t offset = static_cast<size_t>(y) * stride + static_cast<size_t>(area.x) * bpp;
      const size_t span = static_cast<size_t>(area.width) * bpp;
      // A plain buffer has the drawable's layout, so one offset serves both. A blank or unfitting
      // shadow reads as zeros and is merged as such.
      if (mode_ == Mode::Plain && fits(d))
        std::memcpy(d.pixels.data() + offset, plain_.data() + offset, span);
      else
        std::memset(d.pixels.data() + offset, 0, span);
    }
    return;
  }
  for_tiles(view(d), area, [&](const Tile& t, const Rect& tile, const Rect& part) {
    const size_t span = static_cast<size_t>(part.width), count = static_cast<size_t>(tile.width) * tile.height;
    Words words;
    const bool as_words = Shadow::as_words(t, bpp_, words);
    for (int y = part.y; y < part.y + part.height; ++y) {
      uint8_t* to = d.pixels.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(part.x) * bpp;
      if (!t.written) {
        std::memset(to, 0, span * bpp);
        continue;
      }
      // Where this row's part begins in each stored lane (none may be stored).
      size_t stored = static_cast<size_t>(y - tile.y) * static_cast<size_t>(tile.width) +
                      static_cast<size_t>(part.x - tile.x);
      if (as_words) {
        // The row is both the pixels under and the output, which compose allows.
        WordRow{words.keep, words.constant, words.shift}.compose(to, stored_lane(t, words, stored), span, to);
        continue;
      }
      // Same lanes are passed over: the drawable already has those bytes.
      for (size_t l = 0; l < bpp; ++l) {
        if (t.lanes[l] == Lane::Constant) {
          for (size_t x = 0; x < span; ++x) to[x * bpp + l] = t.values[l];
        } else if (t.lanes[l] == Lane::Stored) {
          for (size_t x = 0; x < span; ++x) to[x * bpp + l] = t.stored[stored + x];
          stored += count;
        }
      }
    }
  });
}

// Whether merging this area would leave the drawable's pixels unchanged, found without building
// the shadow's rows in a buffer. An empty area matches.
bool Shadow::matches(const Drawable& d, const Rect& area) const {
  const size_t bpp = static_cast<size_t>(d.bpp()), stride = d.row_bytes();
  if (mode_ != Mode::Tiles || !fits(d)) {
    const bool plain = mode_ == Mode::Plain && fits(d);
    for (int y = area.y; y < area.y + area.height; ++y) {
      const size_t offset = static_cast<size_t>(y) * stride + static_cast<size_t>(area.x) * bpp;
      const uint8_t* row = d.pixels.data() + offset;
      const size_t span = static_cast<size_t>(area.width) * bpp;
      if (plain ? std::memcmp(row, plain_.data() + offset, span) != 0
                : std::any_of(row, row + span, [](uint8_t b) { return b != 0; }))
        return false;
    }
    return true;
  }
  bool same = true;
  for_tiles(view(d), area, [&](const Tile& t, const Rect& tile, const Rect& part) {
    const size_t span = static_cast<size_t>(part.width), count = static_cast<size_t>(tile.width) * tile.height;
    Words words;
    const bool as_words = Shadow::as_words(t, bpp_, words);
    // for_tiles cannot stop early, so once a difference is found this condition makes the
    // remaining tiles cost almost nothing.
    for (int y = part.y; same && y < part.y + part.height; ++y) {
      const uint8_t* row = d.pixels.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(part.x) * bpp;
      if (!t.written) {
        same = std::none_of(row, row + span * bpp, [](uint8_t b) { return b != 0; });
        continue;
      }
      // Where this row's part begins in each stored lane (none may be stored).
      size_t stored = static_cast<size_t>(y - tile.y) * static_cast<size_t>(tile.width) +
                      static_cast<size_t>(part.x - tile.x);
      if (as_words) {
        same = WordRow{words.keep, words.constant, words.shift}.holds(row, stored_lane(t, words, stored), span);
        continue;
      }
      // A Same lane is not compared, since it takes its value from this very row.
      for (size_t l = 0; l < bpp; ++l) {
        if (t.lanes[l] == Lane::Constant) {
          for (size_t x = 0; x < span; ++x) same &= row[x * bpp + l] == t.values[l];
        } else if (t.lanes[l] == Lane::Stored) {
          for (size_t x = 0; x < span; ++x) same &= row[x * bpp + l] == t.stored[stored + x];
          stored += count;
        }
      }
    }
  });
  return same;
}

std::vector<uint8_t>& Shadow::plain(const Drawable& d) {
  if (!fits(d)) clear();
  if (mode_ == Mode::Plain) return plain_;
  // Filled before clear() runs, because read still needs the tiles. A blank shadow leaves the
  // buffer at zeros, as it would have read.
  std::vector<uint8_t> buffer(d.pixels.size(), 0);
  if (mode_ == Mode::Tiles) read(d, Rect{0, 0, d.width, d.height}, buffer.data());
  clear();
  mode_ = Mode::Plain;
  width_ = d.width;
  height_ = d.height;
  bpp_ = d.bpp();
  plain_ = std::move(buffer);
  return plain_;
}

// Splits 0 to count into ranges that meet without gaps and returns when all are done. The work
// runs on several threads at once, so its calls must not touch the same data unguarded. With a
// count of 0 it is still called once, with an empty range.
void in_parts(int threads, size_t count, const std::function<void(size_t from, size_t to)>& work) {
  const size_t parts = std::min(count, static_cast<size_t>(std::max(1, threads)));
  if (parts <= 1) return work(0, count);
  std::vector<std::thread> helpers;
  size_t done_here = 0;  // parts left to this thread: those no thread was had for
  for (size_t i = 1; i < parts; ++i) {
    // Rounding down at both ends makes each range begin where the one before it stops: 10 items in
    // 3 parts are 0 to 3, 3 to 6 and 6 to 10.
    const size_t from = count * i / parts, to = count * (i + 1) / parts;
    try {
      helpers.emplace_back(work, from, to);
    } catch (const std::exception&) {  // no thread, or no memory for one
      // i starts at 1, so a done_here of 0 can mean that every helper was started.
      done_here = i;
      break;
    }
  }
  work(0, count / parts);
  // Takes all the parts from the first one without a thread up to the end, in one call.
  if (done_here) work(count * done_here / parts, count);
  for (std::thread& t : helpers) t.join();
}

// Rounds up to count a cut last column. A width of 0 or less gives 0, which also avoids the
// division by zero.
int TileGrid::columns() const {
  if (drawable_width <= 0 || tile_width <= 0) return 0;
  return (drawable_width + tile_width - 1) / tile_width;
}

int TileGrid::rows() const {
  if (drawable_height <= 0 || tile_height <= 0) return 0;
  return (drawable_height + tile_height - 1) / tile_height;
}

uint32_t TileGrid::count() const {
  return static_cast<uint32_t>(columns()) * static_cast<uint32_t>(rows());
}

std::optional<Rect> TileGrid::tile(uint32_t tile_num) const {
  // Also covers a grid without tiles: its count is 0, so the division by columns() below is not
  // reached.
  if (tile_num >= count()) return std::nullopt;
  const int column = static_cast<int>(tile_num % static_cast<uint32_t>(columns()));
  const int row = static_cast<int>(tile_num / static_cast<uint32_t>(columns()));
  Rect r;
  r.x = column * tile_width;
  r.y = row * tile_height;
  // For a 100 by 80 drawable in tiles of 64, tile 3 is column 1 and row 1: x 64, y 64, width 36
  // and height 16.
  r.width = std::min(tile_width, drawable_width - r.x);
  r.height = std::min(tile_height, drawable_height - r.y);
  return r;
}

// The buffer is laid out like the drawable's pixels and out has packed rows. The tile must lie
// inside the drawable, as nothing here clips it; the same goes for copy_tile_in.
void copy_tile_out(const uint8_t* buffer, const Drawable& d, const Rect& tile, uint8_t* out) {
  const size_t bpp = static_cast<size_t>(d.bpp());
  const size_t tile_row = static_cast<size_t>(tile.width) * bpp;
  const size_t stride = d.row_bytes();
  const uint8_t* from = buffer + static_cast<size_t>(tile.y) * stride + static_cast<size_t>(tile.x) * bpp;
  for (int row = 0; row < tile.height; ++row, from += stride, out += tile_row) std::memcpy(out, from, tile_row);
}

std::vector<uint8_t> copy_tile_out(const uint8_t* buffer, const Drawable& d, const Rect& tile) {
  std::vector<uint8_t> out(static_cast<size_t>(tile.width) * static_cast<size_t>(tile.height) *
                           static_cast<size_t>(d.bpp()));
  copy_tile_out(buffer, d, tile, out.data());
  return out;
}

void copy_tile_in(uint8_t* buffer, const Drawable& d, const Rect& tile, const uint8_t* pixels) {
  const size_t bpp = static_cast<size_t>(d.bpp());
  const size_t tile_row = static_cast<size_t>(tile.width) * bpp;
  const size_t stride = d.row_bytes();
  uint8_t* to = buffer + static_cast<size_t>(tile.y) * stride + static_cast<size_t>(tile.x) * bpp;
  for (int row = 0; row < tile.height; ++row, to += stride, pixels += tile_row) std::memcpy(to, pixels, tile_row);
}

int32_t ImageModel::create_image(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  Image image;
  // Images, drawables and filters draw on the same counter, so an identifier stands for one of
  // them only. 0 is the answer for failure.
  image.id = next_id_++;
  image.width = width;
  image.height = height;
  const int32_t id = image.id;
  images_.emplace(id, std::move(image));
  return id;
}

int32_t ImageModel::add_drawable(int32_t image_id, PixelFormat format, int width, int height, int offset_x,
                                 int offset_y, PixelBytes pixels, bool is_layer, Encoding encoding) {
  Image* owner = image(image_id);
  if (!owner || width <= 0 || height <= 0) return 0;
  const size_t size =
      static_cast<size_t>(width) * static_cast<size_t>(height) * bytes_per_pixel(format, encoding);
  // No pixels means zeroed ones. A buffer of any other size than the format asks for is refused,
  // since later copies compute their offsets from width and height.
  if (pixels.empty()) pixels.assign(size, 0);
  if (pixels.size() != size) return 0;
  Drawable d;
  d.id = next_id_++;
  d.is_layer = is_layer;
  d.format = format;
  d.encoding = encoding;
  d.width = width;
  d.height = height;
  d.offset_x = offset_x;
  d.offset_y = offset_y;
  d.pixels = std::move(pixels);
  // Adding may move the image's drawables in memory, so Drawable pointers taken earlier must be
  // looked up again.
  owner->drawables.push_back(std::move(d));
  return owner->drawables.back().id;
}

int32_t ImageModel::make_filter(int32_t drawable_id, DrawableFilter filter) {
  Drawable* d = drawable(drawable_id);
  if (!d) return 0;
  // The identifier and in_stack are set here whatever the caller put in them; append_filter is
  // what puts a filter in the stack.
  filter.id = next_id_++;
  filter.in_stack = false;
  d->filters.push_back(std::move(filter));
  return d->filters.back().id;
}

// Finds filters that are not in the stack too, since both kinds share the drawable's list.
Drawable* ImageModel::filter_owner(int32_t filter_id) {
  for (auto& [id, image] : images_)
    for (Drawable& d : image.drawables)
      for (const DrawableFilter& f : d.filters)
        if (f.id == filter_id) return &d;
  return nullptr;
}

bool ImageModel::set_selection(int32_t image_id, std::optional<Rect> selection) {
  Image* target = image(image_id);
  if (!target) return false;
  target->selection = selection;
  return true;
}

Image* ImageModel::image(int32_t image_id) {
  auto it = images_.find(image_id);
  return it == images_.end() ? nullptr : &it->second;
}

const Image* ImageModel::image(int32_t image_id) const {
  auto it = images_.find(image_id);
  return it == images_.end() ? nullptr : &it->second;
}

// Goes through the drawables of each image. Identifiers are not reused, so the first match is the
// only one.
Image* ImageModel::image_of(int32_t drawable_id) {
  for (auto& [id, image] : images_)
    for (const Drawable& d : image.drawables)
      if (d.id == drawable_id) return &image;
  return nullptr;
}

Drawable* ImageModel::drawable(int32_t drawable_id) {
  for (auto& [id, image] : images_)
    for (Drawable& d : image.drawables)
      if (d.id == drawable_id) return &d;
  return nullptr;
}

const Drawable* ImageModel::drawable(int32_t drawable_id) const {
  for (const auto& [id, image] : images_)
    for (const Drawable& d : image.drawables)
      if (d.id == drawable_id) return &d;
  return nullptr;
}

}  // namespace host
