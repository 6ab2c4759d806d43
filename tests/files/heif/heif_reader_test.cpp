#include "files/heif/heif_reader.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libheif/heif.h>
#include <vips/vips.h>

#include <gtest/gtest.h>

#include "files/image_io.h"
#include "tests/files/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The test pictures: edges, gradients and noise, alpha down to transparent.
Bytes pattern(int width, int height, int bands) { return cli_test::edge_pattern(width, height, bands, 7, false); }

// A file libheif's own encoder writes, AV1-coded, as the tools built on it do.
struct HeifFixture {
  int width = 38, height = 22;
  bool alpha = false;
  heif_orientation orientation = heif_orientation_normal;
  Bytes icc, exif;  // EXIF from the TIFF header on; libheif puts the offset before it
  std::string xmp;
  int pictures = 1;
};

Bytes heif_file(const HeifFixture& f) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  Bytes out;
  if (heif_context_get_encoder_for_format(context, heif_compression_AV1, &encoder).code == heif_error_Ok) {
    heif_encoder_set_lossy_quality(encoder, 70);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = f.orientation;
    const int bands = f.alpha ? 4 : 3;
    const Bytes pixels = pattern(f.width, f.height, bands);
    for (int i = 0; i < f.pictures; ++i) {
      heif_image* image = nullptr;
      heif_image_create(f.width, f.height, heif_colorspace_RGB,
                        f.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image);
      heif_image_add_plane(image, heif_channel_interleaved, f.width, f.height, 8);
      int stride = 0;
      uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
      for (int y = 0; y < f.height; ++y)
        std::memcpy(plane + size_t(y) * stride, pixels.data() + size_t(y) * f.width * bands, size_t(f.width) * bands);
      if (!f.icc.empty()) heif_image_set_raw_color_profile(image, "prof", f.icc.data(), f.icc.size());
      heif_image_handle* handle = nullptr;
      heif_context_encode_image(context, image, encoder, options, &handle);
      if (handle && !f.exif.empty()) heif_context_add_exif_metadata(context, handle, f.exif.data(), int(f.exif.size()));
      if (handle && !f.xmp.empty()) heif_context_add_XMP_metadata(context, handle, f.xmp.data(), int(f.xmp.size()));
      if (handle) heif_image_handle_release(handle);
      heif_image_release(image);
    }
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
    heif_writer writer;
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* into) {
      auto& bytes = *static_cast<Bytes*>(into);
      bytes.insert(bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
      return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    };
    heif_context_write(context, &writer, &out);
  }
  heif_context_free(context);
  return out;
}

// The pattern saved by libvips' own writer, with its metadata.
Bytes saved_by_libvips(int bands, const char* compression, int bitdepth, bool lossless, const Bytes& icc,
                       const Bytes& exif, const std::string& xmp) {
  cli_test::use_libvips();
  const Bytes pixels = pattern(45, 29, bands);
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 45, 29, bands, VIPS_FORMAT_UCHAR);
  if (!image) return {};
  if (!icc.empty()) vips_image_set_blob_copy(image, VIPS_META_ICC_NAME, icc.data(), icc.size());
  if (!exif.empty()) vips_image_set_blob_copy(image, VIPS_META_EXIF_NAME, exif.data(), exif.size());
  if (!xmp.empty()) vips_image_set_blob_copy(image, VIPS_META_XMP_NAME, xmp.data(), xmp.size());
  void* buffer = nullptr;
  size_t size = 0;
  const int status = vips_heifsave_buffer(image, &buffer, &size, "compression",
                                          vips_enum_from_nick("test", VIPS_TYPE_FOREIGN_HEIF_COMPRESSION, compression),
                                          "bitdepth", bitdepth, "lossless", lossless, "Q", 60, nullptr);
  g_object_unref(image);
  if (status != 0) return {};
  Bytes out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  g_free(buffer);
  return out;
}

using cli_test::tiff_block;

class HeifFiles : public ::testing::Test {
 protected:
  // The direct reader takes the file (or leaves it, as `direct` says) and
  // gives what libvips gives.
  void check(const Bytes& bytes, bool direct, const cli::ReadOptions& options = {}) {
    ASSERT_FALSE(bytes.empty());
    cli_test::write_file(path_, std::string(bytes.begin(), bytes.end()));
    const std::optional<cli::ReadOutcome> fast = cli::read_plain_heif(bytes, options);
    EXPECT_EQ(fast.has_value(), direct);
    cli::ReadOptions through_libvips = options;
    through_libvips.direct_png = false;
    const cli::ReadOutcome slow = cli::read_picture(path_, through_libvips);
    cli_test::expect_same_reading(cli::read_picture(path_, options), slow);
    cli_test::expect_same_reading(cli_test::read_early_settled(path_, options), slow);
  }
  cli_test::ScratchDir dir_;
  const std::string path_ = dir_.file("in.avif");
};

TEST_F(HeifFiles, GivesWhatLibvipsGivesAndLeavesItTheRest) {
  cli_test::use_libvips();
  const Bytes profile = cli_test::srgb_profile();
  ASSERT_FALSE(profile.empty());
  Bytes grey_profile = profile;
  std::memcpy(grey_profile.data() + 16, "GRAY", 4);
  const Bytes camera = tiff_block({{0x0112, 3, 6, 0}, {0x011A, 5, 300, 1}, {0x011B, 5, 300, 1}, {0x0128, 3, 2, 0}});
  Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
  prefixed.insert(prefixed.end(), camera.begin(), camera.end());
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";

  HeifFixture f;
  const Bytes plain = heif_file(f);
  struct Case {
    const char* name;
    Bytes file;
    bool direct;
  };
  std::vector<Case> cases;
  cases.push_back({"AV1", plain, true});
  f.alpha = true;
  cases.push_back({"AV1 with alpha", heif_file(f), true});
  f = {};
  f.width = 1, f.height = 1;
  cases.push_back({"one pixel", heif_file(f), true});
  f = {};
  f.icc = profile, f.exif = camera, f.xmp = xmp;
  cases.push_back({"profile, EXIF and XMP", heif_file(f), true});
  f.exif = prefixed;
  f.orientation = heif_orientation_rotate_90_cw;
  cases.push_back({"turned by its container, EXIF after an Exif header", heif_file(f), true});
  f = {};
  f.xmp = "<?xpacket begin=\"\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/><?xpacket end=\"w\"?>";
  cases.push_back({"XMP in a packet wrapper, which libvips does not name so", heif_file(f), true});
  f = {};
  f.orientation = heif_orientation_flip_vertically;
  f.alpha = true;
  cases.push_back({"mirrored, with alpha", heif_file(f), true});
  f = {};
  f.icc = grey_profile;
  cases.push_back({"grey profile", heif_file(f), false});
  f = {};
  f.pictures = 2;
  cases.push_back({"two pictures", heif_file(f), false});
  cases.push_back({"written by libvips", saved_by_libvips(3, "av1", 8, false, profile, prefixed, xmp), true});
  cases.push_back({"written by libvips, lossless with alpha", saved_by_libvips(4, "av1", 8, true, {}, {}, {}), true});
  cases.push_back({"written by libvips at 12 bits", saved_by_libvips(3, "av1", 12, false, {}, {}, {}), false});
  cases.push_back({"cut short", Bytes(plain.begin(), plain.begin() + long(plain.size()) * 3 / 4), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c.file, c.direct);
  }
}

bool installed(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// The files the AVIF encoding tool and ImageMagick write, where they are
// installed: their own encoders and container writers, their own ways with
// metadata and orientation.
TEST_F(HeifFiles, FilesOtherToolsWriteGiveWhatLibvipsGives) {
  if (!installed("avifenc") && !installed("convert")) GTEST_SKIP() << "neither avifenc nor ImageMagick is installed";
  cli_test::use_libvips();
  cli::Picture source;
  source.width = 53, source.height = 31, source.bands = 4;
  source.pixels = pattern(source.width, source.height, 4);
  const std::string png = dir_.file("source.png");
  ASSERT_TRUE(cli_test::save_with_libvips(source, png));
  const Bytes camera = tiff_block({{0x0112, 3, 6, 0}, {0x011A, 5, 300, 1}, {0x011B, 5, 300, 1}, {0x0128, 3, 2, 0}});
  const std::string exif = dir_.file("exif.bin");
  cli_test::write_file(exif, std::string(camera.begin(), camera.end()));
  const std::string made = dir_.file("made.avif");
  const struct {
    const char* tool;
    std::string options;
    bool direct;
  } cases[] = {
      {"avifenc", "", true},
      {"avifenc", "-y 444 --irot 1 --imir 0", true},
      {"avifenc", "-y 422", true},
      {"avifenc", "--exif '" + exif + "'", true},
      {"avifenc", "-d 10", false},
      {"avifenc", "-d 12 -y 444", false},
      {"convert", "-quality 60", true},
  };
  for (const auto& c : cases) {
    if (!installed(c.tool)) continue;
    SCOPED_TRACE(std::string(c.tool) + " " + c.options);
    const std::string command = std::string(c.tool) == "avifenc"
                                    ? "avifenc -s 10 " + c.options + " '" + png + "' '" + made + "' >/dev/null"
                                    : "convert '" + png + "' " + c.options + " '" + made + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = cli_test::read_file(made);
    check(Bytes(bytes.begin(), bytes.end()), c.direct);
  }
}

// libheif gives the whole picture at once: an early read hands the picture
// over before decoding it, and a file whose image data proves damaged only
// then fails the read late (nivrel-run reads it again, through libvips).
TEST_F(HeifFiles, AnEarlyReadHandsOverBeforeDecodingAndFailsLateOnDamagedImageData) {
  cli_test::use_libvips();
  const Bytes file = heif_file({});
  const std::string text(file.begin(), file.end());
  const size_t data = text.find("mdat");
  ASSERT_NE(data, std::string::npos);
  Bytes damaged = file;
  // Its coded data begins with the sequence header, here made of no kind the decoder knows.
  std::fill(damaged.begin() + long(data) + 4, damaged.begin() + long(data) + 12, uint8_t{0xff});
  check(file, true);
  bool handed_over = false, failed_late = true;
  cli_test::read_early_settled(path_, {}, &handed_over, &failed_late);
  EXPECT_TRUE(handed_over);
  EXPECT_FALSE(failed_late);
  // What libvips then makes of it differs from one read to the next in one
  // process (an error, or tiles left grey), so only the late failure is held here.
  cli_test::write_file(path_, std::string(damaged.begin(), damaged.end()));
  EXPECT_FALSE(cli::read_plain_heif(damaged, {}));
  cli_test::read_early_settled(path_, {}, &handed_over, &failed_late);
  EXPECT_TRUE(handed_over);
  EXPECT_TRUE(failed_late);
}

// The size is refused, or put to the caller's admission, before the pixels
// are decoded, in libvips' words.
TEST_F(HeifFiles, ASizeIsRefusedBeforeThePixels) {
  cli_test::use_libvips();
  const Bytes file = heif_file({});
  int asked = 0;
  cli::ReadOptions bounded;
  bounded.max_pixels = 800;
  cli::ReadOptions admitted;
  admitted.admit = [&asked](uint64_t pixels, int) {
    ++asked;
    return "not admitted: " + std::to_string(pixels) + " pixels";
  };
  for (const cli::ReadOptions& options : {bounded, admitted}) {
    check(file, true, options);
    const std::optional<cli::ReadOutcome> direct = cli::read_plain_heif(file, options);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->error, options.admit ? "not admitted: 836 pixels" : "image too large (38 x 22 pixels)");
  }
  EXPECT_GE(asked, 2);

  // A header claiming more than the bound, its coded data a few hundred bytes: refused by its size, where
  // libvips would only fail on the data.
  Bytes huge = file;
  const std::string text(file.begin(), file.end());
  const size_t spatial_extent = text.find("ispe");
  ASSERT_NE(spatial_extent, std::string::npos);
  for (const size_t at : {spatial_extent + 8, spatial_extent + 12})  // past its version and flags: width, height
    huge[at] = 0, huge[at + 1] = 0, huge[at + 2] = 0x4e, huge[at + 3] = 0x20;  // 20000, big-endian
  cli_test::write_file(path_, std::string(huge.begin(), huge.end()));
  EXPECT_EQ(cli::read_picture(path_, {}).error, "image too large (20000 x 20000 pixels)");
}

}  // namespace
