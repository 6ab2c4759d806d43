// A PNG file whose image data is whole but fails its checksum: read once,
// with a note that names the damage, its pixels as they decode.
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/files/fixtures.h"
#include "files/image_io.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kNote = "its image data fails its checksum: the file is damaged; its pixels are kept as read";

// An RGB file of `width` x `height` whose zlib stream's checksum is one off.
struct DamagedPng {
  std::string file;
  Bytes pixels;
};
DamagedPng damaged_png(int width, int height) {
  DamagedPng out;
  std::string rows;
  for (int y = 0; y < height; ++y) {
    rows += '\0';
    for (int x = 0; x < width * 3; ++x) {
      const auto sample = static_cast<uint8_t>((x * 7 + y * 3 + (x / 5) * (y / 3)) & 0xff);
      rows += static_cast<char>(sample);
      out.pixels.push_back(sample);
    }
  }
  std::string data = cli_test::zlib_packed(rows);
  data.back() = static_cast<char>(data.back() ^ 1);
  std::string header;
  for (const int v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(v >> shift);
  header += std::string("\x08\x02\0\0\0", 5);
  out.file = "\x89PNG\r\n\x1a\n" + cli_test::png_chunk("IHDR", header) + cli_test::png_chunk("IDAT", data) +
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

// Read while the plug-in runs, as nivrel-run reads a large enough file: the
// damage is seen only at the end, and still the file is run once.
TEST(DamagedPng, ARunOnAFileWithAWrongChecksumIsOneRun) {
  cli_test::ScratchDir dir;
  for (const int height : {21, 1200}) {
    SCOPED_TRACE(height);
    const DamagedPng png = damaged_png(1000, height);
    cli_test::write_file(dir.file("in.png"), png.file);
    const std::string runs = dir.file("runs"), err = dir.file("err");
    cli_test::write_file(runs, "");
    cli_test::write_file(dir.file("plugin"), "#!/bin/sh\necho run >> '" + runs + "'\nexec '" NIVREL_PLUGIN_PATH "' \"$@\"\n");
    ASSERT_EQ(chmod(dir.file("plugin").c_str(), 0755), 0);
    const std::string out_name = dir.file("out-" + std::to_string(height) + ".png");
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
