#include "files/webp/webp_reader.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vips/vips.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <gtest/gtest.h>

#include "files/image_io.h"
#include "tests/files/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The test pictures: edges, gradients and noise, alpha down to transparent
// over coloured pixels.
Bytes pattern(int width, int height, int bands) { return cli_test::edge_pattern(width, height, bands, 5, true); }

// What libwebp's own encoder makes of the pattern, as its command-line tool does.
struct WebpFixture {
  int width = 37, height = 21;
  bool alpha = false;
  bool lossless = false;
  bool exact = false;  // lossless: keep the colours under transparent pixels
  int method = 4;      // the encoder's effort: lower for large fixtures, which it makes slowly
  int alpha_quality = 100;  // lossy: below 100 the alpha levels are quantized
};

Bytes encoded_webp(const WebpFixture& f) {
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) return {};
  config.lossless = f.lossless;
  config.exact = f.exact;
  config.quality = 80;
  config.method = f.method;
  config.alpha_quality = f.alpha_quality;
  picture.use_argb = f.lossless;
  picture.width = f.width;
  picture.height = f.height;
  const int bands = f.alpha ? 4 : 3;
  const Bytes pixels = pattern(f.width, f.height, bands);
  const int imported = f.alpha ? WebPPictureImportRGBA(&picture, pixels.data(), f.width * 4)
                               : WebPPictureImportRGB(&picture, pixels.data(), f.width * 3);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = imported && WebPEncode(&config, &picture);
  WebPPictureFree(&picture);
  Bytes out = ok ? Bytes(writer.mem, writer.mem + writer.size) : Bytes{};
  WebPMemoryWriterClear(&writer);
  return out;
}

// The file with metadata chunks added, as the muxing tool adds them.
Bytes with_chunks(const Bytes& file, const std::vector<std::pair<const char*, Bytes>>& chunks) {
  const WebPData in = {file.data(), file.size()};
  WebPMux* mux = WebPMuxCreate(&in, 1);
  if (!mux) return {};
  for (const auto& [fourcc, bytes] : chunks) {
    const WebPData data = {bytes.data(), bytes.size()};
    WebPMuxSetChunk(mux, fourcc, &data, 1);
  }
  WebPData out;
  WebPDataInit(&out);
  const bool ok = WebPMuxAssemble(mux, &out) == WEBP_MUX_OK;
  WebPMuxDelete(mux);
  Bytes assembled = ok ? Bytes(out.bytes, out.bytes + out.size) : Bytes{};
  WebPDataClear(&out);
  return assembled;
}

// Two frames of the pattern, as an animation.
Bytes animation() {
  WebPAnimEncoderOptions options;
  WebPConfig config;
  if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config)) return {};
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(16, 12, &options);
  Bytes pixels = pattern(16, 12, 4);
  for (int frame = 0; frame < 2; ++frame) {
    if (frame == 1)
      for (uint8_t& sample : pixels) sample = uint8_t(255 - sample);
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = 16, picture.height = 12;
    WebPPictureImportRGBA(&picture, pixels.data(), 16 * 4);
    WebPAnimEncoderAdd(encoder, &picture, frame * 100, &config);
    WebPPictureFree(&picture);
  }
  WebPAnimEncoderAdd(encoder, nullptr, 200, nullptr);
  WebPData out;
  WebPDataInit(&out);
  WebPAnimEncoderAssemble(encoder, &out);
  WebPAnimEncoderDelete(encoder);
  Bytes assembled(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  return assembled;
}

// The pattern saved by libvips' own WebP writer, with its metadata.
Bytes saved_by_libvips(int bands, bool lossless, const Bytes& icc, const Bytes& exif, const std::string& xmp) {
  cli_test::use_libvips();
  const Bytes pixels = pattern(45, 29, bands);
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 45, 29, bands, VIPS_FORMAT_UCHAR);
  if (!image) return {};
  if (!icc.empty()) vips_image_set_blob_copy(image, VIPS_META_ICC_NAME, icc.data(), icc.size());
  if (!exif.empty()) vips_image_set_blob_copy(image, VIPS_META_EXIF_NAME, exif.data(), exif.size());
  if (!xmp.empty()) vips_image_set_blob_copy(image, VIPS_META_XMP_NAME, xmp.data(), xmp.size());
  void* buffer = nullptr;
  size_t size = 0;
  const int status = vips_webpsave_buffer(image, &buffer, &size, "lossless", lossless, "Q", 85, nullptr);
  g_object_unref(image);
  if (status != 0) return {};
  Bytes out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  g_free(buffer);
  return out;
}

// The VP8X header's flags of an extended file (`file` must be one), set or cleared.
Bytes with_flag(Bytes file, uint8_t flag, bool set) {
  EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "VP8X");
  file[20] = set ? uint8_t(file[20] | flag) : uint8_t(file[20] & ~flag);
  return file;
}

uint32_t little_endian_32(const uint8_t* at) { return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24; }
void put_little_endian_32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

// A simple file (one image chunk) whose image data is cut to `keep` of its
// bytes, the container's sizes made to agree: only the decoding finds it short.
Bytes with_image_data_cut(const Bytes& simple, double keep) {
  const uint32_t size = little_endian_32(simple.data() + 16);
  const uint32_t kept = uint32_t(size * keep) & ~1u;
  Bytes out(simple.begin(), simple.begin() + 20 + kept);
  put_little_endian_32(out.data() + 4, uint32_t(out.size() - 8));
  put_little_endian_32(out.data() + 16, kept);
  return out;
}

using cli_test::tiff_block;

// A lossless picture of one colour codes its pixels in no bits, so a few
// dozen bytes may claim any size: a flat picture with its header's sizes
// set to these.
Bytes flat_lossless(uint32_t width, uint32_t height) {
  const Bytes flat(64 * 64 * 3, 90);
  uint8_t* made = nullptr;
  const size_t size = WebPEncodeLosslessRGB(flat.data(), 64, 64, 64 * 3, &made);
  Bytes bytes(made, made + size);
  WebPFree(made);
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "VP8L");
  // After its signature byte: 14 bits of width - 1, 14 of height - 1, then the alpha bit and the version.
  const uint32_t sizes = (width - 1) | (height - 1) << 14 | uint32_t(bytes[24] >> 4) << 28;
  for (int i = 0; i < 4; ++i) bytes[21 + size_t(i)] = uint8_t(sizes >> (8 * i));
  return bytes;
}

class WebpFiles : public ::testing::Test {
 protected:
  // The direct reader takes the file (or leaves it, as `direct` says) and
  // gives what libvips gives, read at once and read early.
  void check(const Bytes& bytes, bool direct) {
    ASSERT_FALSE(bytes.empty());
    cli_test::write_file(path_, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(cli::read_plain_webp(bytes, {}).has_value(), direct);
    cli::ReadOptions through_libvips;
    through_libvips.direct_png = false;
    const cli::ReadOutcome slow = cli::read_picture(path_, through_libvips);
    cli_test::expect_same_reading(cli::read_picture(path_, {}), slow);
    cli_test::expect_same_reading(cli_test::read_early_settled(path_, {}), slow);
  }
  cli_test::ScratchDir dir_;
  const std::string path_ = dir_.file("in.webp");
};

TEST_F(WebpFiles, GivesWhatLibvipsGivesAndLeavesItTheRest) {
  cli_test::use_libvips();
  const Bytes profile = cli_test::srgb_profile();
  ASSERT_FALSE(profile.empty());
  Bytes grey_profile = profile;
  std::memcpy(grey_profile.data() + 16, "GRAY", 4);
  const Bytes camera = tiff_block({{0x0112, 3, 6, 0}, {0x011A, 5, 300, 1}, {0x011B, 5, 300, 1}, {0x0128, 3, 2, 0}});
  Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
  prefixed.insert(prefixed.end(), camera.begin(), camera.end());
  const Bytes odd_orientation = tiff_block({{0x0112, 3, 9, 0}});
  const std::string xmp_text = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  const Bytes xmp(xmp_text.begin(), xmp_text.end());

  const Bytes lossy = encoded_webp({});
  const Bytes lossy_alpha = encoded_webp({37, 21, true});
  const Bytes lossless = encoded_webp({37, 21, false, true});
  const Bytes lossless_alpha = encoded_webp({37, 21, true, true, true});
  const struct {
    const char* name;
    Bytes file;
    bool direct;
  } cases[] = {
      {"lossy", lossy, true},
      {"lossy with alpha", lossy_alpha, true},
      {"lossless", lossless, true},
      {"lossless with alpha, colours kept under transparency", lossless_alpha, true},
      {"lossy with quantized alpha", encoded_webp({37, 21, true, false, false, 4, 40}), true},
      {"one pixel", encoded_webp({1, 1}), true},
      {"odd sizes, lossy with alpha", encoded_webp({2, 3, true}), true},
      {"profile, EXIF and XMP", with_chunks(lossy, {{"ICCP", profile}, {"EXIF", camera}, {"XMP ", xmp}}), true},
      {"EXIF after an Exif header", with_chunks(lossless_alpha, {{"EXIF", prefixed}}), true},
      // The format flags, not the bitstream, say whether libvips gives alpha.
      {"alpha flag without alpha", with_flag(with_chunks(lossy, {{"ICCP", profile}}), 0x10, true), true},
      {"alpha without the flag", with_flag(with_chunks(lossy_alpha, {{"ICCP", profile}}), 0x10, false), true},
      {"grey profile", with_chunks(lossy, {{"ICCP", grey_profile}}), false},
      {"orientation out of range", with_chunks(lossy, {{"EXIF", odd_orientation}}), false},
      {"animation", animation(), false},
      {"written by libvips, lossy", saved_by_libvips(3, false, profile, prefixed, xmp_text), true},
      {"written by libvips, lossless with alpha", saved_by_libvips(4, true, {}, {}, xmp_text), true},
      {"wider than the format allows", flat_lossless(16384, 64), false},
      {"cut short", Bytes(lossy.begin(), lossy.begin() + long(lossy.size()) / 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c.file, c.direct);
  }
}

// Damaged image data in a file this reader takes is refused here, read whole
// or early: given such a file, libvips now and then returns a picture.
TEST_F(WebpFiles, DamagedImageDataIsRefusedWithItsCause) {
  cli_test::use_libvips();
  const Bytes lossless = encoded_webp({300, 200, false, true});
  const Bytes lossy = encoded_webp({300, 200});
  Bytes flipped = lossless;
  for (size_t i = 40; i < flipped.size(); i += 7) flipped[i] ^= 0xff;
  const struct {
    const char* name;
    Bytes file;
    std::string error;
  } cases[] = {
      {"lossless, image data cut short", with_image_data_cut(lossless, 0.5), "its WebP image data is damaged or cut short"},
      {"lossy, image data cut short", with_image_data_cut(lossy, 0.5), "its WebP image data is damaged or cut short"},
      {"lossless, image data damaged", flipped, "its WebP image data is damaged or cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli_test::write_file(path_, std::string(c.file.begin(), c.file.end()));
    for (int attempt = 0; attempt < 5; ++attempt) {
      const cli::ReadOutcome whole = cli::read_picture(path_, {});
      EXPECT_EQ(whole.error, c.error);
      EXPECT_FALSE(whole.picture.has_value());
      const cli::ReadOutcome early = cli_test::read_early_settled(path_, {});
      EXPECT_EQ(early.error, c.error);
      EXPECT_FALSE(early.picture.has_value());
    }
  }
}

bool installed(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// The files the WebP encoding tool and ImageMagick write, where they are installed.
TEST_F(WebpFiles, FilesOtherToolsWriteGiveWhatLibvipsGives) {
  if (!installed("cwebp") && !installed("convert")) GTEST_SKIP() << "neither cwebp nor ImageMagick is installed";
  cli_test::use_libvips();
  cli::Picture source;
  source.width = 53, source.height = 31, source.bands = 4;
  source.pixels = pattern(source.width, source.height, 4);
  const std::string png = dir_.file("source.png");
  ASSERT_TRUE(cli_test::save_with_libvips(source, png));
  const std::string made = dir_.file("made.webp");
  const struct {
    const char* tool;
    const char* options;
  } cases[] = {
      {"cwebp", "-quiet -q 80"},           {"cwebp", "-quiet -lossless -exact"},
      {"cwebp", "-quiet -alpha_q 50 -sharp_yuv"},
      {"convert", "-quality 80"},          {"convert", "-define webp:lossless=true"},
      {"convert", "-alpha off -quality 90"},
  };
  for (const auto& c : cases) {
    if (!installed(c.tool)) continue;
    SCOPED_TRACE(std::string(c.tool) + " " + c.options);
    const std::string command = std::string(c.tool) == "cwebp"
                                    ? "cwebp " + std::string(c.options) + " '" + png + "' -o '" + made + "'"
                                    : "convert '" + png + "' " + c.options + " '" + made + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = cli_test::read_file(made);
    check(Bytes(bytes.begin(), bytes.end()), true);
  }
}

// Larger than the rows decoded before the picture is handed over: the rest
// are decoded while the caller goes on, and image data that proves short
// only there fails the read late, which a read again words as libvips does.
TEST_F(WebpFiles, AnEarlyReadHandsOverAndFailsLateOnShortImageData) {
  cli_test::use_libvips();
  for (const WebpFixture& f : {WebpFixture{2048, 1600, false, false, false, 0},
                             WebpFixture{1900, 1700, true, true, true, 0}}) {
    SCOPED_TRACE(f.lossless ? "lossless with alpha" : "lossy");
    const Bytes bytes = encoded_webp(f);
    check(bytes, true);
    bool handed_over = false, failed_late = true;
    cli_test::read_early_settled(path_, {}, &handed_over, &failed_late);
    EXPECT_TRUE(handed_over);
    EXPECT_FALSE(failed_late);
    const Bytes cut = with_image_data_cut(bytes, 0.97);
    cli_test::write_file(path_, std::string(cut.begin(), cut.end()));
    EXPECT_EQ(cli::read_picture(path_, {}).error, "its WebP image data is damaged or cut short");
    const cli::ReadOutcome again = cli_test::read_early_settled(path_, {}, &handed_over, &failed_late);
    EXPECT_TRUE(handed_over);
    EXPECT_TRUE(failed_late);
    EXPECT_EQ(again.error, "its WebP image data is damaged or cut short");
  }
}

// A flat lossless file of a few dozen bytes claims a large picture: the size
// is refused, or put to the caller's admission, before any buffer is made,
// in libvips' words.
TEST_F(WebpFiles, ASizeIsRefusedBeforeThePixels) {
  cli_test::use_libvips();
  const Bytes file = flat_lossless(12000, 9000);
  const std::string bytes(file.begin(), file.end());
  cli_test::write_file(path_, bytes);

  int asked = 0;
  cli::ReadOptions bounded;
  bounded.max_pixels = 1000;
  cli::ReadOptions admitted;
  admitted.admit = [&asked](uint64_t pixels, int) {
    ++asked;
    return "not admitted: " + std::to_string(pixels) + " pixels";
  };
  for (const cli::ReadOptions& options : {bounded, admitted}) {
    cli::ReadOptions through_libvips = options;
    through_libvips.direct_png = false;
    const cli::ReadOutcome slow = cli::read_picture(path_, through_libvips);
    EXPECT_EQ(slow.error, options.admit ? "not admitted: 108000000 pixels" : "image too large (12000 x 9000 pixels)");
    cli_test::expect_same_reading(cli::read_picture(path_, options), slow);
    cli_test::expect_same_reading(cli_test::read_early_settled(path_, options), slow);
    const std::optional<cli::ReadOutcome> direct = cli::read_plain_webp(file, options);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->error, slow.error);
  }
  EXPECT_EQ(asked, 4);
}

}  // namespace
