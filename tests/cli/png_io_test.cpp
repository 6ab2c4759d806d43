/*
 * Exercises the PNG reader, the PNG writer and the expansion of layer pixels to RGBA through files
 * in a scratch directory. Reader tests write a fixture or hand-built bytes, read them back and
 * compare pixels, format or the exact error text. Writer tests go through a helper that opens the
 * output and then writes it, and afterwards inspect both the target and the directory listing.
 * Loops reuse one file name per test, so each case overwrites the previous one's input.
 */
#include "host/cli/png_io.h"

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "fixtures.h"

namespace {

using cli_test::PngFixture;
using host::PixelFormat;
using Bytes = std::vector<uint8_t>;

// `fixture` holds rows as the file packs them, at its own bit depth, while `pixels` holds the
// expected result at 8 bits a channel. The two differ wherever the reader has to unpack, look up,
// scale or add alpha.
struct ReadCase {
  const char* name;
  PngFixture fixture;
  PixelFormat format;
  Bytes pixels;
  bool from_16_bits = false;
};

// A colour key uses `gray` for grey images and the other three for RGB, so callers pass 0 for the
// part that does not apply.
png_color_16 key(png_uint_16 gray, png_uint_16 red, png_uint_16 green, png_uint_16 blue) {
  png_color_16 k{};
  k.gray = gray, k.red = red, k.green = green, k.blue = blue;
  return k;
}

TEST(ReadPng, ConvertsEveryColourTypeToEightBitLayerPixels) {
  const std::vector<png_color> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 8, 7}};
  // Samples under 8 bits are packed from the high bit down: 0b00011100 at 2 bits is 0, 1, 3, which
  // picks red, green and {9, 8, 7} from the palette. Transparency changes the expected format too:
  // key(0, 4, 5, 6) matches the second RGB pixel, so the result is Rgba with alphas 255 and 0.
  std::vector<ReadCase> cases = {
      {"rgb", {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {10, 20, 30, 40, 50, 60}}, PixelFormat::Rgb,
       {10, 20, 30, 40, 50, 60}},
      {"rgba", {2, 1, PNG_COLOR_TYPE_RGBA, 8, false, {1, 2, 3, 0, 4, 5, 6, 200}}, PixelFormat::Rgba,
       {1, 2, 3, 0, 4, 5, 6, 200}},
      {"gray", {3, 1, PNG_COLOR_TYPE_GRAY, 8, false, {0, 128, 255}}, PixelFormat::Gray, {0, 128, 255}},
      {"gray 1-bit", {3, 1, PNG_COLOR_TYPE_GRAY, 1, false, {0b10100000}}, PixelFormat::Gray, {255, 0, 255}},
      {"gray+alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {7, 0, 9, 255}}, PixelFormat::GrayAlpha,
       {7, 0, 9, 255}},
      {"palette 2-bit", {3, 1, PNG_COLOR_TYPE_PALETTE, 2, false, {0b00011100}, palette}, PixelFormat::Rgb,
       {255, 0, 0, 0, 255, 0, 9, 8, 7}},
      // Entries past the end of tRNS are opaque.
      {"palette+tRNS", {3, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1, 3}, palette, {0, 100}},
       PixelFormat::Rgba, {255, 0, 0, 0, 0, 255, 0, 100, 9, 8, 7, 255}},
      {"rgb+colour key", {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3, 4, 5, 6}, {}, {}, key(0, 4, 5, 6)},
       PixelFormat::Rgba, {1, 2, 3, 255, 4, 5, 6, 0}},
      {"gray+colour key", {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {50, 60}, {}, {}, key(60, 0, 0, 0)},
       PixelFormat::GrayAlpha, {50, 255, 60, 0}},
      {"rgb 16-bit",
       {2, 1, PNG_COLOR_TYPE_RGB, 16, false, {0x00, 0x00, 0xff, 0xff, 0x80, 0x80, 0x12, 0x12, 0xfe, 0xfe, 0x01, 0x01}},
       PixelFormat::Rgb, {0, 255, 128, 0x12, 0xfe, 1}, true},
      // Scaled with rounding, not cut to the high byte: 0x12ff is 18.9 in 8 bits.
      {"gray+alpha 16-bit", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, {0x12, 0xff, 0xff, 0xff}},
       PixelFormat::GrayAlpha, {19, 255}, true},
  };
  // Interlaced: an image large enough that every Adam7 pass has pixels.
  ReadCase interlaced{"interlaced rgb", {9, 9, PNG_COLOR_TYPE_RGB, 8, true, {}}, PixelFormat::Rgb, {}};
  // 243 bytes, wrapping past 255 (i = 37 gives 3). At 8 bits RGB the rows need no unpacking, so
  // they double as the expected pixels, and a pass put back in the wrong place shows up.
  for (int i = 0; i < 9 * 9 * 3; ++i) interlaced.fixture.rows.push_back(static_cast<uint8_t>(i * 7));
  interlaced.pixels = interlaced.fixture.rows;
  cases.push_back(interlaced);

  cli_test::ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("in.png");
    ASSERT_TRUE(cli_test::write_png_file(path, c.fixture));
    cli::ReadResult result = cli::read_png(path);
    // Must be an ASSERT: the lines below dereference `image`.
    ASSERT_TRUE(result.image) << result.error;
    EXPECT_EQ(result.image->width, c.fixture.width);
    EXPECT_EQ(result.image->height, c.fixture.height);
    EXPECT_EQ(result.image->format, c.format);
    EXPECT_EQ(result.image->pixels, c.pixels);
    EXPECT_EQ(result.image->reduced_from_16_bits, c.from_16_bits);
  }
}

// The length counts the data alone, but the CRC covers type and data. Empty data still gives a
// 12-byte chunk.
std::string png_chunk(const std::string& type, const std::string& data) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const std::string body = type + data;
  return be32(static_cast<uint32_t>(data.size())) + body +
         be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A PNG with the given header, an empty image stream and nothing else: 65 bytes.
std::string header_only_png(uint32_t width, uint32_t height, uint8_t color_type) {
  std::string ihdr;
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>(v >> shift);
  // The braces build a string from these five bytes: bit depth 8, the colour type, then zeros for
  // compression, filter and interlace.
  ihdr += std::string{8, static_cast<char>(color_type), 0, 0, 0};
  // The explicit length keeps the zero bytes, which would otherwise end the literal early.
  const std::string empty_stream("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", empty_stream) +
         png_chunk("IEND", "");
}

TEST(ReadPng, ReportsUnreadableFiles) {
  cli_test::ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("good.png"),
                                       {16, 16, PNG_COLOR_TYPE_RGB, 8, false, Bytes(16 * 16 * 3, 77)}));
  const std::string good = cli_test::read_file(dir.file("good.png"));
  // Guards the cuts below. The signature and IHDR take 33 bytes, so a cut at 40 falls inside the
  // next chunk's length and type.
  ASSERT_GT(good.size(), 80u);

  // A flipped bit in the CRC that follows the IDAT chunk's data.
  std::string bad_crc = good;
  const size_t idat = good.find("IDAT");
  // The big-endian length sits just before the type. Its low two bytes suffice, as 16 rows of 49
  // bytes come to 784 before compression.
  const size_t idat_length = static_cast<uint8_t>(good[idat - 2]) << 8 | static_cast<uint8_t>(good[idat - 1]);
  bad_crc[idat + 4 + idat_length] ^= 0x10;

  const std::vector<std::pair<std::string, std::string>> files = {
      {"", "not a PNG file"},
      {"GIF89a, not at all a PNG", "not a PNG file"},
      {good.substr(0, 8), "truncated PNG file"},
      {good.substr(0, 40), "truncated PNG file"},
      {good.substr(0, idat + 10), "truncated PNG file"},
      {good.substr(0, good.size() - 6), "truncated PNG file"},  // IEND cut short
      {bad_crc, "corrupt PNG file (IDAT: CRC error)"},
  };
  for (const auto& [bytes, expected] : files) {
    // Several cases expect the same message, so the byte count tells them apart.
    SCOPED_TRACE(expected + " after " + std::to_string(bytes.size()) + " bytes");
    cli_test::write_file(dir.file("bad.png"), bytes);
    cli::ReadResult result = cli::read_png(dir.file("bad.png"));
    EXPECT_FALSE(result.image);
    EXPECT_EQ(result.error, expected);
  }

  // Headers claiming more than the reader takes, or more than the file can hold.
  const struct {
    // The claims straddle the limits: 16384 x 16384 passes the size check and fails only because
    // 65 bytes cannot inflate to that much, while 16385 x 16385 is already too large.
    uint32_t width, height;
    uint8_t color_type;
    std::string error;
  } claims[] = {
      {65537, 1, PNG_COLOR_TYPE_GRAY, "image too large (65537 x 1 pixels)"},
      {1, 65537, PNG_COLOR_TYPE_GRAY, "image too large (1 x 65537 pixels)"},
      {16385, 16385, PNG_COLOR_TYPE_GRAY, "image too large (16385 x 16385 pixels)"},
      {16384, 16384, PNG_COLOR_TYPE_RGBA, "truncated PNG file (65 bytes cannot hold a 16384 x 16384 image)"},
      {4096, 4096, PNG_COLOR_TYPE_GRAY, "truncated PNG file (65 bytes cannot hold a 4096 x 4096 image)"},
  };
  for (const auto& c : claims) {
    SCOPED_TRACE(c.error);
    cli_test::write_file(dir.file("claims.png"), header_only_png(c.width, c.height, c.color_type));
    EXPECT_EQ(cli::read_png(dir.file("claims.png")).error, c.error);
  }

  EXPECT_EQ(cli::read_png(dir.file("missing.png")).error, "No such file or directory");
  // The path is the scratch directory itself.
  EXPECT_EQ(cli::read_png(dir.path()).error, "Is a directory");
}

// An open failure is returned as the write's error. `opened` is destroyed on return, before the
// tests look at the directory.
cli::WriteResult write_png_file(const std::string& path, const Bytes& rgba, int width, int height) {
  cli::OutputOpenResult opened = cli::OutputFile::open(path);
  if (!opened.file) return {opened.error};
  return cli::write_png(*opened.file, rgba, width, height);
}

TEST(WritePng, RoundTripsRgba) {
  cli_test::ScratchDir dir;
  const std::string out = dir.file("out.png");
  Bytes rgba;
  // Within 60 bytes no value repeats, since 13 is odd, so swapped channels or pixels cannot go
  // unnoticed.
  for (int i = 0; i < 5 * 3 * 4; ++i) rgba.push_back(static_cast<uint8_t>(i * 13));
  ASSERT_TRUE(write_png_file(out, rgba, 5, 3).ok());

  cli::ReadResult back = cli::read_png(out);
  ASSERT_TRUE(back.image) << back.error;
  EXPECT_EQ(back.image->format, PixelFormat::Rgba);
  EXPECT_EQ(back.image->width, 5);
  EXPECT_EQ(back.image->height, 3);
  EXPECT_EQ(back.image->pixels, rgba);
  // No second entry may remain beside the finished file.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
}

TEST(WritePng, FailureLeavesTheTargetAsItWasAndNoTemporaryFile) {
  cli_test::ScratchDir dir;
  cli_test::write_file(dir.file("out.png"), "precious");
  struct Case {
    Bytes rgba;
    int width, height;
  };
  // 2 x 1 RGBA needs 8 bytes, so 7 is one short. For 0 x 0 the empty buffer does match the size,
  // so that case is refused for having no pixels.
  const std::vector<Case> cases = {
      {Bytes(7), 2, 1},  // buffer too small for its size
      {Bytes(0), 0, 0},  // empty image
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    cli::WriteResult result = write_png_file(dir.file("out.png"), c.rgba, c.width, c.height);
    EXPECT_EQ(result.error, "the pixels do not make a " + std::to_string(c.width) + " x " +
                                std::to_string(c.height) + " RGBA image");
    // The old content must survive even though the output was opened before the pixels were
    // rejected.
    EXPECT_EQ(cli_test::read_file(dir.file("out.png")), "precious");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
  }
}

// Grey is copied into all three colours, and formats without alpha get 255. Existing alpha is
// kept, including 0, and the colour under it is not cleared.
TEST(ToRgba, ExpandsEachLayerFormat) {
  EXPECT_EQ(cli::to_rgba(PixelFormat::Rgb, {1, 2, 3, 4, 5, 6}), (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
  EXPECT_EQ(cli::to_rgba(PixelFormat::Rgba, {1, 2, 3, 4}), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(cli::to_rgba(PixelFormat::Gray, {7, 8}), (Bytes{7, 7, 7, 255, 8, 8, 8, 255}));
  EXPECT_EQ(cli::to_rgba(PixelFormat::GrayAlpha, {7, 0, 8, 9}), (Bytes{7, 7, 7, 0, 8, 8, 8, 9}));
}

}  // namespace
