#include "host/row_feed.h"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/procedures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A layer fed rows while its run goes on, as nivrel-run feeds one while it
// decodes the file: rows in before the alpha channel is added, rows after,
// and a call that touches pixels, which waits for every row.
TEST(RowFeed, RowsEndInTheLayerAsDecodedWhetherTheyComeBeforeOrAfterItsAlpha) {
  constexpr int kWidth = 5, kHeight = 9, kEarlyRows = 4;
  for (const host::Precision precision : {host::Precision::U8, host::Precision::U16}) {
    SCOPED_TRACE(precision == host::Precision::U8 ? "8-bit" : "16-bit");
    const host::Encoding encoding{precision, host::Curve::Perceptual};
    const size_t sample = size_t(host::component_bytes(precision));
    const size_t rgb_row = kWidth * 3 * sample;
    Bytes decoded(rgb_row * kHeight);
    for (size_t i = 0; i < decoded.size(); ++i) decoded[i] = uint8_t(i * 7 + 3);
    Bytes expected;
    const Bytes opaque = host::opaque_alpha(precision);
    for (size_t p = 0; p < size_t(kWidth) * kHeight; ++p) {
      expected.insert(expected.end(), decoded.begin() + p * 3 * sample, decoded.begin() + (p + 1) * 3 * sample);
      expected.insert(expected.end(), opaque.begin(), opaque.end());
    }

    // The reader's canvas: room for the alpha, whose bytes are not set until
    // written (here they hold a mark, to show what is written).
    constexpr uint8_t kUnwritten = 0xa5;
    host::PixelBytes canvas(expected.size(), kUnwritten);
    canvas.resize(decoded.size());
    cli::RowFeed feed(canvas.data(), kWidth, kHeight, 3, int(sample), 0);
    ASSERT_TRUE(feed.put(decoded.data(), 2));

    host::ImageModel images;
    const int32_t image = images.create_image(kWidth, kHeight);
    int32_t layer = 0;
    feed.moving_canvas([&] {
      layer = images.add_drawable(image, host::PixelFormat::Rgb, kWidth, kHeight, 0, 0, std::move(canvas), true,
                                  encoding);
      return images.drawable(layer)->pixels.data();
    });
    host::RunObserver observer;
    feed.watch(observer, images, layer, -1);
    ASSERT_TRUE(feed.put(decoded.data() + 2 * rgb_row, kEarlyRows - 2));
    EXPECT_EQ(observer.before_rows(*images.drawable(layer), kEarlyRows), std::chrono::nanoseconds{});  // there

    host::DataStore store;
    host::RunJournal journal(images, store, false);
    host::Faults faults;
    host::RunReport report;
    host::HostCallContext context{images, store, journal, faults, "plug-in-nivrel", report, observer};
    // A row decoded while the alpha is added waits beside the canvas, the
    // decoder going on: it does not wait for the host.
    std::future<bool> put;
    observer.around_call("gimp-layer-add-alpha", [&] {
      ASSERT_TRUE(host::add_alpha_channel(context, layer));
      // Only the rows in are converted; the pages of those to come are left
      // as the reader made them, unwritten, for the decoder to fill.
      const host::PixelBytes& pixels = images.drawable(layer)->pixels;
      const size_t converted = expected.size() / kHeight * kEarlyRows;
      EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + converted, pixels.begin()));
      EXPECT_TRUE(std::all_of(pixels.begin() + converted, pixels.end(), [](uint8_t b) { return b == kUnwritten; }));
      put = std::async(std::launch::async, [&] { return feed.put(decoded.data() + kEarlyRows * rgb_row, 1); });
      EXPECT_EQ(put.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
    EXPECT_TRUE(put.get());

    std::thread decoder([&] {
      for (int y = kEarlyRows + 1; y < kHeight; ++y) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        feed.put(decoded.data() + size_t(y) * rgb_row, 1);
      }
      feed.finish(true);
    });
    bool answered = false;
    // The wait, which the run limit leaves out.
    EXPECT_GT(observer.around_call("gimp-drawable-merge-shadow",
                                   [&] {
                                     EXPECT_TRUE(images.drawable(layer)->pixels == expected);
                                     answered = true;
                                   }),
              std::chrono::nanoseconds{});
    decoder.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(feed.wait_all());
    EXPECT_TRUE(images.drawable(layer)->pixels == expected);
  }
}

// Rows that never come end the run's wait; rows after the host is gone go nowhere.
TEST(RowFeed, AFailedDecodingEndsTheWaitAndRowsWithoutACanvasAreDropped) {
  Bytes canvas(4 * 3 * 4), rows(4 * 3 * 4, 9);
  cli::RowFeed feed(canvas.data(), 4, 4, 3, 1, 0);
  host::ImageModel images;
  host::RunObserver observer;
  feed.watch(observer, images, 1, -1);
  host::Drawable layer;
  layer.id = 1;
  ASSERT_TRUE(feed.put(rows.data(), 2));
  std::thread decoder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feed.finish(false);
  });
  EXPECT_THROW(observer.before_rows(layer, 3), cli::RowsFailed);
  decoder.join();
  EXPECT_FALSE(feed.wait_all());

  Bytes untouched(canvas.size());
  cli::RowFeed dropping(untouched.data(), 4, 4, 3, 1, 0);
  dropping.retarget(nullptr, false);
  EXPECT_TRUE(dropping.put(rows.data(), 4));
  EXPECT_EQ(untouched, Bytes(untouched.size(), 0));
}

}  // namespace
