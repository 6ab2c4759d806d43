// A layer given its alpha channel in its own buffer, as nivrel-run's host
// does it, on one thread or in rounds on several: every pixel decoded so far
// gains an opaque alpha, and the room of the rows still to come is left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/procedures.h"

namespace host {
namespace {

TEST(AddAlphaInPlace, OnSeveralThreadsIsTheSameAsOnOne) {
  constexpr int kWidth = 1500, kHeight = 1000, kRowsIn = 937;  // past a million pixels: several rounds
  constexpr uint8_t kUnwritten = 0xa5;
  for (const Precision precision : {Precision::U8, Precision::U16})
    for (const int threads : {1, 2, 5}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + (precision == Precision::U8 ? "8-bit" : "16-bit"));
      const Encoding encoding{precision, Curve::Perceptual};
      const size_t colour = 3 * size_t(component_bytes(precision));
      const std::vector<uint8_t> opaque = opaque_alpha(precision);
      const size_t pixels = size_t(kWidth) * kHeight, pixels_in = size_t(kWidth) * kRowsIn;
      PixelBytes canvas(pixels * (colour + opaque.size()), kUnwritten);
      canvas.resize(pixels * colour);
      for (size_t i = 0; i < pixels_in * colour; ++i) canvas[i] = uint8_t(i * 2654435761u >> 11);
      std::vector<uint8_t> expected(pixels * (colour + opaque.size()), kUnwritten);
      for (size_t p = 0; p < pixels_in; ++p) {
        std::copy_n(canvas.begin() + p * colour, colour, expected.begin() + p * (colour + opaque.size()));
        std::copy(opaque.begin(), opaque.end(), expected.begin() + p * (colour + opaque.size()) + colour);
      }

      ImageModel images;
      const int32_t layer = images.add_drawable(images.create_image(kWidth, kHeight), PixelFormat::Rgb, kWidth,
                                                kHeight, 0, 0, std::move(canvas), true, encoding);
      RunObserver observer;
      observer.rows_in = [](const Drawable&) { return kRowsIn; };
      DataStore store;
      RunJournal journal(images, store, false);
      Faults faults;
      RunReport report;
      HostCallContext context{images, store, journal, faults, "plug-in-nivrel", report, observer};
      context.threads = threads;
      ASSERT_TRUE(add_alpha_channel(context, layer));
      const Drawable& d = *images.drawable(layer);
      EXPECT_EQ(d.format, PixelFormat::Rgba);
      EXPECT_TRUE(d.pixels == expected);
    }
}

}  // namespace
}  // namespace host
