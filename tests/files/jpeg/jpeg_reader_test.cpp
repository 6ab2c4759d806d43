#include "files/jpeg/jpeg_reader.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <vips/vips.h>

#include <gtest/gtest.h>

#include "tests/files/fixtures.h"
#include "files/image_io.h"
#include "files/jpeg/jpeg_coefficients.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct JpegFixture {
  int width = 37, height = 21;
  int components = 3;
  bool progressive = false;
  bool coarse_ac = false;  // progressive, its AC coefficients never refined past half precision
  std::vector<jpeg_scan_info> script;  // progressive, in these scans
  int sampling = 2;  // horizontal and vertical factor of luma: 1 is 4:4:4, 2 is 4:2:0
  bool jfif = true;
  int density_unit = 0, x_density = 1, y_density = 1;
  Bytes exif;  // from the TIFF header on; written as APP1 after "Exif\0\0"
  std::string xmp;
  Bytes icc;
};

// Pixels with edges and gradients, so that sampling and smoothing show.
Bytes pattern(int width, int height, int components) {
  Bytes out(size_t(width) * height * components);
  std::mt19937 random(3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        out[(size_t(y) * width + x) * components + c] =
            uint8_t(((x * 9 + y * 5) * (c + 1) + ((x / 4 + y / 3) % 2) * 90 + random() % 7) & 0xff);
  return out;
}

Bytes jpeg_file(const JpegFixture& f) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = JDIMENSION(f.width);
  info.image_height = JDIMENSION(f.height);
  info.input_components = f.components;
  info.in_color_space = f.components == 3 ? JCS_RGB : f.components == 4 ? JCS_CMYK : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  if (f.components == 3) info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = f.sampling;
  info.write_JFIF_header = f.jfif ? TRUE : FALSE;
  info.density_unit = UINT8(f.density_unit);
  info.X_density = UINT16(f.x_density);
  info.Y_density = UINT16(f.y_density);
  if (f.progressive) jpeg_simple_progression(&info);
  // Coefficients left without their last bit: the decoder smooths the blocks, from the rows around each.
  std::vector<jpeg_scan_info> coarse = {{3, {0, 1, 2, 0}, 0, 0, 0, 0}};
  for (int c = 0; c < 3; ++c) coarse.push_back({1, {c, 0, 0, 0}, 1, 63, 0, 1});
  if (f.coarse_ac) {
    info.scan_info = coarse.data();
    info.num_scans = int(coarse.size());
  }
  if (!f.script.empty()) {
    info.scan_info = f.script.data();
    info.num_scans = int(f.script.size());
  }
  jpeg_start_compress(&info, TRUE);
  if (!f.exif.empty()) {
    Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), f.exif.begin(), f.exif.end());
    jpeg_write_marker(&info, JPEG_APP0 + 1, app1.data(), unsigned(app1.size()));
  }
  if (!f.xmp.empty()) {
    std::string app1 = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + f.xmp;
    jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()), unsigned(app1.size()));
  }
  if (!f.icc.empty()) jpeg_write_icc_profile(&info, f.icc.data(), unsigned(f.icc.size()));
  const Bytes pixels = pattern(f.width, f.height, f.components);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + size_t(info.next_scanline) * f.width * f.components);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

using cli_test::tiff_block;

// Whatever the file, nivrel-run's reader gives the same with and without the
// libjpeg path, and the libjpeg path takes exactly the files it is meant for.
TEST(PlainJpegReader, GivesWhatLibvipsGivesAndLeavesItTheRest) {
  cli_test::use_libvips();
  const Bytes profile = cli_test::srgb_profile();
  ASSERT_FALSE(profile.empty());

  // A camera's block: orientation, 300 dpi; others with the resolution in
  // centimetres, without a unit (so not taken) and with an orientation out of range.
  const Bytes camera = tiff_block({{0x0112, 3, 6, 0}, {0x011A, 5, 300, 1}, {0x011B, 5, 300, 1}, {0x0128, 3, 2, 0}});
  const Bytes centimetres = tiff_block({{0x011A, 5, 1181, 10}, {0x011B, 5, 591, 5}, {0x0128, 3, 3, 0}});
  const Bytes no_unit = tiff_block({{0x0112, 3, 3, 0}, {0x011A, 5, 200, 1}, {0x011B, 5, 200, 1}});
  const Bytes odd_orientation = tiff_block({{0x0112, 3, 9, 0}});
  Bytes big_endian = cli_test::exif_with_orientation(8);
  big_endian = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0};

  struct Case {
    const char* name;
    JpegFixture fixture;
    bool direct;
  };
  JpegFixture c;
  std::vector<Case> cases;
  auto add = [&cases](const char* name, JpegFixture f, bool direct) { cases.push_back({name, std::move(f), direct}); };
  add("baseline 4:2:0", c, true);
  c.progressive = true;
  add("progressive 4:2:0", c, true);
  c.sampling = 1;
  add("progressive 4:4:4", c, true);
  c = {};
  c.width = 1, c.height = 1;
  add("one pixel", c, true);
  c = {};
  c.density_unit = 1, c.x_density = 300, c.y_density = 150;
  add("JFIF in dots per inch", c, true);
  c.density_unit = 2, c.x_density = 118, c.y_density = 59;
  add("JFIF in dots per centimetre", c, true);
  c.density_unit = 0, c.x_density = 2, c.y_density = 1;
  add("JFIF aspect ratio only", c, true);
  c = {};
  c.jfif = false;
  add("no JFIF", c, true);
  c.exif = camera;
  c.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  c.icc = profile;
  add("camera EXIF, XMP and profile", c, true);
  c = {};
  c.density_unit = 1, c.x_density = 72, c.y_density = 72;
  c.exif = centimetres;
  add("EXIF resolution in centimetres over JFIF", c, true);
  c.exif = no_unit;
  add("EXIF resolution without a unit", c, true);
  c.exif = big_endian;
  add("big-endian EXIF", c, true);
  c.exif = odd_orientation;
  add("orientation out of range", c, false);
  c.exif = {'I', 'I', 42, 0, 200, 0, 0, 0};
  add("EXIF pointing past its end", c, false);
  c = {};
  c.progressive = true;
  // The first AC coefficients of Cr never scanned: the decoder smooths its blocks from the rows around each.
  c.script = {{3, {0, 1, 2, 0}, 0, 0, 0, 0}, {1, {0, 0, 0, 0}, 1, 63, 0, 0}, {1, {1, 0, 0, 0}, 1, 63, 0, 0},
              {1, {2, 0, 0, 0}, 6, 63, 0, 0}};
  add("progressive, AC coefficients never scanned", c, true);
  c = {};
  c.icc = Bytes(70000, 7);  // in two markers
  add("profile in two markers", c, false);
  c = {};
  c.components = 1;
  add("grey", c, false);
  c.components = 4;
  add("CMYK", c, false);

  cli_test::ScratchDir dir;
  const std::string path = dir.file("in.jpg");
  const auto check = [&](const Bytes& bytes, bool direct) {
    cli_test::write_file(path, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(cli::read_plain_jpeg(bytes, {}).has_value(), direct);
    cli::ReadOptions through_libvips;
    through_libvips.direct_png = false;
    const cli::ReadOutcome slow = cli::read_picture(path, through_libvips);
    const cli::ReadOutcome fast = cli::read_picture(path, {});
    cli_test::expect_same_reading(fast, slow);
    cli_test::expect_same_reading(cli_test::read_early_settled(path, {}), slow);
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    check(jpeg_file(k.fixture), k.direct);
  }
  {
    // Larger than the rows decoded before the canvas is made: handed over early in sequential order, the
    // rest decoded while the caller goes on. In progressive order the coefficients go as the rows come out.
    struct Large {
      const char* name;
      bool progressive, coarse_ac;
      int sampling;
    };
    for (const Large& l : {Large{"large", false, false, 2}, Large{"large, progressive", true, false, 2},
                           Large{"large, progressive 4:4:4, smoothed", true, true, 1}}) {
      SCOPED_TRACE(l.name);
      JpegFixture large;
      large.width = 2048, large.height = 1600;
      large.progressive = l.progressive, large.coarse_ac = l.coarse_ac, large.sampling = l.sampling;
      const Bytes bytes = jpeg_file(large);
      check(bytes, true);
      bool handed_over = false, failed_late = true;
      cli_test::read_early_settled(path, {}, &handed_over, &failed_late);
      EXPECT_EQ(handed_over, !l.progressive);
      EXPECT_FALSE(failed_late);
      // Cut short past those rows: it fails only once handed over.
      cli_test::write_file(path, std::string(bytes.begin(), bytes.begin() + bytes.size() * 97 / 100));
      cli_test::read_early_settled(path, {}, &handed_over, &failed_late);
      EXPECT_EQ(handed_over, !l.progressive);
      EXPECT_EQ(failed_late, !l.progressive);
    }
  }
  {
    // A marker in the middle of a scan's coded data, in a scan of the luma's AC coefficients and in one of a
    // chroma component's: decoded apart from the others, either fails the whole file.
    JpegFixture large;
    large.width = 2048, large.height = 1600, large.progressive = true;
    const Bytes bytes = jpeg_file(large);
    std::vector<size_t> scans;
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
      if (bytes[i] == 0xff && bytes[i + 1] == 0xda) scans.push_back(i);
    ASSERT_EQ(scans.size(), 10u);
    for (const size_t scan : {size_t{2}, size_t{9}}) {
      SCOPED_TRACE("marker in scan " + std::to_string(scan));
      Bytes damaged = bytes;
      const size_t middle = (scans[scan] + (scan + 1 < scans.size() ? scans[scan + 1] : bytes.size())) / 2;
      damaged[middle] = 0xff, damaged[middle + 1] = 0xd3;
      check(damaged, false);
    }
  }
  {
    // A component's AC coefficients before its DC coefficients, which libjpeg warns of: the file's scans
    // reordered, each with the tables written before it.
    JpegFixture f;
    f.progressive = true;
    f.script = {{1, {0, 0, 0, 0}, 0, 0, 0, 0}, {2, {1, 2, 0, 0}, 0, 0, 0, 0}, {1, {0, 0, 0, 0}, 1, 63, 0, 0},
                {1, {1, 0, 0, 0}, 1, 63, 0, 0}, {1, {2, 0, 0, 0}, 1, 63, 0, 0}};
    const Bytes bytes = jpeg_file(f);
    std::vector<std::pair<size_t, size_t>> scans;  // each scan with the tables before it
    size_t at = 2, group = 0;
    while (at + 4 <= bytes.size() && bytes[at] == 0xff && bytes[at + 1] != 0xd9) {
      const uint8_t marker = bytes[at + 1];
      if (group == 0 || marker == 0xc4) group = group ? group : at;
      at += 2 + size_t(bytes[at + 2] << 8 | bytes[at + 3]);
      if (marker == 0xda) {
        while (at + 1 < bytes.size() && !(bytes[at] == 0xff && bytes[at + 1] != 0 && (bytes[at + 1] & 0xf8) != 0xd0))
          ++at;
        scans.emplace_back(group, at);
        group = at;
      } else if (marker != 0xc4) {
        group = 0;
      }
    }
    ASSERT_EQ(scans.size(), 5u);
    auto piece = [&](size_t i) { return Bytes(bytes.begin() + long(scans[i].first), bytes.begin() + long(scans[i].second)); };
    Bytes reordered(bytes.begin(), bytes.begin() + long(scans[1].first));
    for (const size_t i : {size_t{3}, size_t{1}, size_t{2}, size_t{4}}) {
      const Bytes p = piece(i);
      reordered.insert(reordered.end(), p.begin(), p.end());
    }
    reordered.insert(reordered.end(), bytes.begin() + long(scans[4].second), bytes.end());
    ASSERT_EQ(reordered.size(), bytes.size());
    SCOPED_TRACE("AC before DC");
    check(reordered, false);
  }
  {
    // Left to libvips, which in one process does not always say the same of
    // such a file (libjpeg calls the missing end a warning).
    const Bytes whole = jpeg_file({});
    EXPECT_FALSE(cli::read_plain_jpeg(Bytes(whole.begin(), whole.begin() + whole.size() / 2), {}));
  }
  {
    // A file libvips itself wrote, with its own EXIF block.
    SCOPED_TRACE("written by libvips");
    VipsImage* image = nullptr;
    const Bytes pixels = pattern(64, 48, 3);
    image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 64, 48, 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(image, nullptr);
    const Bytes block = camera;
    Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
    exif.insert(exif.end(), block.begin(), block.end());
    vips_image_set_blob_copy(image, VIPS_META_EXIF_NAME, exif.data(), exif.size());
    void* buffer = nullptr;
    size_t size = 0;
    ASSERT_EQ(vips_jpegsave_buffer(image, &buffer, &size, "Q", 85, nullptr), 0) << vips_error_buffer();
    g_object_unref(image);
    const Bytes bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    g_free(buffer);
    check(bytes, true);
    // The same with a second EXIF block before libvips' own.
    const std::string bad = std::string("Exif\0\0XX\0*\0\0\0\x08\0\0", 14);
    Bytes twice(bytes.begin(), bytes.begin() + 2);
    for (const uint8_t b : {0xff, 0xe1, 0, int(bad.size()) + 2}) twice.push_back(b);
    twice.insert(twice.end(), bad.begin(), bad.end());
    twice.insert(twice.end(), bytes.begin() + 2, bytes.end());
    check(twice, false);
  }
}

// A file too short for the blocks its header claims is refused before any
// buffer is made: a Huffman-coded block takes two bits at least in
// sequential order (a DC code and an end of block), one in progressive order.
TEST(PlainJpegReader, RefusesAFileTooShortForItsBlocks) {
  cli_test::ScratchDir dir;
  for (const bool progressive : {false, true}) {
    JpegFixture f;
    f.progressive = progressive;
    const Bytes small = jpeg_file(f);
    // 1024 x 1024 in 4:2:0 is 24,576 blocks: 6,144 bytes in sequential order, 3,072 in progressive.
    for (const size_t size : {size_t{3071}, size_t{3072}, size_t{6143}, size_t{6144}}) {
      SCOPED_TRACE(std::to_string(size) + (progressive ? " bytes, progressive" : " bytes"));
      ASSERT_LT(small.size() + 4, size);
      Bytes claim(small.begin(), small.begin() + 2);
      const size_t comment = size - small.size() - 2;  // a COM marker's content and length
      for (const size_t b : {size_t{0xff}, size_t{0xfe}, comment >> 8, comment & 0xff}) claim.push_back(uint8_t(b));
      claim.resize(claim.size() + comment - 2, ' ');
      claim.insert(claim.end(), small.begin() + 2, small.end());
      ASSERT_EQ(claim.size(), size);
      for (size_t i = 0; i + 8 < claim.size(); ++i)
        if (claim[i] == 0xff && (claim[i + 1] == 0xc0 || claim[i + 1] == 0xc2)) {
          claim[i + 5] = 4, claim[i + 6] = 0, claim[i + 7] = 4, claim[i + 8] = 0;  // height, width
          break;
        }
      const bool too_short = size < (progressive ? 3072u : 6144u);
      const std::optional<cli::ReadOutcome> read = cli::read_plain_jpeg(claim, {});
      if (too_short) {
        ASSERT_TRUE(read);
        EXPECT_EQ(read->error, "truncated JPEG file (" + std::to_string(size) + " bytes cannot hold a 1024 x 1024 image)");
      } else {
        EXPECT_TRUE(!read || read->error.rfind("truncated JPEG file", 0) != 0);
      }
    }
  }
}

// The output pass reads each coefficient buffer going down, and the rows it
// has left behind go back to the system: a read of any of them again would
// give wrong pixels, and is told.
TEST(CoefficientRelease, TellsOfAReadOfRowsLeftBehind) {
  JpegFixture f;
  f.progressive = true;
  f.width = 64, f.height = 256;
  const Bytes bytes = jpeg_file(f);
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  {
    cli::CoefficientRelease coefficients(info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
    jpeg_start_decompress(&info);  // every scan into the buffers
    coefficients.start_output();
    Bytes row(size_t{info.output_width} * 3);
    JSAMPROW rows[1] = {row.data()};
    while (info.output_scanline < info.output_height / 2) jpeg_read_scanlines(&info, rows, 1);
    ASSERT_EQ(coefficients.buffers(), 3u);
    EXPECT_FALSE(coefficients.failed());
    const JDIMENSION last = JDIMENSION(coefficients.rows(1).size()) - 1;
    info.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&info), coefficients.id(1), last, 1, FALSE);
    EXPECT_FALSE(coefficients.failed());  // below: not left behind
    info.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&info), coefficients.id(0), 0, 1, FALSE);
    EXPECT_TRUE(coefficients.failed());
    jpeg_abort_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
}

}  // namespace
