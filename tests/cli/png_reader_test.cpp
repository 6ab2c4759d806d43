/*
 * Builds small PNG files, by encoder, by hand-made chunks or from fixtures, and reads each one
 * twice: once with default options and once with the direct libpng path switched off. Both
 * outcomes must agree on errors, notes, pixels and metadata. A separate call to the libpng reader
 * alone tells whether it took the file or declined it. Cases share one scratch path, each
 * overwriting the file before it, so they run strictly in turn.
 */
#include "host/cli/png_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include <vips/vips.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "host/cli/image_io.h"
#include "host/cli/png_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A failed encode is recorded but does not stop the test; the caller then gets whatever bytes were
// written.
std::string encoded(const cli::PngPixels& pixels, const cli::PngMetadata& metadata = {}) {
  Bytes out;
  EXPECT_TRUE(cli::encode_png_to_memory(pixels, metadata, out).ok());
  return std::string(out.begin(), out.end());
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  auto put32 = [&out](uint32_t v) {
    // Big-endian, as PNG stores its integers: 9 becomes 0, 0, 0, 9.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(v >> shift));
  };
  // The length counts the data alone, while the checksum below covers type and data. Nine bytes of
  // data thus make a chunk of 4 + 4 + 9 + 4 = 21 bytes.
  put32(uint32_t(data.size()));
  const std::string body = type + data;
  out += body;
  put32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return out;
}

// `file` with `extra` put in just before IEND, or just after IHDR.
std::string with_chunk_before_end(const std::string& file, const std::string& extra) {
  // An IEND chunk has no data, so it is 12 bytes: length, type and checksum. The file must end
  // exactly with it.
  return file.substr(0, file.size() - 12) + extra + file.substr(file.size() - 12);
}
std::string with_chunk_after_header(const std::string& file, const std::string& extra) {
  // 33 is the 8-byte signature plus IHDR's 4 + 4 + 13 + 4 bytes.
  return file.substr(0, 33) + extra + file.substr(33);
}

Bytes samples(size_t count) {
  Bytes out(count);
  // The i / 11 term keeps the values from repeating every 256 bytes. Sample 11 is 407 + 1 = 408,
  // stored as 152.
  for (size_t i = 0; i < count; ++i) out[i] = uint8_t(i * 37 + i / 11);
  return out;
}

// Empty when the libpng reader declines the file or fails on it.
std::optional<cli::Picture> direct(const std::string& path) {
  const std::string bytes = cli_test::read_file(path);
  size_t at = 0;
  return cli::read_plain_png(
      [&](uint8_t* into, size_t size) {
        // Hands out at most what is left, so a read past the end comes up short, and finally gives
        // 0, instead of overrunning the string.
        const size_t given = std::min(size, bytes.size() - at);
        std::memcpy(into, bytes.data() + at, given);
        at += given;
        return given;
      },
      bytes.size(), cli::kMaxSide, cli::kMaxPixels);
}

// Whatever the file, nivrel-run's reader gives the same with and without the
// libpng path, and the libpng path takes exactly the files it is meant for.
TEST(PlainPngReader, GivesWhatLibvipsGivesAndLeavesItTheRest) {
  cli_test::use_libvips();
  VipsBlob* blob = nullptr;
  ASSERT_EQ(vips_profile_load("sRGB", &blob, nullptr), 0);
  size_t profile_size = 0;
  const auto* profile_data = static_cast<const uint8_t*>(vips_blob_get(blob, &profile_size));
  // Copied out because the blob is released on the next line.
  const Bytes profile(profile_data, profile_data + profile_size);
  vips_area_unref(VIPS_AREA(blob));

  const Bytes rgb = samples(7 * 5 * 3), rgba = samples(7 * 5 * 4);
  cli::PngMetadata rich;
  rich.icc_profile = profile;
  rich.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  rich.texts = {{"Title", "a title"}, {"Comment", std::string(2000, 'c')}, {"Author", "Ren\xc3\xa9"}};
  // The two resolutions differ, so a reader that swapped the axes would be caught.
  rich.pixels_per_metre_x = 11811;
  rich.pixels_per_metre_y = 3937;
  const std::string plain_rgb = encoded({7, 5, 3, 8, rgb.data()});
  const std::string plain_rgba = encoded({7, 5, 4, 8, rgba.data()});
  const std::string phys_no_unit = chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\0", 9));
  const std::string exif = chunk("eXIf", std::string("MM\0*\0\0\0\x08\0\0", 10));
  std::string bad_crc = plain_rgb;
  // The last 16 bytes are IEND and the checksum of the chunk before it, so this flips a data bit
  // and leaves that checksum stale.
  bad_crc[bad_crc.size() - 20] ^= 0x40;  // inside the image data

  cli_test::ScratchDir dir;
  struct Case {
    const char* name;
    std::string bytes;  // or, when empty, `fixture`
    cli_test::PngFixture fixture;
    bool direct;  // read through libpng
  };
  png_color_16 key{};
  // The key is 1, 0, 0, which neither pixel of its case matches; the file is still expected to be
  // left to libvips.
  key.red = 1;
  const Case cases[] = {
      {"RGB", plain_rgb, {}, true},
      {"RGBA with profile, XMP, texts and resolution", encoded({7, 5, 4, 8, rgba.data()}, rich), {}, true},
      {"interlaced", "", {9, 9, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, samples(9 * 9 * 4)}, true},
      {"resolution in no unit", with_chunk_after_header(plain_rgba, phys_no_unit), {}, true},
      {"text after the pixels", with_chunk_before_end(plain_rgb, chunk("tEXt", std::string("Late\0text", 9))), {},
       false},
      {"EXIF", with_chunk_after_header(plain_rgb, exif), {}, false},
      {"colour key", "", {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3, 4, 5, 6}, {}, {}, key}, false},
      {"grey", "", {3, 1, PNG_COLOR_TYPE_GRAY, 8, false, {0, 128, 255}}, false},
      {"palette", "", {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1}, {{255, 0, 0}, {0, 9, 8}}}, false},
      {"16-bit", "", {1, 1, PNG_COLOR_TYPE_RGB, 16, false, {1, 2, 3, 4, 5, 6}}, false},
      {"bad checksum", bad_crc, {}, false},
      {"cut short", plain_rgb.substr(0, plain_rgb.size() - 30), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("in.png");
    if (c.bytes.empty())
      ASSERT_TRUE(cli_test::write_png_file(path, c.fixture));
    else
      cli_test::write_file(path, c.bytes);
    EXPECT_EQ(direct(path).has_value(), c.direct);

    cli::ReadOptions through_libvips;
    through_libvips.direct_png = false;
    const cli::ReadOutcome fast = cli::read_picture(path, {});
    const cli::ReadOutcome slow = cli::read_picture(path, through_libvips);
    EXPECT_EQ(fast.error, slow.error);
    EXPECT_EQ(fast.notes, slow.notes);
    // Fatal, since both pictures are dereferenced below.
    ASSERT_EQ(fast.picture.has_value(), slow.picture.has_value());
    if (!fast.picture) continue;
    const cli::Picture& a = *fast.picture;
    const cli::Picture& b = *slow.picture;
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.bands, b.bands);
    EXPECT_EQ(a.format, b.format);
    // Compared as a plain bool so that a mismatch does not print whole pixel buffers.
    EXPECT_TRUE(a.pixels == b.pixels);
    EXPECT_EQ(a.metadata.icc, b.metadata.icc);
    EXPECT_EQ(a.metadata.exif, b.metadata.exif);
    EXPECT_EQ(a.metadata.xmp, b.metadata.xmp);
    EXPECT_EQ(a.metadata.x_pixels_per_mm, b.metadata.x_pixels_per_mm);
    EXPECT_EQ(a.metadata.y_pixels_per_mm, b.metadata.y_pixels_per_mm);
    EXPECT_EQ(a.metadata.text, b.metadata.text);
    EXPECT_EQ(a.metadata.orientation, b.metadata.orientation);
  }
}

}  // namespace
