// PNG blocks encoded during a run: whatever the plug-in does to its shadow
// and its layer, the file is byte for byte the one encoded after the run.
#include "cli/png_ahead.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/output_file.h"
#include "files/picture.h"

#include <gtest/gtest.h>

#include "tests/files/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kTile = 64;

// The host's side of a run, driven by hand: tiles into the layer's shadow
// through the observer's hooks, a merge, the run's end.
struct HostRun {
  host::ImageModel images;
  int32_t layer = 0;
  host::RunObserver observer;
  cli::PngEncodeOptions options;
  cli::PngAhead ahead;
  bool into_file = false;  // blocks go into a file as they are done

  HostRun(int width, int height, host::Precision precision, const cli::PngEncodeOptions& o)
      : options(o), ahead(o, size_t{1} << 30) {
    const int32_t image = images.create_image(width, height);
    const host::Encoding encoding{precision, host::Curve::Perceptual};
    Bytes pixels(size_t(width) * height * host::bytes_per_pixel(host::PixelFormat::Rgba, encoding));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 2654435761u >> 13);
    layer = images.add_drawable(image, host::PixelFormat::Rgba, width, height, 0, 0, pixels, true, encoding);
    ahead.watch(observer, images, layer, kTile, kTile);
  }
  host::Drawable& d() { return *images.drawable(layer); }

  // The plug-in's result for one tile: each byte of the layer changed.
  void write_tile(int column, int row, uint8_t change = 0x5a) {
    host::Drawable& layer_d = d();
    const host::Rect tile{column * kTile, row * kTile, std::min(kTile, layer_d.width - column * kTile),
                          std::min(kTile, layer_d.height - row * kTile)};
    Bytes data = host::copy_tile_out(layer_d.pixels.data(), layer_d, tile);
    for (uint8_t& b : data) b ^= change;
    observer.around_shadow_write(layer_d, tile, [&] { layer_d.shadow.write(layer_d, kTile, kTile, tile, data.data()); });
  }
  void write_all() {
    for (int row = 0; row * kTile < d().height; ++row)
      for (int column = 0; column * kTile < d().width; ++column) write_tile(column, row);
  }
  // Lets the workers encode `blocks` blocks (at most all there are).
  void let_workers_catch_up(size_t blocks) {
    cli::PngBlockPlan plan;
    const cli::PngPixels shape{d().width, d().height, 4, d().encoding.precision == host::Precision::U16 ? 16 : 8,
                               d().pixels.data()};
    cli::plan_png_blocks(shape, options, plan);
    blocks = std::min(blocks, plan.blocks);
    if (into_file) blocks = std::min(blocks, plan.blocks - 1);  // the last one waits for the run's end
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Into a file, a worker writes a block some time after encoding it.
    const auto caught_up = [&] { return into_file ? ahead.blocks_in_file() : ahead.blocks_encoded(); };
    while (caught_up() < blocks && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void merge(const host::Rect& area) {
    host::Drawable& layer_d = d();
    layer_d.shadow.merge_into(layer_d, area);
  }
  void merge_all() { merge({0, 0, d().width, d().height}); }
};

cli::Picture picture_of(HostRun& run) {
  cli::Picture p;
  p.width = run.d().width;
  p.height = run.d().height;
  p.bands = 4;
  p.format = run.d().encoding.precision == host::Precision::U16 ? cli::SampleFormat::U16 : cli::SampleFormat::U8;
  p.pixels = run.d().pixels;
  return p;
}

Bytes encoded(const cli::Picture& p, const cli::PngEncodeOptions& options, std::vector<cli::PngBlock> ready) {
  Bytes out;
  const cli::PngEncodeResult result = cli::encode_png(
      p,
      [&out](const uint8_t* data, size_t size) {
        out.insert(out.end(), data, data + size);
        return true;
      },
      options, std::move(ready));
  EXPECT_TRUE(result.ok()) << result.error;
  return out;
}

TEST(PngAhead, TheFileIsTheOneEncodedAfterTheRunWhateverThePlugInDoes) {
  enum class Kept { All, Some, None };
  struct Case {
    std::string name;
    host::Precision precision;
    std::function<void(HostRun&)> plug_in;
    bool succeeded;
    Kept kept;
    // In the file, what follows a block that does not stand is cut off with it.
    Kept kept_in_file;
  };
  const size_t all = ~size_t{0};
  const std::vector<Case> cases = {
      {"every tile once, merged whole", host::Precision::U8,
       [&](HostRun& r) { r.write_all(), r.let_workers_catch_up(all), r.merge_all(); }, true, Kept::All, Kept::All},
      {"16-bit samples", host::Precision::U16,
       [&](HostRun& r) { r.write_all(), r.let_workers_catch_up(all), r.merge_all(); }, true, Kept::All, Kept::All},
      {"a finished tile written again", host::Precision::U8,
       [&](HostRun& r) { r.write_all(), r.let_workers_catch_up(all), r.write_tile(1, 1, 0x33), r.merge_all(); }, true,
       Kept::None, Kept::None},
      {"merged inside a selection only", host::Precision::U8,
       [&](HostRun& r) { r.write_all(), r.let_workers_catch_up(all), r.merge({0, 70, r.d().width, 100}); }, true,
       Kept::Some, Kept::None},
      {"a layer pixel changed after the merge", host::Precision::U8,
       [&](HostRun& r) {
         r.write_all(), r.let_workers_catch_up(all), r.merge_all();
         r.d().pixels[r.d().row_bytes() * 150 + 17] ^= 1;
       },
       true, Kept::Some, Kept::Some},
      {"the shadow made anew", host::Precision::U8,
       [&](HostRun& r) {
         r.write_all(), r.let_workers_catch_up(all), r.merge_all();
         r.observer.before_shadow_moves(r.d());
       },
       true, Kept::None, Kept::None},
      {"the run failed", host::Precision::U8,
       [&](HostRun& r) { r.write_all(), r.let_workers_catch_up(all), r.merge_all(); }, false, Kept::None,
       Kept::None},
      {"the run ends with rows still missing", host::Precision::U8,
       [&](HostRun& r) {
         for (int column = 0; column * kTile < r.d().width; ++column) r.write_tile(column, 0);
         r.let_workers_catch_up(10);  // the blocks within the first row of tiles
         r.merge_all();
       },
       true, Kept::Some, Kept::Some},
  };
  cli::PngEncodeOptions options;
  options.threads = 4;
  options.block_bytes = 8 << 10;  // many blocks on a small picture
  // Blocks held until the run ends, or written into the output's temporary
  // file as they come and cut off again where they do not stand.
  for (const bool into_file : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (into_file ? ", into the file" : ", held"));
      cli_test::ScratchDir dir;
      const std::string path = dir.file("out.png");
      cli_test::write_file(path, "old");
      std::optional<cli::OutputOpenResult> opened;
      cli::OutputFile* file = nullptr;
      {
        HostRun run(300, 260, c.precision, options);
        if (into_file) {
          opened.emplace(cli::OutputFile::open(path));
          ASSERT_TRUE(opened->file) << opened->error;
          file = &*opened->file;
          run.ahead.write_into(*file, {});
          run.into_file = true;
        }
        c.plug_in(run);
        run.observer.on_run_end(c.succeeded);
        const cli::Picture picture = picture_of(run);
        const Bytes expected = encoded(picture, options, {});
        if (!c.succeeded) {
          opened.reset();  // as a failed file is given up: the old file stays, the temporary goes
          EXPECT_EQ(cli_test::read_file(path), "old");
          EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
          continue;
        }
        std::vector<cli::PngBlock> ready = run.ahead.take(picture);
        size_t kept = 0;
        for (const cli::PngBlock& b : ready) kept += b.done ? 1 : 0;
        cli::PngBlockPlan plan;
        ASSERT_EQ(cli::plan_png_blocks(cli::png_pixels_of(picture), options, plan), "");
        const Kept expected_kept = into_file ? c.kept_in_file : c.kept;
        if (expected_kept == Kept::All) {
          EXPECT_EQ(kept, plan.blocks);
        } else if (expected_kept == Kept::Some) {
          EXPECT_GT(kept, 0u);
          EXPECT_LT(kept, plan.blocks);
        } else {
          EXPECT_EQ(kept, 0u);
        }
        if (!into_file) {
          EXPECT_EQ(encoded(picture, options, std::move(ready)), expected);
          continue;
        }
        const cli::PngEncodeResult result = cli::encode_png(
            picture, [&](const uint8_t* data, size_t size) { return file->write(data, size); }, options,
            std::move(ready));
        ASSERT_TRUE(result.ok()) << result.error;
        ASSERT_TRUE(file->commit()) << file->error();
        EXPECT_EQ(file->size(), expected.size());
        EXPECT_EQ(cli_test::read_file(path), std::string(expected.begin(), expected.end()));
      }
    }
}

}  // namespace
