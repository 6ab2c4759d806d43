#include "host/cli/png_io.h"

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using cli_test::PngFixture;
using host::PixelFormat;
using Bytes = std::vector<uint8_t>;

struct ReadCase {
  const char* name;
  PngFixture fixture;
  PixelFormat format;
  Bytes pixels;
  bool from_16_bits = false;
};

png_color_16 key(png_uint_16 gray, png_uint_16 red, png_uint_16 green, png_uint_16 blue) {
  png_color_16 k{};
  k.gray = gray, k.red = red, k.green = green, k.blue = blue;
  return k;
}

TEST(ReadPng, ConvertsEveryColourTypeToEightBitLayerPixels) {
  const std::vector<png_color> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 8, 7}};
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
  for (int i = 0; i < 9 * 9 * 3; ++i) interlaced.fixture.rows.push_back(static_cast<uint8_t>(i * 7));
  interlaced.pixels = interlaced.fixture.rows;
  cases.push_back(interlaced);

  cli_test::ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("in.png");
    ASSERT_TRUE(cli_test::write_png_file(path, c.fixture));
    cli::ReadResult result = cli::read_png(path);
    ASSERT_TRUE(result.image) << result.error;
    EXPECT_EQ(result.image->width, c.fixture.width);
    EXPECT_EQ(result.image->height, c.fixture.height);
    EXPECT_EQ(result.image->format, c.format);
    EXPECT_EQ(result.image->pixels, c.pixels);
    EXPECT_EQ(result.image->reduced_from_16_bits, c.from_16_bits);
  }
}

TEST(ReadPng, ReportsUnreadableFiles) {
  cli_test::ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("good.png"),
                                       {16, 16, PNG_COLOR_TYPE_RGB, 8, false, Bytes(16 * 16 * 3, 77)}));
  const std::string good = cli_test::read_file(dir.file("good.png"));
  ASSERT_GT(good.size(), 80u);

  // A flipped bit in the CRC that follows the IDAT chunk's data.
  std::string bad_crc = good;
  const size_t idat = good.find("IDAT");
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
    SCOPED_TRACE(expected + " after " + std::to_string(bytes.size()) + " bytes");
    cli_test::write_file(dir.file("bad.png"), bytes);
    cli::ReadResult result = cli::read_png(dir.file("bad.png"));
    EXPECT_FALSE(result.image);
    EXPECT_EQ(result.error, expected);
  }

  EXPECT_EQ(cli::read_png(dir.file("missing.png")).error, "No such file or directory");
  EXPECT_EQ(cli::read_png(dir.path()).error, "Is a directory");
}

TEST(WritePng, RoundTripsRgbaAndReplacesTheTargetKeepingItsMode) {
  cli_test::ScratchDir dir;
  const std::string out = dir.file("out.png");
  cli_test::write_file(out, "old");
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);

  Bytes rgba;
  for (int i = 0; i < 5 * 3 * 4; ++i) rgba.push_back(static_cast<uint8_t>(i * 13));
  ASSERT_TRUE(cli::write_png_atomically(out, rgba, 5, 3).ok());

  cli::ReadResult back = cli::read_png(out);
  ASSERT_TRUE(back.image) << back.error;
  EXPECT_EQ(back.image->format, PixelFormat::Rgba);
  EXPECT_EQ(back.image->width, 5);
  EXPECT_EQ(back.image->height, 3);
  EXPECT_EQ(back.image->pixels, rgba);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});

  // A new file gets the mode the umask allows, not the temporary file's 0600.
  const mode_t old_umask = umask(027);
  const bool written = cli::write_png_atomically(dir.file("new.png"), rgba, 5, 3).ok();
  umask(old_umask);
  ASSERT_TRUE(written);
  ASSERT_EQ(stat(dir.file("new.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(WritePng, ReplacesTheFileBehindASymbolicLink) {
  cli_test::ScratchDir dir;
  cli_test::write_file(dir.file("real.png"), "old");
  ASSERT_EQ(symlink("real.png", dir.file("link.png").c_str()), 0);

  ASSERT_TRUE(cli::write_png_atomically(dir.file("link.png"), Bytes(4, 9), 1, 1).ok());
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_TRUE(cli::read_png(dir.file("real.png")).image);
}

TEST(WritePng, FailureLeavesTheTargetAsItWasAndNoTemporaryFile) {
  cli_test::ScratchDir dir;
  cli_test::write_file(dir.file("out.png"), "precious");
  ASSERT_EQ(mkdir(dir.file("folder.png").c_str(), 0755), 0);

  struct Case {
    std::string path;
    Bytes rgba;
    int width, height;
  };
  const std::vector<Case> cases = {
      {dir.file("out.png"), Bytes(7), 2, 1},                // buffer too small for its size
      {dir.file("out.png"), Bytes(0), 0, 0},                // empty image
      {dir.file("folder.png"), Bytes(4), 1, 1},             // a folder is in the way
      {dir.file("no-such-folder/out.png"), Bytes(4), 1, 1},  // nowhere to put the temporary file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    cli::WriteResult result = cli::write_png_atomically(c.path, c.rgba, c.width, c.height);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
    EXPECT_EQ(cli_test::read_file(dir.file("out.png")), "precious");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder.png", "out.png"}));
  }
}

TEST(ToRgba, ExpandsEachLayerFormat) {
  EXPECT_EQ(cli::to_rgba(PixelFormat::Rgb, {1, 2, 3, 4, 5, 6}), (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
  EXPECT_EQ(cli::to_rgba(PixelFormat::Rgba, {1, 2, 3, 4}), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(cli::to_rgba(PixelFormat::Gray, {7, 8}), (Bytes{7, 7, 7, 255, 8, 8, 8, 255}));
  EXPECT_EQ(cli::to_rgba(PixelFormat::GrayAlpha, {7, 0, 8, 9}), (Bytes{7, 7, 7, 0, 8, 8, 8, 9}));
}

}  // namespace
