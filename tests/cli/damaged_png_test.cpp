// A PNG file whose image data is whole but fails its checksum: read once,
// with a note that names the damage, its pixels as they decode.
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include "tests/files/fixtures.h"
#include "files/image_io.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kNote = "its image data fails its checksum: the file is damaged; its pixels are kept as read";

// A file of `width` x `height` whose zlib stream's checksum is one off, and
// its pixels as RGB: an RGB file, or (`colour` 0 or 3) a grey or palette
// one, whose rows are read through libpng.
struct DamagedPng {
  std::string file;
  Bytes pixels;
};
DamagedPng damaged_png(int width, int height, int colour = 2) {
  const std::string palette("\xff\0\0\0\x09\x08\x01\x02\x03\xfa\xfb\xfc", 12);
  const int samples_per_pixel = colour == 2 ? 3 : 1;
  DamagedPng out;
  std::string rows;
  for (int y = 0; y < height; ++y) {
    rows += '\0';
    for (int x = 0; x < width * samples_per_pixel; ++x) {
      auto sample = static_cast<uint8_t>((x * 7 + y * 3 + (x / 5) * (y / 3)) & 0xff);
      if (colour == 3) sample %= 4;
      rows += static_cast<char>(sample);
      for (int c = 0; c < 3 / samples_per_pixel; ++c)
        out.pixels.push_back(colour == 3 ? static_cast<uint8_t>(palette[sample * 3 + c]) : sample);
    }
  }
  std::string data = cli_test::zlib_packed(rows);
  data.back() = static_cast<char>(data.back() ^ 1);
  std::string header;
  for (const int v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(v >> shift);
  header += std::string("\x08", 1) + static_cast<char>(colour) + std::string("\0\0\0", 3);
  out.file = "\x89PNG\r\n\x1a\n" + cli_test::png_chunk("IHDR", header) +
             (colour == 3 ? cli_test::png_chunk("PLTE", palette) : "") + cli_test::png_chunk("IDAT", data) +
             cli_test::png_chunk("IEND", "");
  return out;
}

Bytes filtered(const Bytes& rgb) {
  Bytes rgba;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    const auto [lo, hi] = std::minmax({rgb[i], rgb[i + 1], rgb[i + 2]});
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], static_cast<uint8_t>((hi + lo) / 2)});
  }
  return rgba;
}

// Read whole, before any run.
TEST(DamagedPng, AWrongChecksumIsNotedAndThePixelsKept) {
  cli_test::ScratchDir dir;
  const DamagedPng png = damaged_png(37, 21);
  cli_test::write_file(dir.file("in.png"), png.file);
  cli_test::use_libvips();
  const cli::ReadOutcome read = cli::read_picture(dir.file("in.png"), {});
  ASSERT_TRUE(read.picture) << read.error;
  EXPECT_EQ(read.notes, std::vector<std::string>{kNote});
  EXPECT_EQ(read.picture->pixels, png.pixels);
}

// `png` with its last image data chunk's zlib checksum one off (the chunk's own CRC made sound).
std::string with_wrong_checksum(std::string png) {
  const auto length_at = [&](size_t at) {
    return size_t(uint8_t(png[at])) << 24 | size_t(uint8_t(png[at + 1])) << 16 | size_t(uint8_t(png[at + 2])) << 8 |
           uint8_t(png[at + 3]);
  };
  size_t last = 0;
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + length_at(at))
    if (png.compare(at + 4, 4, "IDAT") == 0) last = at;
  if (last == 0) return png;
  const size_t length = length_at(last);
  png[last + 8 + length - 1] ^= 1;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + last + 4), uInt(length + 4));
  for (int i = 0; i < 4; ++i) png[last + 8 + length + i] = char(crc >> (24 - 8 * i));
  return png;
}

// Files libpng expands (palette, grey, interlaced), made by libvips: the
// damage is noted, and the pixels are those of the sound file.
TEST(DamagedPng, AWrongChecksumIsNotedInEveryKindOfFileReadThroughLibpng) {
  cli_test::ScratchDir dir;
  cli_test::use_libvips();
  const DamagedPng source = damaged_png(37, 21);
  VipsImage* rgb = vips_image_new_from_memory(source.pixels.data(), source.pixels.size(), 37, 21, 3, VIPS_FORMAT_UCHAR);
  ASSERT_TRUE(rgb);
  VipsImage* grey = nullptr;
  ASSERT_EQ(vips_colourspace(rgb, &grey, VIPS_INTERPRETATION_B_W, nullptr), 0);
  const std::string palette = dir.file("palette.png"), grey_file = dir.file("grey.png"),
                    interlaced = dir.file("interlaced.png");
  ASSERT_EQ(vips_pngsave(rgb, palette.c_str(), "palette", TRUE, nullptr), 0);
  ASSERT_EQ(vips_pngsave(grey, grey_file.c_str(), nullptr), 0);
  ASSERT_EQ(vips_pngsave(rgb, interlaced.c_str(), "interlace", TRUE, nullptr), 0);
  g_object_unref(grey);
  g_object_unref(rgb);
  for (const std::string& path : {palette, grey_file, interlaced}) {
    SCOPED_TRACE(path);
    const std::string sound = cli_test::read_file(path), damaged = with_wrong_checksum(sound);
    ASSERT_NE(damaged, sound);
    const cli::ReadOutcome expected = cli::read_picture(path, {});
    ASSERT_TRUE(expected.picture) << expected.error;
    cli_test::write_file(path, damaged);
    const cli::ReadOutcome read = cli::read_picture(path, {});
    ASSERT_TRUE(read.picture) << read.error;
    EXPECT_EQ(std::count(read.notes.begin(), read.notes.end(), kNote), 1);
    EXPECT_EQ(read.picture->pixels, expected.picture->pixels);
  }
}

// Read while the plug-in runs, as nivrel-run reads a large enough file: the
// damage is seen only at the end, and still the file is run once. Grey and
// palette files, read whole through libpng, are run once too.
TEST(DamagedPng, ARunOnAFileWithAWrongChecksumIsOneRun) {
  cli_test::ScratchDir dir;
  struct Case {
    int height;
    int colour;
  };
  for (const Case c : {Case{21, 2}, Case{1200, 2}, Case{300, 0}, Case{300, 3}}) {
    SCOPED_TRACE(std::to_string(c.height) + " rows, colour type " + std::to_string(c.colour));
    const DamagedPng png = damaged_png(1000, c.height, c.colour);
    cli_test::write_file(dir.file("in.png"), png.file);
    const std::string runs = dir.file("runs"), err = dir.file("err");
    cli_test::write_file(runs, "");
    cli_test::write_file(dir.file("plugin"), "#!/bin/sh\necho run >> '" + runs + "'\nexec '" NIVREL_PLUGIN_PATH "' \"$@\"\n");
    ASSERT_EQ(chmod(dir.file("plugin").c_str(), 0755), 0);
    const std::string out_name = dir.file("out-" + std::to_string(c.height) + "-" + std::to_string(c.colour) + ".png");
    const std::string command = "'" NIVREL_RUN_PATH "' --plugin '" + dir.file("plugin") + "' '" + dir.file("in.png") +
                                "' '" + out_name + "' 2> '" + err + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << cli_test::read_file(err);
    EXPECT_EQ(cli_test::read_file(runs), "run\n");
    const std::string stderr_text = cli_test::read_file(err);
    const std::string line = "nivrel-run: note: " + dir.file("in.png") + ": " + kNote + "\n";
    EXPECT_NE(stderr_text.find(line), std::string::npos) << stderr_text;
    EXPECT_EQ(stderr_text.find(line), stderr_text.rfind(line)) << stderr_text;
    const cli::ReadOutcome out = cli::read_picture(out_name, {});
    ASSERT_TRUE(out.picture) << out.error;
    EXPECT_EQ(out.picture->pixels, filtered(png.pixels));
  }
}

}  // namespace
