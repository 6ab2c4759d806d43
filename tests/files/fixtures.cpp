/*
 * Makes the input images for the tests and checks what a reader makes of them. PNGs come either
 * from libpng, fed packed rows, or from bytes joined by hand: the blank-picture writer packs its
 * own zlib stream and wraps it with the chunk helper. The helpers that need libvips start it first
 * through one shared, once-only step. The early read asks for rows through a row feed, waits for
 * them, and reads the file again without the feed if they fail; another helper then compares two
 * outcomes field by field.
 */
#include "tests/files/fixtures.h"

#include "files/image_io.h"
#include "host/row_feed.h"

#include <vips/vips.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>

namespace cli_test {

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so the pattern holds
  // the real folder name only after the call succeeds.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nivrel-cli-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code given, a folder that cannot be removed does not throw out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const { return entries_of(path_); }

std::vector<std::string> ScratchDir::entries_of(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // directory_iterator promises no order, so the names are sorted to compare equal from run to
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Holds no C++ objects, so libpng's longjmp skips no destructor.
bool encode(png_structp png, png_infop info, std::FILE* file, const PngFixture& fixture) {
  // libpng reports an error by jumping back here, with setjmp then returning non-zero. It has to
  // stand before the first call that can fail.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, fixture.width, fixture.height, fixture.bit_depth, fixture.color_type,
               fixture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!fixture.palette.empty())
    png_set_PLTE(png, info, fixture.palette.data(), static_cast<int>(fixture.palette.size()));
  if (!fixture.palette_alpha.empty())
    png_set_tRNS(png, info, fixture.palette_alpha.data(), static_cast<int>(fixture.palette_alpha.size()), nullptr);
  if (fixture.color_key) png_set_tRNS(png, info, nullptr, 0, &*fixture.color_key);
  png_write_info(png, info);
  // Gives 7 for Adam7 and 1 otherwise. libpng picks each pass's pixels itself, so every pass is
  // handed all the full rows again. `rows` must therefore hold height * row_bytes bytes: 800 RGB
  // pixels at 8 bits make rows of 2400.
  const int passes = png_set_interlace_handling(png);
  const size_t row_bytes = png_get_rowbytes(png, info);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < fixture.height; ++y)
      png_write_row(png, fixture.rows.data() + static_cast<size_t>(y) * row_bytes);
  png_write_end(png, info);
  return true;
}

}  // namespace

bool write_png_file(const std::string& path, const PngFixture& fixture) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info && encode(png, info, file.get(), fixture);
  // Runs on failure as well, and accepts the null pointers left when either struct could not be
  // made.
  png_destroy_write_struct(&png, &info);
  return ok;
}

std::string png_chunk(const std::string& type, const std::string& data) {
  std::string chunk;
  auto put32 = [&chunk](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>(v >> shift);
  };
  // The length counts the data alone, while the CRC covers type and data. An empty IEND is thus 12
  // bytes with a length of 0.
  put32(static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  chunk += body;
  put32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return chunk;
}

std::string with_chunks(const std::string& png, const std::string& chunks) {
  // Signature, then the header chunk's length, type and CRC (4 bytes each), then its 13 data
  // bytes: 33 in all. A shorter `png` makes substr throw.
  const size_t after_header = 8 + 12 + 13;
  return png.substr(0, after_header) + chunks + png.substr(after_header);
}

std::string zlib_packed(const std::string& data) {
  // The worst-case size goes in, and compress2 replaces it with the size used, to which the string
  // is then cut.
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::string packed(length, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  packed.resize(length);
  return packed;
}

bool write_blank_png(const std::string& path, int width, int height) {
  // The rows are all zero bytes (filter 0, then zero samples). Deflate
  // blocks ended by a full flush stand alone, so one block of zeros is made
  // once and repeated; a zlib stream's Adler-32 of N zeros is (N mod 65521) << 16 | 1.
  const uint64_t total = uint64_t(height) * (1 + uint64_t(width) * 4);
  const size_t block = 1 << 20;
  z_stream z{};
  // Negative window bits give raw deflate data, without zlib's header and checksum. Those must
  // surround the repeated blocks as a whole, so they are added by hand below.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::string zeros(block, '\0'), packed(block, '\0');
  auto pack = [&](size_t size) {
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FULL_FLUSH);
    return packed.substr(0, packed.size() - z.avail_out);
  };
  // For 1000 x 1000, the total is 1000 * 4001 = 4001000 bytes: three whole blocks and a rest of
  // 855272. The rest is empty when the total is an exact multiple.
  const std::string whole = pack(block), rest = pack(static_cast<size_t>(total % block));
  deflateEnd(&z);
  std::string stream = "\x78\xda";
  for (uint64_t i = 0; i < total / block; ++i) stream += whole;
  stream += rest;
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  stream += std::string("\x01\x00\x00\xff\xff", 5);  // the last block, stored and empty
  const uint32_t adler = static_cast<uint32_t>(total % 65521) << 16 | 1;
  for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>(adler >> shift);

  std::string file = "\x89PNG\r\n\x1a\n", header;
  for (uint32_t v : {uint32_t(width), uint32_t(height)})
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(v >> shift);
  // Bit depth 8 and colour type 6 (RGBA), then the default compression and filter methods and no
  // interlacing. With width and height this makes the 13 header bytes.
  header += std::string("\x08\x06\x00\x00\x00", 5);
  file += png_chunk("IHDR", header) + png_chunk("IDAT", stream) + png_chunk("IEND", "");
  std::ofstream out(path, std::ios::binary);
  out << file;
  return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are flushed before the
  // function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace cli_test

namespace cli_test {

bool save_with_libvips(const cli::Picture& picture, const std::string& target) {
  use_libvips();
  // libvips does not copy the pixels, so `picture` must outlive the image, which is released
  // before returning.
  VipsImage* image = vips_image_new_from_memory(picture.pixels.data(), picture.pixels.size(), picture.width,
                                                picture.height, picture.bands, VIPS_FORMAT_UCHAR);
  if (!image) return false;
  const int status = vips_image_write_to_file(image, target.c_str(), nullptr);
  g_object_unref(image);
  return status == 0;
}

// The static's initializer runs once and its result is kept, failure included: after a failed
// start each later call throws without trying again.
void use_libvips() {
  // The tests make fixtures with libvips directly; nivrel-run's own reading
  // and writing load it through its module, into the same process.
  static const bool started = [] {
    std::string error;
    return VIPS_INIT("cli_tests") == 0 && cli::start_image_library("cli_tests", error) &&
           cli::load_image_library(error);
  }();
  if (!started) throw std::runtime_error("libvips did not start");
}

std::vector<uint8_t> exif_with_orientation(int orientation) {
  // Little-endian TIFF header, IFD0 at 8 with one SHORT entry 0x0112, no next IFD.
  return {'I', 'I', 42, 0, 8, 0, 0, 0,  1, 0,  0x12, 0x01, 3, 0, 1, 0, 0, 0,
          static_cast<uint8_t>(orientation), 0, 0, 0,  0, 0, 0, 0};
}

std::vector<uint8_t> srgb_profile() {
  use_libvips();
  VipsBlob* blob = nullptr;
  if (vips_profile_load("sRGB", &blob, nullptr) != 0) return {};
  size_t size = 0;
  const auto* data = static_cast<const uint8_t*>(vips_blob_get(blob, &size));
  // The blob owns the bytes, so they are copied before it is released.
  std::vector<uint8_t> profile(data, data + size);
  vips_area_unref(VIPS_AREA(blob));
  return profile;
}

cli::Picture noise_picture(int width, int height, uint32_t seed) {
  cli::Picture noise;
  noise.width = width;
  noise.height = height;
  noise.bands = 3;
  noise.pixels.resize(size_t(width) * height * 3);
  uint32_t state = seed;
  // Takes the top byte because the low bits of such a generator repeat after short periods. Seed 1
  // gives 65 as its first sample.
  for (uint8_t& sample : noise.pixels) sample = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 24);
  return noise;
}

std::vector<uint8_t> edge_pattern(int width, int height, int bands, uint32_t seed, bool alpha_ripple) {
  std::vector<uint8_t> out(size_t(width) * height * bands);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = out.data() + (size_t(y) * width + x) * bands;
      // Each channel climbs 7 * (c + 1) per column and 3 * (c + 1) per row, wrapping past 255.
      // Alternate cells of 5 by 4 pixels get 100 more, which makes the edges, and the noise adds 0
      // to 8.
      for (int c = 0; c < 3; ++c)
        p[c] = uint8_t(((x * 7 + y * 3) * (c + 1) + ((x / 5 + y / 4) % 2) * 100 + random() % 9) & 0xff);
      // Alpha runs from 255 at the left to 128 at the right, less 0 to 2 with the ripple. At
      // height 8, rows 6 and 7 are 0. The max avoids dividing by zero when the width is 1.
      if (bands == 4)
        p[3] = uint8_t(y * 4 >= height * 3 ? 0
                                           : 255 - (x * 255 / std::max(1, width - 1)) / 2 - (alpha_ripple ? y % 3 : 0));
    }
  return out;
}

cli::ReadOutcome read_early_settled(const std::string& path, cli::ReadOptions options, bool* handed_over,
                                    bool* failed_late) {
  options.early = cli::make_row_feed;
  cli::ReadOutcome read = cli::read_picture(path, options);
  // The sink make_row_feed made.
  std::shared_ptr<cli::RowFeed> feed = std::static_pointer_cast<cli::RowFeed>(std::move(read.rows));
  // No feed means there are no rows to wait for, so that outcome, an error included, is returned
  // as it is.
  const bool decoded = !feed || feed->wait_all();
  if (handed_over) *handed_over = feed != nullptr;
  if (failed_late) *failed_late = !decoded;
  if (decoded && feed && !feed->note().empty()) read.notes.push_back(feed->note());
  feed.reset();
  if (decoded) return read;
  // The second read replaces the first outcome entirely, notes included.
  options.early = nullptr;
  return cli::read_picture(path, options);
}

void expect_same_reading(const cli::ReadOutcome& fast, const cli::ReadOutcome& slow) {
  EXPECT_EQ(fast.error, slow.error);
  EXPECT_EQ(fast.notes, slow.notes);
  // ASSERT leaves this function on a mismatch, so both pictures can be dereferenced below once
  // `fast` is known to have one.
  ASSERT_EQ(fast.picture.has_value(), slow.picture.has_value());
  if (!fast.picture) return;
  const cli::Picture& a = *fast.picture;
  const cli::Picture& b = *slow.picture;
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.bands, b.bands);
  EXPECT_EQ(a.format, b.format);
  EXPECT_TRUE(a.pixels == b.pixels);
  EXPECT_EQ(a.metadata.icc, b.metadata.icc);
  EXPECT_EQ(a.metadata.exif, b.metadata.exif);
  EXPECT_EQ(a.metadata.xmp, b.metadata.xmp);
  EXPECT_EQ(a.metadata.x_pixels_per_mm, b.metadata.x_pixels_per_mm);
  EXPECT_EQ(a.metadata.y_pixels_per_mm, b.metadata.y_pixels_per_mm);
  EXPECT_EQ(a.metadata.text, b.metadata.text);
  EXPECT_EQ(a.metadata.orientation, b.metadata.orientation);
}

std::vector<uint8_t> tiff_block(const std::vector<TiffEntry>& entries) {
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&out](uint32_t v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); };
  auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  put16(uint32_t(entries.size()));
  // With two entries the data starts at 8 + 2 + 24 + 4 = 38, so the first rational lies at 38 and
  // the second at 46.
  uint32_t data = 8 + 2 + 12 * uint32_t(entries.size()) + 4;  // past the IFD: the rationals
  for (const TiffEntry& e : entries) {
    put16(e.tag), put16(e.type), put32(1);
    // A SHORT sits in the first two bytes of the four-byte value field, and a rational leaves its
    // offset there. Types must be 3 or 5, since another type would get an offset but no data.
    if (e.type == 3) put16(e.a), put16(0);
    else put32(data), data += 8;
  }
  put32(0);
  // Must follow the order of the loop above, which handed out the offsets.
  for (const TiffEntry& e : entries)
    if (e.type == 5) put32(e.a), put32(e.b);
  return out;
}

}  // namespace cli_test
