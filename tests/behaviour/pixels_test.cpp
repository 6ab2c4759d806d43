// The pixels a run leaves: lightness as alpha inside the selection bounds,
// and nothing changed or written outside them.
#include <gtest/gtest.h>

#include <set>

#include "scene.h"

namespace behaviour {
namespace {

using host::PixelFormat;
using host::Rect;
using host::RunReport;
using host::wire2::Status;

bool intersects(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

struct BoundsCase {
  const char* name;
  int offset_x, offset_y;             // the layer's place in the 16x12 image
  std::optional<Rect> selection;      // image coordinates
  Rect bounds;                        // what the pass must work on, in layer coordinates
};
void PrintTo(const BoundsCase& c, std::ostream* out) { *out << c.name; }

class SelectionBounds : public BothBuilds<BoundsCase> {};

TEST_P(SelectionBounds, OnlyPixelsInsideTheBoundsGetLightnessAsAlpha) {
  const BoundsCase& c = param();
  Layout layout;
  layout.format = PixelFormat::Rgba;  // alpha that is not 255 shows what stayed untouched
  layout.offset_x = c.offset_x;
  layout.offset_y = c.offset_y;
  layout.selection = c.selection;
  Scene scene(layout, small_tiles(), build());

  const RunReport report = scene.run(kNonInteractive);

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  EXPECT_EQ(report.status(), Status::Success);
  const host::Drawable& d = scene.drawable();
  EXPECT_EQ(d.pixels, expected_after_pass(scene.original_pixels(), d.width, c.bounds));

  // Only shadow tiles over the bounds are written; the layer's own pixels change by the merge alone.
  const host::TileGrid grid{d.width, d.height, 4, 4};
  std::set<uint32_t> tiles_over_bounds, tiles_written;
  for (uint32_t n = 0; n < grid.count(); ++n)
    if (intersects(*grid.tile(n), c.bounds)) tiles_over_bounds.insert(n);
  for (const host::TileTransfer& tile : report.tiles_written) {
    EXPECT_TRUE(tile.shadow) << "tile " << tile.tile_num << " written to the layer itself";
    EXPECT_EQ(tile.drawable_id, d.id);
    tiles_written.insert(tile.tile_num);
  }
  EXPECT_EQ(tiles_written, tiles_over_bounds);

  if (build() == Build::Gimp3 && c.bounds.empty()) {
    // The GIMP 3 build stops at an empty intersection: nothing to merge or redraw.
    EXPECT_TRUE(report.updates.empty());
    EXPECT_EQ(report.call_count("gimp-drawable-merge-shadow"), 0u);
    return;
  }
  ASSERT_EQ(report.updates.size(), 1u);
  EXPECT_EQ(report.updates.front().drawable_id, d.id);
  EXPECT_EQ(report.updates.front().area, c.bounds);
}

// The layer is 10x7; the image 16x12.
INSTANTIATE_TEST_SUITE_P(
    Behaviour, SelectionBounds,
    ::testing::Combine(kBuilds,
                       ::testing::Values(BoundsCase{"NoSelection", 0, 0, std::nullopt, {0, 0, 10, 7}},
                                         BoundsCase{"NoSelectionOffsetLayer", 5, 4, std::nullopt, {0, 0, 10, 7}},
                                         BoundsCase{"InsideAnOffsetLayer", 3, 2, Rect{5, 4, 4, 3}, {2, 2, 4, 3}},
                                         BoundsCase{"PastTheLayersLowerRight", 3, 2, Rect{10, 4, 8, 8}, {7, 2, 3, 5}},
                                         BoundsCase{"OverTheLayersUpperLeft", 4, 3, Rect{0, 0, 6, 5}, {0, 0, 2, 2}},
                                         BoundsCase{"MissingTheLayer", 4, 3, Rect{0, 0, 3, 2}, {0, 0, 0, 0}})),
    BuildCaseName());

class Lightness : public EachBuild {};

TEST_P(Lightness, EveryPixelOfABroadSampleGetsItsLightnessAndKeepsItsColour) {
  struct Known {
    uint8_t r, g, b, a;
    uint8_t alpha_after;
  };
  const Known known[] = {
      {255, 255, 255, 0, 255}, {0, 0, 0, 200, 0},     {255, 0, 0, 9, 127},    {0, 255, 0, 255, 127},
      {0, 0, 255, 30, 127},    {1, 0, 0, 77, 0},      {200, 100, 50, 1, 125}, {128, 128, 128, 0, 128},
      {10, 250, 90, 255, 130}, {254, 255, 254, 0, 254}, {3, 1, 2, 100, 2},    {255, 254, 0, 0, 127},
  };
  Layout layout;
  layout.format = PixelFormat::Rgba;
  layout.width = 16;
  layout.height = 16;
  layout.image_height = 16;
  layout.pixels = sample_pixels(PixelFormat::Rgba, 16, 16);
  for (size_t i = 0; i < std::size(known); ++i) {
    uint8_t* p = &layout.pixels[i * 4];
    p[0] = known[i].r, p[1] = known[i].g, p[2] = known[i].b, p[3] = known[i].a;
  }
  // 6x6 tiles cut rows of 6, 6 and 4 pixels: chunk widths both a multiple of 4 and not.
  Scene scene(layout, small_tiles(6, 6), build());

  const RunReport report = scene.run(kNonInteractive);

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  const std::vector<uint8_t>& after = scene.drawable().pixels;
  for (size_t i = 0; i < std::size(known); ++i)
    EXPECT_EQ(int{after[i * 4 + 3]}, int{known[i].alpha_after})
        << "(" << int{known[i].r} << ", " << int{known[i].g} << ", " << int{known[i].b} << ")";
  EXPECT_EQ(after, expected_after_pass(layout.pixels, 16, {0, 0, 16, 16}));
}

// A pass that writes past the end of a chunk's rows lands in the shadow
// outside the bounds, where the merge never looks. The bar's second update
// comes after the 11th chunk, once ten chunks have been written back: the
// shadow is inspected there. (GIMP 3's buffers write back only at the end,
// and its libgimp drops updates that come too soon.)
TEST(ShadowBuffer, ReceivesNothingOutsideTheBounds) {
  Layout layout;
  layout.format = PixelFormat::Rgba;
  layout.selection = Rect{1, 1, 8, 5};  // 2x2 tiles: 5 x 3 = 15 chunks
  Scene scene(layout, small_tiles(2, 2));
  const Rect bounds{1, 1, 8, 5};
  const std::vector<uint8_t> expected = expected_after_pass(scene.original_pixels(), 10, bounds);

  std::vector<uint8_t> shadow;
  int updates = 0;
  host::RunObserver observer;
  observer.on_progress = [&](const host::ProgressEvent& event) {
    if (event.kind == host::ProgressEvent::Kind::Update && ++updates == 2) {
      const host::Drawable& d = *scene.host().images().drawable(scene.drawable_id());
      shadow.resize(d.pixels.size());
      d.shadow.read(d, Rect{0, 0, d.width, d.height}, shadow.data());
    }
  };
  const RunReport report = scene.run(kInteractive, kWhite, observer);

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  ASSERT_EQ(updates, 2);
  ASSERT_EQ(shadow.size(), expected.size());
  const std::vector<uint8_t> blank(4, 0);
  int written_inside = 0;
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 10; ++x) {
      const size_t at = (static_cast<size_t>(y) * 10 + x) * 4;
      const std::vector<uint8_t> pixel(shadow.begin() + at, shadow.begin() + at + 4);
      const std::vector<uint8_t> wanted(expected.begin() + at, expected.begin() + at + 4);
      if (!intersects({x, y, 1, 1}, bounds)) {
        EXPECT_EQ(pixel, blank) << "shadow written outside the bounds at " << x << "," << y;
      } else if (pixel != blank) {
        EXPECT_EQ(pixel, wanted) << "at " << x << "," << y;
        ++written_inside;
      }
    }
  EXPECT_GE(written_inside, 10);  // the first ten chunks hold at least a pixel each
  EXPECT_EQ(scene.drawable().pixels, expected);
}

INSTANTIATE_TEST_SUITE_P(Behaviour, Lightness, kBuilds, BuildName());

}  // namespace
}  // namespace behaviour
