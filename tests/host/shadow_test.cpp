// The shadow buffer, however it holds its tiles, reads, merges and compares
// as the plain buffer a plug-in wrote into.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "host/image.h"
#include "host/procedures.h"
#include "host/session.h"

namespace host {
namespace {

using Bytes = std::vector<uint8_t>;

// How a tile the plug-in writes differs from the layer under it.
enum class Change { AlphaOnly, Everything, OneLaneConstant, AlphaAndOneLaneConstant, Nothing };

struct ShadowCase {
  const char* name;
  PixelFormat format;
  Precision precision;
  Change change;
  // Tiles of 4 x scale pixels, the layer 10 x 7 times scale: from 12 on, a
  // tile's rows are long enough for the work done many pixels at a time,
  // with some left over.
  int scale = 1;
};

class ShadowTiles : public ::testing::TestWithParam<ShadowCase> {
 protected:
  ShadowTiles() {
    const ShadowCase& c = GetParam();
    d.format = c.format;
    d.encoding = Encoding{c.precision, Curve::Perceptual};
    tile = 4 * c.scale;
    d.width = 10 * c.scale;  // 3 x 2 tiles, the last column and row narrower
    d.height = 7 * c.scale;
    d.pixels.resize(d.row_bytes() * size_t(d.height));
    for (size_t i = 0; i < d.pixels.size(); ++i) d.pixels[i] = uint8_t(i * 2654435761u >> 11);
    plain.assign(d.pixels.size(), 0);
  }

  // The plug-in's tile: the layer's bytes changed as the case says.
  Bytes tile_data(const Rect& tile, uint8_t seed) const {
    Bytes data = copy_tile_out(d.pixels.data(), d, tile);
    const size_t bpp = size_t(d.bpp());
    for (size_t i = 0; i < data.size(); ++i) {
      const size_t lane = i % bpp;
      switch (GetParam().change) {
        case Change::AlphaOnly: if (lane + 1 == bpp) data[i] = uint8_t(i * 7 + seed); break;
        case Change::Everything: data[i] ^= uint8_t(seed | 1); break;
        case Change::OneLaneConstant: if (lane == 0) data[i] = seed; break;
        case Change::AlphaAndOneLaneConstant:
          if (lane == 0) data[i] = seed;
          if (lane + 1 == bpp) data[i] = uint8_t(i * 7 + seed);
          break;
        case Change::Nothing: break;
      }
    }
    return data;
  }
  // Writes tile (column, row) into the shadow and into `plain`, the buffer it stands for.
  void write(int column, int row, uint8_t seed) {
    const Rect area = *TileGrid{d.width, d.height, tile, tile}.tile(uint32_t(row * 3 + column));
    const Bytes data = tile_data(area, seed);
    d.shadow.write(d, tile, tile, area, data.data());
    copy_tile_in(plain.data(), d, area, data.data());
  }
  Bytes read(const Rect& area) const {
    Bytes out(size_t(area.width) * size_t(area.height) * size_t(d.bpp()), 0xee);
    d.shadow.read(d, area, out.data());
    return out;
  }

  int tile = 4;
  Drawable d;
  Bytes plain;  // what a plain shadow would hold
};

TEST_P(ShadowTiles, ReadsMergesAndComparesAsThePlainBufferItStandsFor) {
  // Tiles 0, 2 and 4 written (4 twice); 1, 3 and 5 left blank.
  write(0, 0, 11);
  write(2, 0, 12);
  write(1, 1, 13);
  write(1, 1, 14);
  EXPECT_TRUE(d.shadow.tiled());
  const Rect whole{0, 0, d.width, d.height};
  const int s = GetParam().scale;
  const Rect across{1, 2, 8 * s, 4 * s};  // parts of all six tiles
  EXPECT_EQ(read(whole), plain);
  EXPECT_EQ(read(across), copy_tile_out(plain.data(), d, across));

  // A merge of part of the layer: only that part becomes the shadow's, blank
  // tiles included; the shadow itself reads as before.
  Bytes expected = d.pixels;
  copy_tile_in(expected.data(), d, across, copy_tile_out(plain.data(), d, across).data());
  EXPECT_FALSE(d.shadow.matches(d, across));
  d.shadow.merge_into(d, across);
  EXPECT_EQ(d.pixels, expected);
  EXPECT_TRUE(d.shadow.matches(d, across));
  EXPECT_EQ(d.shadow.matches(d, whole), expected == plain);
  EXPECT_EQ(read(whole), plain);
  EXPECT_EQ(d.shadow.plain(d), plain);
}

TEST_P(ShadowTiles, KeepsWhatWasWrittenWhenItBecomesPlain) {
  write(0, 0, 21);
  write(1, 0, 22);
  // A write that is not a tile of the grid turns the shadow plain.
  const Rect odd{3, 1, 2, 2};
  const Bytes data = tile_data(odd, 23);
  d.shadow.write(d, tile, tile, odd, data.data());
  copy_tile_in(plain.data(), d, odd, data.data());
  EXPECT_FALSE(d.shadow.tiled());
  EXPECT_EQ(read({0, 0, d.width, d.height}), plain);

  // The layer changed under a tiled shadow, once it is detached first.
  Drawable fresh = d;
  fresh.shadow.clear();
  fresh.shadow.write(fresh, tile, tile, {0, 0, tile, tile}, tile_data({0, 0, tile, tile}, 24).data());
  const Bytes written = [&] {
    Bytes out(size_t(tile * tile * fresh.bpp()));
    fresh.shadow.read(fresh, {0, 0, tile, tile}, out.data());
    return out;
  }();
  detach_shadow(RunObserver{}, fresh);
  std::fill(fresh.pixels.begin(), fresh.pixels.end(), uint8_t(0x33));
  Bytes after(written.size());
  fresh.shadow.read(fresh, {0, 0, tile, tile}, after.data());
  EXPECT_EQ(after, written);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ShadowTiles,
    ::testing::Values(ShadowCase{"Rgba8AlphaOnly", PixelFormat::Rgba, Precision::U8, Change::AlphaOnly},
                      ShadowCase{"Rgba8Everything", PixelFormat::Rgba, Precision::U8, Change::Everything},
                      ShadowCase{"Rgba8OneLaneConstant", PixelFormat::Rgba, Precision::U8, Change::OneLaneConstant},
                      ShadowCase{"Rgba8Nothing", PixelFormat::Rgba, Precision::U8, Change::Nothing},
                      ShadowCase{"Rgba16AlphaOnly", PixelFormat::Rgba, Precision::U16, Change::AlphaOnly},
                      ShadowCase{"Rgb8Everything", PixelFormat::Rgb, Precision::U8, Change::Everything},
                      ShadowCase{"RgbaFloatOneLaneConstant", PixelFormat::Rgba, Precision::Float,
                                 Change::OneLaneConstant},
                      ShadowCase{"Rgba8AlphaOnlyLongRows", PixelFormat::Rgba, Precision::U8, Change::AlphaOnly, 12},
                      ShadowCase{"Rgba8AlphaAndOneLaneConstantLongRows", PixelFormat::Rgba, Precision::U8,
                                 Change::AlphaAndOneLaneConstant, 12},
                      ShadowCase{"Rgba8OneLaneConstantLongRows", PixelFormat::Rgba, Precision::U8,
                                 Change::OneLaneConstant, 12},
                      ShadowCase{"Rgba8NothingLongRows", PixelFormat::Rgba, Precision::U8, Change::Nothing, 12},
                      ShadowCase{"Rgba8EverythingLongRows", PixelFormat::Rgba, Precision::U8, Change::Everything,
                                 12}),
    [](const ::testing::TestParamInfo<ShadowCase>& info) { return std::string(info.param.name); });

// A merge large enough to be cut into bands of rows, on several threads,
// leaves the layer as the merge on one does; a blank tile merges as zeros.
TEST(ShadowMerge, OnSeveralThreadsIsTheMergeOnOne) {
  Drawable d;
  d.format = PixelFormat::Rgba;
  d.width = 4200;  // 68.9 MB: two bands of rows
  d.height = 4100;
  d.pixels.resize(d.row_bytes() * size_t(d.height));
  for (size_t i = 0; i < d.pixels.size(); ++i) d.pixels[i] = uint8_t(i * 2654435761u >> 11);
  constexpr int kSide = 256;
  const TileGrid grid{d.width, d.height, kSide, kSide};
  for (uint32_t n = 1; n < grid.count(); ++n) {  // tile 0 left blank
    const Rect tile = *grid.tile(n);
    Bytes data = copy_tile_out(d.pixels.data(), d, tile);
    for (size_t i = 3; i < data.size(); i += 4) data[i] = uint8_t(i * 7 + n);
    d.shadow.write(d, kSide, kSide, tile, data.data());
  }
  const Rect area{3, 5, d.width - 7, d.height - 9};
  Drawable several = d;
  d.shadow.merge_into(d, area, 1);
  several.shadow.merge_into(several, area, 3);
  EXPECT_TRUE(several.pixels == d.pixels);
  EXPECT_TRUE(several.shadow.matches(several, area));
}

TEST(InParts, EveryItemOnceWhateverTheThreads) {
  for (const int threads : {0, 1, 2, 7, 64})
    for (const size_t count : {size_t{0}, size_t{1}, size_t{5}, size_t{1000}}) {
      std::vector<std::atomic<int>> seen(count);
      in_parts(threads, count, [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) ++seen[i];
      });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << threads << " threads, item " << i;
    }
}

TEST(ShadowShape, AShadowMadeForAnotherShapeReadsBlankAndStartsAnew) {
  Drawable d;
  d.format = PixelFormat::Rgba;
  d.width = 4;
  d.height = 4;
  d.pixels.assign(64, 9);
  const Bytes tile(64, 7);
  d.shadow.write(d, 4, 4, {0, 0, 4, 4}, tile.data());
  d.width = 2;
  d.pixels.assign(32, 9);
  EXPECT_FALSE(d.shadow.fits(d));
  Bytes out(32, 0xee);
  d.shadow.read(d, {0, 0, 2, 4}, out.data());
  EXPECT_EQ(out, Bytes(32, 0));
  int moves = 0;
  RunObserver observer;
  observer.before_shadow_moves = [&](const Drawable&) { ++moves; };
  EXPECT_TRUE(shadow_of(observer, d).empty());
  EXPECT_EQ(moves, 1);
}

}  // namespace
}  // namespace host
