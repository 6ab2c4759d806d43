#include "files/png/png_reader.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <vips/vips.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "tests/files/fixtures.h"
#include "files/image_io.h"
#include "files/png/png_encoder.h"
#include "files/png/png_unfilter.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string encoded(const cli::PngPixels& pixels, const cli::PngMetadata& metadata = {}) {
  Bytes out;
  EXPECT_TRUE(cli::encode_png_to_memory(pixels, metadata, out).ok());
  return std::string(out.begin(), out.end());
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  auto put32 = [&out](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(v >> shift));
  };
  put32(uint32_t(data.size()));
  const std::string body = type + data;
  out += body;
  put32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return out;
}

// `file` with `extra` put in just before IEND, or just after IHDR.
std::string with_chunk_before_end(const std::string& file, const std::string& extra) {
  return file.substr(0, file.size() - 12) + extra + file.substr(file.size() - 12);
}
std::string with_chunk_after_header(const std::string& file, const std::string& extra) {
  return file.substr(0, 33) + extra + file.substr(33);
}

// `file` with the zlib checksum at the end of its image data one off, and,
// with `own_chunk`, that checksum in a chunk of its own.
std::string with_wrong_adler(const std::string& file, bool own_chunk = false) {
  const size_t type_at = file.rfind("IDAT");
  const size_t length = size_t(uint8_t(file[type_at - 4])) << 24 | size_t(uint8_t(file[type_at - 3])) << 16 |
                        size_t(uint8_t(file[type_at - 2])) << 8 | uint8_t(file[type_at - 1]);
  std::string data = file.substr(type_at + 4, length);
  data.back() ^= 1;
  const std::string chunks = own_chunk ? chunk("IDAT", data.substr(0, data.size() - 4)) + chunk("IDAT", data.substr(data.size() - 4))
                                       : chunk("IDAT", data);
  return file.substr(0, type_at - 4) + chunks + file.substr(type_at + 4 + length + 4);
}

std::string png_file(const cli_test::PngFixture& fixture) {
  cli_test::ScratchDir scratch;
  const std::string path = scratch.file("fixture.png");
  EXPECT_TRUE(cli_test::write_png_file(path, fixture));
  return cli_test::read_file(path);
}

Bytes samples(size_t count) {
  Bytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = uint8_t(i * 37 + i / 11);
  return out;
}

bool read_directly(const std::string& path, bool high_precision) {
  const std::string bytes = cli_test::read_file(path);
  std::vector<uint8_t> file(bytes.begin(), bytes.end());
  cli::ReadOptions options;
  options.high_precision = high_precision;
  return cli::read_plain_png(file, options).has_value();
}

// Sixteen-bit samples, big-endian as the file stores them, `count` of them
// from `first` on in steps of `step` (wrapping).
Bytes wide_samples(size_t count, uint32_t first = 0, uint32_t step = 1) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t v = uint16_t(first + i * step);
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  return out;
}

// Whatever the file, nivrel-run's reader gives what libvips gives, and takes
// exactly the files it is meant for, each the way it is meant to: streamed
// early, inflated whole, or through libpng's expansions.
TEST(PlainPngReader, GivesWhatLibvipsGivesAndLeavesItTheRest) {
  cli_test::use_libvips();
  const Bytes profile = cli_test::srgb_profile();
  ASSERT_FALSE(profile.empty());

  const Bytes rgb = samples(7 * 5 * 3), rgba = samples(7 * 5 * 4);
  cli::PngMetadata rich;
  rich.icc_profile = profile;
  rich.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  rich.texts = {{"Title", "a title"}, {"Comment", std::string(2000, 'c')}, {"Author", "Ren\xc3\xa9"}};
  rich.pixels_per_metre_x = 11811;
  rich.pixels_per_metre_y = 3937;
  const std::string plain_rgb = encoded({7, 5, 3, 8, rgb.data()});
  const std::string plain_rgba = encoded({7, 5, 4, 8, rgba.data()});
  const std::string phys_no_unit = chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\0", 9));
  const std::string exif = chunk("eXIf", std::string("MM\0*\0\0\0\x08\0\0", 10));
  const std::string late_text = chunk("tEXt", std::string("Late\0text", 9));
  // Orientation 6 and 300 dpi in a little-endian IFD0; an orientation of 9.
  const std::string camera_exif = chunk(
      "eXIf", std::string("II*\0\x08\0\0\0\x03\0"
                          "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0"
                          "\x1a\x01\x05\0\x01\0\0\0\x32\0\0\0"
                          "\x1b\x01\x05\0\x01\0\0\0\x3a\0\0\0"
                          "\0\0\0\0"
                          "\x2c\x01\0\0\x01\0\0\0\x2c\x01\0\0\x01\0\0\0", 66));
  const std::string odd_exif = chunk("eXIf", std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x09\0\0\0\0\0\0\0", 26));
  std::string bad_crc = plain_rgb;
  bad_crc[bad_crc.size() - 20] ^= 0x40;  // inside the image data
  std::string bad_late_crc = with_chunk_before_end(plain_rgb, late_text);
  bad_late_crc[bad_late_crc.size() - 14] ^= 0x01;  // the text's checksum
  // The image data cut into chunks of 7 bytes, and split by a text chunk.
  std::string split_data = plain_rgba.substr(0, 33), split_by_text = split_data;
  {
    const std::string stream = plain_rgba.substr(33 + 8, plain_rgba.size() - 33 - 8 - 4 - 12);
    for (size_t at = 0; at < stream.size(); at += 7) {
      split_data += chunk("IDAT", stream.substr(at, 7));
      split_by_text += chunk("IDAT", stream.substr(at, 7)) + (at == 0 ? late_text : "");
    }
    split_data += plain_rgba.substr(plain_rgba.size() - 12);
    split_by_text += plain_rgba.substr(plain_rgba.size() - 12);
  }
  // The stream's checksum cut short, and a stream with bytes after its checksum.
  std::string short_checksum = plain_rgb, long_stream = plain_rgb;
  {
    const size_t data_at = 33, length = plain_rgb.size() - 33 - 12 - 12;
    const std::string stream = plain_rgb.substr(data_at + 8, length);
    const std::string end = plain_rgb.substr(plain_rgb.size() - 12);
    short_checksum = plain_rgb.substr(0, data_at) + chunk("IDAT", stream.substr(0, stream.size() - 2)) + end;
    long_stream = plain_rgb.substr(0, data_at) + chunk("IDAT", stream + std::string(1, '\0')) + end;
  }
  std::string critical_after_data = with_chunk_before_end(plain_rgb, chunk("PLTE", std::string(3, '\0')));
  // Image data whose chunks are sound but whose rows are not, found only
  // while the rows are inflated: fewer rows than the header claims, a filter
  // type past 4 in the last row, a zlib checksum that does not match (which
  // libpng lets pass).
  std::string few_rows, bad_filter, bad_checksum;
  {
    const std::string header = plain_rgb.substr(0, 8) + chunk("IHDR", plain_rgb.substr(16, 13));
    const std::string end = plain_rgb.substr(plain_rgb.size() - 12);
    std::string rows;
    for (int y = 0; y < 5; ++y) rows += char(y % 5) + std::string(reinterpret_cast<const char*>(rgb.data()) + y * 21, 21);
    few_rows = header + chunk("IDAT", cli_test::zlib_packed(rows.substr(0, 3 * 22))) + end;
    std::string late_bad = rows;
    late_bad[4 * 22] = 5;
    bad_filter = header + chunk("IDAT", cli_test::zlib_packed(late_bad)) + end;
    std::string stream = cli_test::zlib_packed(rows);
    stream.back() ^= 1;
    bad_checksum = header + chunk("IDAT", stream) + end;
  }
  std::mt19937 random(7);
  Bytes noise(61 * 23 * 4);
  for (uint8_t& b : noise) b = uint8_t(random());
  // A flat picture, whose image data is far smaller than its rows.
  const Bytes flat(300 * 200 * 4, 200);
  const std::string flat_bad_checksum = with_wrong_adler(encoded({300, 200, 4, 8, flat.data()}));

  // Grey, palette and colour-keyed files through libpng's expansions, as libvips has them.
  png_color_16 key{};
  key.red = 1;
  png_color_16 grey_key{};
  grey_key.gray = 128;
  png_color_16 wide_grey_key{};
  wide_grey_key.gray = 0x0102;
  const std::vector<png_color> palette = {{255, 0, 0}, {0, 9, 8}, {1, 2, 3}, {250, 251, 252}};
  const cli_test::PngFixture grey = {9, 3, PNG_COLOR_TYPE_GRAY, 8, false, samples(9 * 3)};
  std::string grey_file;
  {
    cli_test::ScratchDir scratch;
    const std::string path = scratch.file("grey.png");
    EXPECT_TRUE(cli_test::write_png_file(path, grey));
    grey_file = cli_test::read_file(path);
  }
  const std::string packed_profile = cli_test::zlib_packed(std::string(profile.begin(), profile.end()));
  const std::string grey_profile_file =
      with_chunk_after_header(grey_file, chunk("iCCP", std::string("p\0\0", 3) + packed_profile));
  const std::string grey_cut = grey_file.substr(0, grey_file.size() - 20);
  std::string palette_bad_crc;
  {
    cli_test::ScratchDir scratch;
    const std::string path = scratch.file("palette.png");
    EXPECT_TRUE(cli_test::write_png_file(path, {4, 4, PNG_COLOR_TYPE_PALETTE, 8, false, Bytes(16, 1), palette}));
    palette_bad_crc = cli_test::read_file(path);
    palette_bad_crc[palette_bad_crc.size() - 20] ^= 0x40;
  }

  cli_test::ScratchDir dir;
  // How the reader takes a file: left to libvips; through libpng; inflated
  // whole; streamed into the canvas while the caller goes on; or streamed,
  // its rows then failing and the file read again by libvips.
  enum class Way { Libvips, Libpng, Whole, Streamed, FailsLate };
  struct Case {
    const char* name;
    std::string bytes;  // or, when empty, `fixture`
    cli_test::PngFixture fixture;
    Way way;
    bool checksum_wrong = false;  // read past, as libvips does, but named
  };
  const Case cases[] = {
      {"RGB", plain_rgb, {}, Way::Streamed},
      {"RGBA with profile, XMP, texts and resolution", encoded({7, 5, 4, 8, rgba.data()}, rich), {}, Way::Streamed},
      {"interlaced", "", {9, 9, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, samples(9 * 9 * 4)}, Way::Libpng},
      {"resolution in no unit", with_chunk_after_header(plain_rgba, phys_no_unit), {}, Way::Streamed},
      {"text after the pixels", with_chunk_before_end(plain_rgb, late_text), {}, Way::Streamed},
      {"EXIF after the pixels", with_chunk_before_end(plain_rgb, exif), {}, Way::Streamed},
      {"image data in many chunks", split_data, {}, Way::Streamed},
      {"noise, every filter", "", {61, 23, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, noise}, Way::Streamed},
      {"flat", encoded({300, 200, 4, 8, flat.data()}), {}, Way::Whole},
      {"flat, a zlib checksum that does not match", flat_bad_checksum, {}, Way::Whole, true},
      {"16-bit RGB, every sample value", "", {256, 256, PNG_COLOR_TYPE_RGB, 16, false, wide_samples(256 * 256 * 3, 0, 1)}, Way::Whole},
      {"16-bit RGBA", "", {37, 11, PNG_COLOR_TYPE_RGB_ALPHA, 16, false, wide_samples(37 * 11 * 4, 12345, 4099)}, Way::Streamed},
      {"16-bit interlaced", "", {5, 5, PNG_COLOR_TYPE_RGB, 16, true, wide_samples(5 * 5 * 3, 7, 9001)}, Way::Libvips},
      {"EXIF", with_chunk_after_header(plain_rgb, exif), {}, Way::Streamed},
      {"camera EXIF over pHYs", with_chunk_after_header(with_chunk_after_header(plain_rgb, phys_no_unit), camera_exif), {}, Way::Streamed},
      {"EXIF this reader leaves to libvips", with_chunk_after_header(plain_rgb, odd_exif), {}, Way::Libvips},
      {"bad checksum after the pixels", bad_late_crc, {}, Way::Libvips},
      {"image data split by another chunk", split_by_text, {}, Way::Libvips},
      {"critical chunk after the pixels", critical_after_data, {}, Way::Libvips},
      {"bad checksum", bad_crc, {}, Way::Libvips},
      {"cut short", plain_rgb.substr(0, plain_rgb.size() - 30), {}, Way::Libvips},
      {"fewer rows than the header claims", few_rows, {}, Way::FailsLate},
      {"a bad filter type in the last row", bad_filter, {}, Way::FailsLate},
      // Read past, as libvips does, but named.
      {"a zlib checksum that does not match", bad_checksum, {}, Way::Streamed, true},
      {"a zlib checksum cut short", short_checksum, {}, Way::FailsLate},
      {"a byte after the zlib checksum", long_stream, {}, Way::FailsLate},
      {"colour key", "", {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3, 4, 5, 6}, {}, {}, key}, Way::Libpng},
      {"16-bit colour key", "", {2, 1, PNG_COLOR_TYPE_RGB, 16, false, wide_samples(6, 1, 300), {}, {}, key}, Way::Libpng},
      {"grey", "", grey, Way::Libpng},
      {"grey, 1 bit", "", {11, 3, PNG_COLOR_TYPE_GRAY, 1, false, samples(2 * 3)}, Way::Libpng},
      {"grey, 2 bits, interlaced", "", {9, 9, PNG_COLOR_TYPE_GRAY, 2, true, samples(3 * 9)}, Way::Libpng},
      {"grey, 4 bits", "", {5, 2, PNG_COLOR_TYPE_GRAY, 4, false, samples(3 * 2)}, Way::Libpng},
      {"grey with a colour key", "", {3, 1, PNG_COLOR_TYPE_GRAY, 8, false, {0, 128, 255}, {}, {}, grey_key}, Way::Libpng},
      {"grey and alpha", "", {7, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, samples(7 * 4 * 2)}, Way::Libpng},
      {"16-bit grey, every sample value", "", {256, 256, PNG_COLOR_TYPE_GRAY, 16, false, wide_samples(256 * 256)}, Way::Libpng},
      {"16-bit grey with a colour key", "", {3, 1, PNG_COLOR_TYPE_GRAY, 16, false, wide_samples(3, 0x0101, 1), {}, {}, wide_grey_key}, Way::Libpng},
      {"16-bit grey and alpha", "", {5, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, wide_samples(5 * 3 * 2, 999, 7777)}, Way::Libpng},
      {"grey with a colour profile", grey_profile_file, {}, Way::Libvips},
      {"grey cut short", grey_cut, {}, Way::Libvips},
      {"palette", "", {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1}, {{255, 0, 0}, {0, 9, 8}}}, Way::Libpng},
      {"palette, 2 bits, with alpha", "", {7, 3, PNG_COLOR_TYPE_PALETTE, 2, false, samples(2 * 3), palette, {0, 128, 255}}, Way::Libpng},
      {"palette, 4 bits, interlaced", "", {9, 9, PNG_COLOR_TYPE_PALETTE, 4, true, Bytes(5 * 9, 0x12), palette}, Way::Libpng},
      {"palette, 1 bit", "", {17, 2, PNG_COLOR_TYPE_PALETTE, 1, false, samples(3 * 2), {{9, 8, 7}, {200, 100, 50}}}, Way::Libpng},
      {"palette, bad checksum", palette_bad_crc, {}, Way::Libvips},
      // libpng stops at the last row, or warns once it has read them all (the checksum in a chunk of its own).
      {"palette, a zlib checksum that does not match",
       with_wrong_adler(png_file({7, 3, PNG_COLOR_TYPE_PALETTE, 2, false, samples(2 * 3), palette, {0, 128, 255}})), {},
       Way::Libpng, true},
      {"grey, a zlib checksum that does not match", with_wrong_adler(grey_file), {}, Way::Libpng, true},
      {"grey, interlaced, a zlib checksum that does not match in a chunk of its own",
       with_wrong_adler(png_file({9, 9, PNG_COLOR_TYPE_GRAY, 8, true, samples(9 * 9)}), true), {}, Way::Libpng, true},
      {"16-bit grey and alpha, a zlib checksum that does not match",
       with_wrong_adler(png_file({5, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, wide_samples(5 * 3 * 2, 999, 7777)})), {},
       Way::Libpng, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("in.png");
    if (c.bytes.empty())
      ASSERT_TRUE(cli_test::write_png_file(path, c.fixture));
    else
      cli_test::write_file(path, c.bytes);
    for (const bool high_precision : {false, true}) {
      SCOPED_TRACE(high_precision ? "high precision" : "8 bits");
      EXPECT_EQ(read_directly(path, high_precision), c.way == Way::Libpng || c.way == Way::Whole || c.way == Way::Streamed);

      cli::ReadOptions direct, through_libvips;
      direct.high_precision = through_libvips.high_precision = high_precision;
      through_libvips.direct_png = false;
      const cli::ReadOutcome fast = cli::read_picture(path, direct);
      cli::ReadOutcome slow = cli::read_picture(path, through_libvips);
      if (c.checksum_wrong)
        slow.notes.push_back("its image data fails its checksum: the file is damaged; its pixels are kept as read");
      cli_test::expect_same_reading(fast, slow);
      // Read early, the rows decoded while the caller goes on.
      bool handed_over = false, failed_late = false;
      cli_test::expect_same_reading(cli_test::read_early_settled(path, direct, &handed_over, &failed_late), slow);
      EXPECT_EQ(handed_over, c.way == Way::Streamed || c.way == Way::FailsLate);
      EXPECT_EQ(failed_late, c.way == Way::FailsLate);
    }
  }
}

// The SIMD code undoes every filter exactly as the plain code does, for
// every pixel size, in rows long and short, with the rows packed in place.
// Tens of megabytes of image data: the early read gives the pages it has
// inflated back as it goes, and the rows it makes are still the whole read's.
TEST(PlainPngReader, AnEarlyReadOfLargeImageDataGivesTheRowsAWholeReadGives) {
  cli_test::ScratchDir dir;
  const std::string path = dir.file("noise.png");
  const int width = 3000, height = 2000;
  std::mt19937 random(11);
  Bytes rows(size_t(width) * height * 3);
  for (uint8_t& b : rows) b = uint8_t(random());
  ASSERT_TRUE(cli_test::write_png_file(path, {width, height, PNG_COLOR_TYPE_RGB, 8, false, rows}));
  cli::ReadOptions direct;
  direct.direct_png = true;
  bool handed_over = false, failed_late = true;
  const cli::ReadOutcome early = cli_test::read_early_settled(path, direct, &handed_over, &failed_late);
  EXPECT_TRUE(handed_over);
  EXPECT_FALSE(failed_late);
  const cli::ReadOutcome whole = cli::read_picture(path, direct);
  ASSERT_TRUE(whole.picture);
  EXPECT_EQ(Bytes(whole.picture->pixels.begin(), whole.picture->pixels.end()), rows);
  cli_test::expect_same_reading(early, whole);
}

TEST(PngUnfilter, FastCodeAgreesWithPlainCode) {
  std::mt19937 random(11);
  for (const size_t pixel_bytes : {3, 4, 6, 8}) {
    for (const size_t width : {1, 2, 5, 33}) {
      SCOPED_TRACE(std::to_string(pixel_bytes) + " bytes a pixel, " + std::to_string(width) + " wide");
      const size_t row_bytes = width * pixel_bytes, height = 12;
      Bytes filtered((row_bytes + 1) * height + cli::kUnfilterSlack);
      for (uint8_t& b : filtered) b = uint8_t(random());
      // Rows of small values and of 255s make ties and wrap-arounds common.
      for (size_t y = 0; y < height; ++y) {
        uint8_t* row = filtered.data() + y * (row_bytes + 1);
        row[0] = uint8_t(y % 5);
        if (y % 3 == 1)
          for (size_t i = 1; i <= row_bytes; ++i) row[i] = uint8_t(row[i] % 3);
        if (y % 4 == 3) std::fill(row + 1, row + 1 + row_bytes, 255);
      }
      Bytes fast = filtered, plain = filtered;
      ASSERT_TRUE(cli::unfilter_rows(fast.data(), row_bytes, height, pixel_bytes, cli::UnfilterCode::Fastest));
      ASSERT_TRUE(cli::unfilter_rows(plain.data(), row_bytes, height, pixel_bytes, cli::UnfilterCode::Plain));
      EXPECT_TRUE(std::equal(fast.begin(), fast.begin() + row_bytes * height, plain.begin()));
    }
  }
  Bytes bad_type(2 * (3 + 1) + cli::kUnfilterSlack, 0);
  bad_type[4] = 5;
  EXPECT_FALSE(cli::unfilter_rows(bad_type.data(), 3, 2, 3));
}

}  // namespace
