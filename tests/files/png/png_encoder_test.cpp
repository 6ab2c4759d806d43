/*
 * Makes pictures from fixed-seed arithmetic, encodes them in memory and checks the resulting PNG
 * from several sides. One check parses the chunks by hand and inflates the image data with zlib,
 * which exposes each row's filter byte; the other has libpng decode the file and hands back pixels
 * and metadata for comparison with the input. libvips serves as a further reader in two of the
 * tests. Because the samples come out the same on every run, whole files, chosen filters and
 * compressed sizes can be compared exactly.
 */
#include "files/png/png_encoder.h"

#include "files/picture.h"

#include <cstring>
#include <string>
#include <vector>

#include <png.h>
#include <vips/vips.h>
#include <zlib.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
using cli::DeflateSearch;
using cli::PngFilter;

// The casts come before the shifts because a uint8_t promotes to signed int, where a first byte of
// 0x80 or more shifted by 24 would not fit. The bytes 0, 0, 1, 0x2C give 300.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// What a strict reader sees in a file: its chunks in order, each one's CRC
// checked, nothing after IEND, and the IDAT data one zlib stream that
// inflates to exactly `expected_size` bytes and ends where the data ends.
struct Walk {
  // Empty when every check passed, so callers assert this first and use the other fields only
  // afterwards.
  std::string error;
  // Chunk types in file order; after a structural error, those accepted before the chunk at fault.
  std::vector<std::string> chunks;
  // The filtered rows, each led by its filter type byte, so row y starts at y * (row bytes + 1).
  Bytes inflated;
};

// Chunk structure is settled before anything is inflated, so an error in it returns with no
// inflated bytes. Errors of the zlib stream are set at the end instead, and keep the bytes made
// until then.
Walk walk(const Bytes& file) {
  Walk w;
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return {"no signature", {}, {}};
  Bytes idat;
  size_t at = 8;
  while (at < file.size()) {
    // An empty chunk already takes 12 bytes: length, type and CRC, four each. With that much left,
    // the length can be read and the subtraction in the next check cannot wrap below zero.
    if (file.size() - at < 12) return {"truncated chunk", w.chunks, {}};
    const uint32_t length = be32(&file[at]);
    // Compared with what is left rather than added to the position, so a length near 4 GiB needs
    // no sum that might overflow.
    if (length > file.size() - at - 12) return {"chunk longer than the file", w.chunks, {}};
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    // A PNG chunk's CRC covers the type and the data but not the length field, hence the start at
    // offset 4 and the four extra bytes.
    const uint32_t crc = crc32(0, &file[at + 4], length + 4);
    if (crc != be32(&file[at + 8 + length])) return {"bad CRC in " + type, w.chunks, {}};
    if (type == "IDAT") {
      // The last chunk is something else although an IDAT came earlier: the run of IDATs was
      // interrupted. The first IDAT passes because none is in the list yet.
      if (!w.chunks.empty() && w.chunks.back() != "IDAT" &&
          std::find(w.chunks.begin(), w.chunks.end(), "IDAT") != w.chunks.end())
        return {"IDAT chunks not consecutive", w.chunks, {}};
      // The end address is that of the chunk's CRC, which the length check has shown to be inside
      // the file, so indexing there is valid even for the last chunk.
      idat.insert(idat.end(), &file[at + 8], &file[at + 8 + length]);
    }
    w.chunks.push_back(type);
    at += 12 + length;
    // The position has moved past the chunk by now, so after IEND it must equal the file's size.
    // This also makes a second IEND an error.
    if (type == "IEND" && at != file.size()) return {"bytes after IEND", w.chunks, {}};
  }
  // The test for an empty list comes first because a file of nothing but the signature skips the
  // loop, and front() and back() need an element.
  if (w.chunks.empty() || w.chunks.front() != "IHDR" || w.chunks.back() != "IEND")
    return {"IHDR or IEND missing", w.chunks, {}};

  // Zeroed fields make zlib use its own allocator. Plain inflateInit expects the zlib wrapper, so
  // reaching Z_STREAM_END also means that the Adler-32 checksum after the data matched.
  z_stream z{};
  inflateInit(&z);
  w.inflated.resize(1 << 16);
  z.next_in = idat.data();
  z.avail_in = static_cast<uInt>(idat.size());
  int status = Z_OK;
  size_t produced = 0;
  // Leaves on anything but Z_OK: the stream's end, damaged data, or Z_BUF_ERROR once the input has
  // run out without an end. The last is what stops it on a truncated or empty stream.
  while (status == Z_OK) {
    // Without room for output inflate would report Z_BUF_ERROR, which reads as a failure here. The
    // buffer goes from 65,536 to 131,072 bytes and so on, and the output pointer is derived anew
    // each turn because growing may move the data.
    if (produced == w.inflated.size()) w.inflated.resize(w.inflated.size() * 2);
    z.next_out = w.inflated.data() + produced;
    z.avail_out = static_cast<uInt>(w.inflated.size() - produced);
    status = inflate(&z, Z_NO_FLUSH);
    produced = w.inflated.size() - z.avail_out;
  }
  inflateEnd(&z);
  w.inflated.resize(produced);
  // zlib leaves msg null for some failures, such as input that merely stops, and a null pointer
  // cannot be appended to a string.
  if (status != Z_STREAM_END) w.error = std::string("the image data is not one zlib stream: ") + (z.msg ? z.msg : "");
  else if (z.avail_in != 0) w.error = "data after the end of the zlib stream";
  return w;
}

// Also serves as libpng's error context: the two handlers below write into it through the pointer
// given at creation, so it has to stay in place until the read struct is destroyed.
struct LibpngRead {
  std::string error;
  std::vector<std::string> warnings;
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  Bytes rows;  // as the file stores them
  Bytes icc;
  std::string icc_name;
  Bytes exif;
  std::vector<std::pair<std::string, std::string>> texts;
  // One entry for each entry of texts, at the same index: libpng's code for the chunk type and
  // whether it was compressed.
  std::vector<int> text_compression;
  png_uint_32 ppm_x = 0, ppm_y = 0;
  // Stays -1 when the file has no pHYs chunk, since libpng then leaves its output arguments alone;
  // the units PNG defines are 0 and 1.
  int phys_unit = -1;
};

// Refers to the caller's file without copying it, so the file must outlive the read.
struct Input {
  const Bytes& file;
  size_t at = 0;
};

// libpng expects exactly the bytes it asks for. png_error does not return, so the copy is reached
// only with enough left, and the position cannot pass the end.
void read_from(png_structp png, png_bytep into, size_t size) {
  auto* in = static_cast<Input*>(png_get_io_ptr(png));
  if (in->file.size() - in->at < size) png_error(png, "read past the end");
  std::memcpy(into, &in->file[in->at], size);
  in->at += size;
}

// libpng requires that an error handler does not return. The message is stored first, then the
// jump lands at the setjmp in read_with_libpng, which must still be running at that moment.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  static_cast<LibpngRead*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

// Returns, so reading goes on; the tests that care check that the list stayed empty.
void on_warning(png_structp png, png_const_charp message) {
  static_cast<LibpngRead*>(png_get_error_ptr(png))->warnings.push_back(message);
}

// libpng's own reading, every check on, no transformation of the samples.
void read_with_libpng(png_structp png, png_infop info, png_infop end, Input& in, LibpngRead& r) {
  // Reached a second time, with a nonzero value, after on_error. Returning here leaves the structs
  // to the caller, which destroys them on success and failure alike.
  if (setjmp(png_jmpbuf(png))) return;
  png_set_read_fn(png, &in, read_from);
  png_read_info(png, info);
  r.width = png_get_image_width(png, info);
  r.height = png_get_image_height(png, info);
  r.bit_depth = png_get_bit_depth(png, info);
  r.color_type = png_get_color_type(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  // One block for all rows, without filter bytes. The row pointers below point into it, so it must
  // not be resized once they are set.
  r.rows.resize(row_bytes * r.height);
  std::vector<png_bytep> rows(r.height);
  for (png_uint_32 y = 0; y < r.height; ++y) rows[y] = &r.rows[y * row_bytes];
  png_read_image(png, rows.data());
  // Reads on to IEND and files any chunk found after the image data under `end`. The queries below
  // ask `info` only, so metadata is found only if it was written before the image data.
  png_read_end(png, end);
  png_charp name = nullptr;
  png_bytep profile = nullptr;
  png_uint_32 profile_length = 0;
  int method = 0;
  // The returned pointers belong to the info struct and die with it, which is why profile, EXIF
  // and texts are copied out here.
  if (png_get_iCCP(png, info, &name, &method, &profile, &profile_length)) {
    r.icc.assign(profile, profile + profile_length);
    r.icc_name = name;
  }
  png_bytep exif = nullptr;
  png_uint_32 exif_length = 0;
  if (png_get_eXIf_1(png, info, &exif_length, &exif)) r.exif.assign(exif, exif + exif_length);
  png_textp text = nullptr;
  int count = 0;
  png_get_text(png, info, &text, &count);
  for (int i = 0; i < count; ++i) {
    // Compression codes from 1 up mean iTXt, whose length libpng keeps in a field of its own; tEXt
    // (-1) and zTXt (0) use text_length.
    const size_t length = text[i].compression >= 1 ? text[i].itxt_length : text[i].text_length;
    r.texts.emplace_back(text[i].key, std::string(text[i].text, length));
    r.text_compression.push_back(text[i].compression);
  }
  png_get_pHYs(png, info, &r.ppm_x, &r.ppm_y, &r.phys_unit);
}

LibpngRead libpng_read(const Bytes& file) {
  LibpngRead r;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
  png_infop info = png_create_info_struct(png), end = png_create_info_struct(png);
  // Lives on this frame because libpng holds only its address until the struct is destroyed.
  Input in{file};
  read_with_libpng(png, info, end, in, r);
  png_destroy_read_struct(&png, &info, &end);
  return r;
}

// 16-bit samples go into the file big-endian.
Bytes file_order(const Bytes& samples, int bit_depth) {
  // 8-bit samples go through unchanged, as a single byte has no order.
  Bytes out(samples);
  if (bit_depth == 16)
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
      // Copying into a uint16_t takes the sample in the machine's own order, whatever that is, and
      // the shift then puts the high byte first. On a little-endian machine 0x1234 lies as 34 12
      // and comes out as 12 34.
      uint16_t v;
      std::memcpy(&v, &samples[i], 2);
      out[i] = uint8_t(v >> 8), out[i + 1] = uint8_t(v);
    }
  return out;
}

// Smooth areas, edges, noise and rows that repeat a few rows further down,
// so that every filter gets chosen and deflate finds matches across blocks.
Bytes test_samples(int width, int height, int channels, int bit_depth) {
  const size_t bytes = size_t(width) * height * channels * (bit_depth / 8);
  Bytes out(bytes);
  // A fixed start gives the same samples for the same shape in every run.
  uint32_t state = 12345;
  const size_t row = bytes / height;
  for (int y = 0; y < height; ++y)
    for (size_t i = 0; i < row; ++i) {
      state = state * 1664525u + 1013904223u;
      uint8_t v;
      // Every third row from row 9 on copies the row seven above: row 9 is row 2 again. Rows 0, 3
      // and 6 have no such row and fall to the noisy gradient in the last branch, where the shift
      // leaves 0 to 7 of noise.
      if (y % 3 == 0 && y >= 7) v = out[(y - 7) * row + i];
      else if (y % 3 == 1) v = uint8_t(i / 7 + y);
      else v = uint8_t((i * 3 + y * 5) + (state >> 29));
      out[y * row + i] = v;
    }
  return out;
}

struct Shape {
  const char* name;
  int width, height, channels, bit_depth;
};

// Every shape meets every filter and every split: 8 x 6 x 4 = 192 files, each read back by both
// readers. The trace names the combination that failed.
TEST(PngEncoder, RoundTripsEveryShapeFilterAndBlockSplit) {
  const Shape shapes[] = {
      {"1x1 RGBA", 1, 1, 4, 8},        {"width 1", 1, 300, 3, 8},         {"one row", 5000, 1, 4, 8},
      {"RGB", 257, 130, 3, 8},         {"grey 16-bit", 17, 90, 1, 16},    {"grey+alpha", 40, 33, 2, 8},
      {"RGBA 16-bit", 33, 40, 4, 16},  {"RGB 16-bit", 300, 120, 3, 16},
  };
  const PngFilter filters[] = {PngFilter::Adaptive, PngFilter::None, PngFilter::Sub,
                               PngFilter::Up,       PngFilter::Average, PngFilter::Paeth};
  struct Split {
    size_t block_bytes;
    unsigned threads;
    DeflateSearch search;
  };
  // One row a block puts a block boundary after every row.
  const Split splits[] = {{1, 4, DeflateSearch::RunLength},
                          {1, 3, DeflateSearch::Full},
                          {5000, 2, DeflateSearch::Full},
                          {0, 0, DeflateSearch::RunLength}};
  // Indexed by the number of channels, 1 to 4; entry 0 only fills the place before them.
  static const int kColourType[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                    PNG_COLOR_TYPE_RGB_ALPHA};
  for (const Shape& s : shapes) {
    const Bytes samples = test_samples(s.width, s.height, s.channels, s.bit_depth);
    const Bytes expected = file_order(samples, s.bit_depth);
    const cli::PngPixels pixels{s.width, s.height, s.channels, s.bit_depth, samples.data()};
    for (PngFilter filter : filters)
      for (const Split& split : splits) {
        SCOPED_TRACE(std::string(s.name) + ", filter " + std::to_string(int(filter)) + ", block " +
                     std::to_string(split.block_bytes) + ", search " + std::to_string(int(split.search)));
        cli::PngEncodeOptions options;
        options.filter = filter;
        options.block_bytes = split.block_bytes;
        options.threads = split.threads;
        options.search = split.search;
        Bytes file;
        ASSERT_TRUE(cli::encode_png_to_memory(pixels, {}, file, options).ok());

        const Walk w = walk(file);
        ASSERT_EQ(w.error, "");
        // One filter byte is added to each row: 257 x 130 RGB has rows of 771 bytes and so 130 x
        // 772 = 100,360 inflated bytes.
        EXPECT_EQ(w.inflated.size(), size_t(s.height) * (expected.size() / s.height + 1));

        const LibpngRead r = libpng_read(file);
        ASSERT_EQ(r.error, "");
        // front() on an empty list would be undefined, but the message is evaluated only when the
        // expectation fails, and then there is a warning.
        EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
        EXPECT_EQ(r.width, png_uint_32(s.width));
        EXPECT_EQ(r.height, png_uint_32(s.height));
        EXPECT_EQ(r.bit_depth, s.bit_depth);
        EXPECT_EQ(r.color_type, kColourType[s.channels]);
        EXPECT_TRUE(r.rows == expected);
      }
  }
}

// One encoder kept from block to block, taking them in any order and its
// rows one at a time, writes each block as a new encoder given the whole
// picture does: nothing it keeps (deflate state, rows, buffers) carries over,
// and it reads only the rows the block needs.
TEST(PngEncoder, AnEncoderKeptFromBlockToBlockWritesWhatANewOneDoes) {
  struct Case {
    Shape shape;
    DeflateSearch search;
    PngFilter filter;
  };
  const Case cases[] = {{{"RGB, run-length", 257, 130, 3, 8}, DeflateSearch::RunLength, PngFilter::Adaptive},
                        {{"RGBA 16-bit, full search", 33, 90, 4, 16}, DeflateSearch::Full, PngFilter::Paeth}};
  for (const Case& c : cases) {
    const Shape& s = c.shape;
    SCOPED_TRACE(s.name);
    const Bytes samples = test_samples(s.width, s.height, s.channels, s.bit_depth);
    const cli::PngPixels whole{s.width, s.height, s.channels, s.bit_depth, samples.data(), 0, {}};
    cli::PngEncodeOptions options;
    options.search = c.search;
    options.filter = c.filter;
    options.block_bytes = 3000;
    cli::PngBlockPlan plan;
    ASSERT_EQ(cli::plan_png_blocks(whole, options, plan), "");
    // With only a block or two there would be little state to carry over, so the test insists that
    // 3,000 bytes a block split the picture into at least four.
    ASSERT_GT(plan.blocks, 3u);
    // Tells the row callback which block is being encoded. It is captured by reference, so it has
    // to be set before each encode call.
    size_t index = 0;
    cli::PngPixels by_rows = whole;
    // Doubles as a check: a row asked for outside the range the plan gives for the current block
    // fails the test, though the row is still delivered.
    by_rows.read_row = [&](size_t y, uint8_t* out) {
      EXPECT_GE(y, plan.first_row_read(index));
      EXPECT_LT(y, plan.end_row(index));
      std::memcpy(out, samples.data() + y * plan.row_bytes, plan.row_bytes);
    };
    // Made once, outside the loop; made inside, it would be as new as the one it is compared with.
    cli::PngBlockEncoder kept(plan, options);
    // The last block, which ends the stream, first.
    for (size_t i = plan.blocks; i-- > 0;) {
      // The loop runs from the last block down to 0, decrementing within its condition so that the
      // unsigned index does not wrap.
      index = i;
      const cli::PngBlock block = kept.encode(by_rows, i);
      // The reference: a separate call for the same block, reading from the whole picture in
      // memory.
      const cli::PngBlock fresh = cli::encode_png_block(whole, plan, options, i);
      ASSERT_EQ(block.error, "");
      EXPECT_TRUE(block.deflated == fresh.deflated) << "block " << i;
      EXPECT_EQ(block.adler, fresh.adler) << "block " << i;
      EXPECT_EQ(block.crc, fresh.crc) << "block " << i;
    }
  }
}

// Reading through libvips as well: the program's own reader and another
// decoder than libpng's row API.
TEST(PngEncoder, LibvipsReadsTheSamePixels) {
  // Each test that calls libvips starts it itself so that it can run alone; starting it again in
  // the same process does no harm.
  ASSERT_EQ(VIPS_INIT("png_encoder_test"), 0);
  const Shape shapes[] = {{"RGBA", 301, 77, 4, 8}, {"RGB 16-bit", 50, 60, 3, 16}, {"width 1", 1, 9, 4, 8}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const Bytes samples = test_samples(s.width, s.height, s.channels, s.bit_depth);
    cli::PngEncodeOptions options;
    options.block_bytes = 1;
    Bytes file;
    ASSERT_TRUE(cli::encode_png_to_memory({s.width, s.height, s.channels, s.bit_depth, samples.data()}, {}, file,
                                          options)
                    .ok());
    // libvips reads from this memory without copying it, and decodes only when pixels are asked
    // for, so `file` must stay unchanged until the image is released.
    VipsImage* image = vips_image_new_from_buffer(file.data(), file.size(), "", nullptr);
    ASSERT_NE(image, nullptr) << vips_error_buffer();
    size_t size = 0;
    void* memory = vips_image_write_to_memory(image, &size);
    // Released before the check on `memory`, which leaves the test on failure and would otherwise
    // leak the image.
    g_object_unref(image);
    ASSERT_NE(memory, nullptr) << vips_error_buffer();
    const Bytes decoded(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + size);
    g_free(memory);
    // Compared with the samples as made, not with file_order: libvips hands 16-bit samples back in
    // the machine's order.
    EXPECT_TRUE(decoded == samples);
  }
}
// Artwork above, a photograph-like gradient below: the artwork's blocks are
// written unfiltered (every row's filter byte 0), which deflate's search
// packs smaller than any filter, the gradient's blocks filtered. The joined stream reads back, and
// its bytes are the same at every thread count.
TEST(PngEncoder, EachBlockTakesTheSmallerWayAndTheBytesDoNotDependOnTheThreads) {
  const int width = 512, height = 1016, half = height / 2;  // 127 rows a block
  Bytes samples(size_t(width) * height * 4);
  uint32_t seed = 12345;
  // The low bits of this generator repeat after short cycles, so the callers shift and use only
  // the top ones.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  Bytes tile(64 * 4);  // a tile of random colours, repeated along each row at a shift of its own
  for (uint8_t& b : tile) b = uint8_t(next() >> 24);
  for (int y = 0; y < height; ++y) {
    // 0 to 63, a shift in whole pixels. It is multiplied by 4 below, so each byte of the tile
    // stays in its own channel.
    const size_t shift = next() >> 26;
    for (int x = 0; x < width * 4; ++x)
      samples[size_t(y) * width * 4 + x] =
          y < half ? tile[(x + shift * 4) % tile.size()] : uint8_t(x / 4 + y + (x % 4) * 50 + (next() >> 30));
  }
  const cli::PngPixels pixels{width, height, 4, 8, samples.data()};
  cli::PngBlockPlan plan;
  ASSERT_EQ(cli::plan_png_blocks(pixels, {}, plan), "");
  ASSERT_GE(plan.blocks, 4u);
  // The counts below need each block to be wholly artwork or wholly gradient. 508 rows divide into
  // four blocks of 127, which puts a boundary exactly at the middle.
  ASSERT_EQ(size_t(half) % plan.rows_per_block, 0u) << "a block holds both halves";

  Bytes first;
  for (unsigned threads : {1u, 2u, 5u, 8u, 0u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    cli::PngEncodeOptions options;
    options.threads = threads;
    Bytes file;
    ASSERT_TRUE(cli::encode_png_to_memory(pixels, {}, file, options).ok());
    // The file made with one thread becomes the reference for the other counts.
    if (first.empty()) first = file;
    EXPECT_TRUE(file == first) << file.size() << " bytes, not " << first.size();
  }
  const Walk w = walk(first);
  ASSERT_EQ(w.error, "");
  const size_t stride = size_t(width) * 4 + 1;
  ASSERT_EQ(w.inflated.size(), stride * height);
  size_t plain_above = 0, plain_below = 0;
  // The conditional picks the counter, and the comparison adds 1 when the row's filter byte is 0,
  // that is None.
  for (int y = 0; y < height; ++y) (y < half ? plain_above : plain_below) += w.inflated[y * stride] == 0;
  EXPECT_EQ(plain_above, size_t(half));
  // The gradient may still use None on some rows, but on fewer than 127 of its 508.
  EXPECT_LT(plain_below, size_t(half) / 4);
  const LibpngRead r = libpng_read(first);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.rows == samples);

  // Unfiltered only where both ways were tried: never from level 3 down.
  cli::PngEncodeOptions quick;
  quick.level = 3;
  Bytes file;
  ASSERT_TRUE(cli::encode_png_to_memory(pixels, {}, file, quick).ok());
  const Walk q = walk(file);
  ASSERT_EQ(q.error, "");
  size_t plain = 0;
  for (int y = 0; y < half; ++y) plain += q.inflated[y * stride] == 0;
  // The same artwork rows that were all unfiltered above: now fewer than a quarter may be.
  EXPECT_LT(plain, size_t(half) / 4);
}


// Rows equal to the one above, rows of one colour and rows of zeros take
// the filter the sums of every filter would pick (Up, Sub, None) without
// those sums being made, and read back as they went in.
TEST(PngEncoder, FlatRowsTakeTheFilterTheSumsWouldPick) {
  const int width = 300, channels = 4;
  const size_t row = size_t(width) * channels;
  struct Kind {
    const char* name;
    // PNG numbers them 0 None, 1 Sub, 2 Up, 3 Average and 4 Paeth.
    int filter;  // the row's filter type in the file, -1: any
  };
  // The names drive the samples made below as well as the messages. A row of one colour leaves
  // only its first pixel under Sub, four nonzero bytes of 1,200, while Up leaves nothing of a
  // repeated row.
  const Kind kinds[] = {{"zeros, first", 0},    {"zeros again", 0},   {"one colour", 1}, {"that again", 2},
                        {"detail", -1},         {"detail again", 2},  {"zeros", 0},      {"one colour", 1},
                        {"one colour, other", 1}, {"detail", -1}};
  const int height = int(sizeof kinds / sizeof kinds[0]);
  Bytes samples(row * height);
  uint32_t seed = 99;
  for (int y = 0; y < height; ++y) {
    uint8_t* at = &samples[y * row];
    const std::string name = kinds[y].name;
    // Tested before "again", so "zeros again" ends here too; the samples start as zeros and the
    // row above it is zeros as well.
    if (name.rfind("zeros", 0) == 0) continue;
    if (name.find("again") != std::string::npos) {
      // Needs a row above, which holds because the first kind is not a repeat.
      std::memcpy(at, at - row, row);
    } else if (name == "detail") {
      for (size_t i = 0; i < row; ++i) at[i] = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    } else {
      // The period of four bytes is one pixel, so every pixel is 40, 41, 42, 43, or in the other
      // colour 200, 199, 198, 197.
      for (size_t i = 0; i < row; ++i) at[i] = uint8_t(name == "one colour" ? 40 + i % 4 : 200 - i % 4);
    }
  }
  const cli::PngPixels pixels{width, height, channels, 8, samples.data()};
  cli::PngEncodeOptions options;
  options.level = 3;  // rows filtered one by one, never the block unfiltered
  Bytes file;
  ASSERT_TRUE(cli::encode_png_to_memory(pixels, {}, file, options).ok());
  const Walk w = walk(file);
  ASSERT_EQ(w.error, "");
  ASSERT_EQ(w.inflated.size(), (row + 1) * height);
  for (int y = 0; y < height; ++y) {
    if (kinds[y].filter >= 0) {
      EXPECT_EQ(w.inflated[y * (row + 1)], kinds[y].filter) << "row " << y << ", " << kinds[y].name;
    }
  }
  const LibpngRead r = libpng_read(file);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.rows == samples);
}

// A small picture is deflated both ways in full, never judged from a
// sample alone: an icon whose middle rows are noise, which no way packs,
// and the rest a tile repeated, which only the unfiltered way packs well;
// a logo on a flat ground, most of its rows flat. The image data is no
// larger than zlib's level 6 makes of the rows unfiltered, as a saver with
// fixed settings writes them.
TEST(PngEncoder, ASmallPictureIsNoLargerThanAFixedSettingsSaverWritesIt) {
  struct Case {
    const char* name;
    int size;
    // x counts bytes along the row, not pixels, which is why the logo's limits are written times
    // 4.
    bool (*noise)(int y, size_t x);     // noise here
    bool (*ground)(int y, size_t x);    // zeros here, else the tile
  };
  // The icon has noise in rows 18 to 29 and the tile elsewhere. The logo shows its tile only in
  // rows 240 to 379 and pixels 100 to 279, with zeros around it.
  const Case cases[] = {
      {"icon", 48, [](int y, size_t) { return y >= 18 && y < 30; }, [](int, size_t) { return false; }},
      {"logo", 380, [](int, size_t) { return false; },
       [](int y, size_t x) { return y < 240 || x < 100 * 4 || x >= 280 * 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t row = size_t(c.size) * 4;
    // Seven pixels long and moved on by one pixel each row: the first pixel of row 1 is the tile's
    // second.
    Bytes samples(row * c.size), tile(7 * 4), unfiltered;
    uint32_t seed = 5;
    auto next = [&seed] { return uint8_t((seed = seed * 1664525u + 1013904223u) >> 24); };
    for (uint8_t& b : tile) b = next();
    for (int y = 0; y < c.size; ++y) {
      // The filter byte for None, so this buffer is exactly what an unfiltered PNG would pass to
      // zlib.
      unfiltered.push_back(0);
      for (size_t i = 0; i < row; ++i) {
        uint8_t& v = samples[y * row + i];
        v = c.noise(y, i) ? next() : c.ground(y, i) ? 0 : tile[(i + size_t(y) * 4) % tile.size()];
        unfiltered.push_back(v);
      }
    }
    // compressBound gives room for the worst case. The size variable goes in as the room and comes
    // back as the length used.
    Bytes reference(compressBound(uLong(unfiltered.size())));
    uLongf reference_size = uLongf(reference.size());
    ASSERT_EQ(compress2(reference.data(), &reference_size, unfiltered.data(), uLong(unfiltered.size()), 6), Z_OK);

    const cli::PngPixels pixels{c.size, c.size, 4, 8, samples.data()};
    Bytes file;
    ASSERT_TRUE(cli::encode_png_to_memory(pixels, {}, file, {}).ok());
    const Walk w = walk(file);
    ASSERT_EQ(w.error, "");
    size_t idat = 0;
    // Adds up the data lengths alone, without the 12 bytes around each chunk, to match the bare
    // zlib stream of the reference. Hopping by length is sound here because walk has checked every
    // chunk.
    for (size_t at = 8; at < file.size(); at += 12 + be32(&file[at]))
      if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) idat += be32(&file[at]);
    EXPECT_LE(idat, size_t(reference_size));
    const LibpngRead r = libpng_read(file);
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.rows == samples);
  }
}

TEST(PngEncoder, WritesMetadataChunksThatReadersFind) {
  ASSERT_EQ(VIPS_INIT("png_encoder_test"), 0);
  void* profile_data = nullptr;
  size_t profile_size = 0;
  VipsBlob* blob = nullptr;
  ASSERT_EQ(vips_profile_load("sRGB", &blob, nullptr), 0) << vips_error_buffer();
  profile_data = const_cast<void*>(vips_blob_get(blob, &profile_size));
  // Copied because the blob that owns the bytes is released on the next line.
  const Bytes profile(static_cast<uint8_t*>(profile_data), static_cast<uint8_t*>(profile_data) + profile_size);
  vips_area_unref(VIPS_AREA(blob));

  // The smallest little-endian TIFF block: the header with offset 8, a directory of zero entries
  // and no next directory. It goes in behind an "Exif" prefix, and the check further down expects
  // it back without one.
  const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
  exif.insert(exif.end(), tiff.begin(), tiff.end());
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
  // The two long values show the compressed forms: plain ASCII goes into zTXt, while the one
  // ending in a non-ASCII character needs iTXt.
  const std::string long_ascii(3000, 'a');
  const std::string long_utf8 = std::string(2000, 'b') + "\xc3\xa9";

  cli::PngMetadata m;
  m.icc_profile = profile;
  m.icc_profile_name = "sRGB IEC61966-2.1";
  m.exif = exif;
  m.xmp = xmp;
  // The last keyword goes in as UTF-8 and is expected back as the Latin-1 bytes F6 and DF. Its
  // literal is split before the "e" because that letter is a hex digit and would otherwise join
  // the escape.
  m.texts = {{"Title", "short"}, {"Comment", long_ascii}, {"Author", "Ren\xc3\xa9"}, {"Description", long_utf8},
             {"Gr\xc3\xb6\xc3\x9f" "e", "latin-1 keyword"}};
  // Different values on the two axes, so that swapping them would show.
  m.pixels_per_metre_x = 2835;
  m.pixels_per_metre_y = 5670;

  const Bytes samples = test_samples(20, 10, 3, 8);
  Bytes file;
  ASSERT_TRUE(cli::encode_png_to_memory({20, 10, 3, 8, samples.data()}, m, file).ok());

  const Walk w = walk(file);
  ASSERT_EQ(w.error, "");
  // The first ten chunks are everything before the image data: the header, profile, resolution,
  // EXIF, then XMP and the five texts in the order given.
  const std::vector<std::string> head(w.chunks.begin(), w.chunks.begin() + 10);
  EXPECT_EQ(head, (std::vector<std::string>{"IHDR", "iCCP", "pHYs", "eXIf", "iTXt", "tEXt", "zTXt", "iTXt",
                                            "iTXt", "tEXt"}));

  const LibpngRead r = libpng_read(file);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  EXPECT_TRUE(r.icc == profile);
  EXPECT_EQ(r.icc_name, "sRGB IEC61966-2.1");
  EXPECT_TRUE(r.exif == tiff);
  EXPECT_EQ(r.ppm_x, 2835u);
  EXPECT_EQ(r.ppm_y, 5670u);
  EXPECT_EQ(r.phys_unit, PNG_RESOLUTION_METER);
  using Text = std::pair<std::string, std::string>;
  EXPECT_EQ(r.texts, (std::vector<Text>{{"XML:com.adobe.xmp", xmp},
                                        {"Title", "short"},
                                        {"Comment", long_ascii},
                                        {"Author", "Ren\xc3\xa9"},
                                        {"Description", long_utf8},
                                        {"Gr\xf6\xdf" "e", "latin-1 keyword"}}));
  // In step with the texts above. "Author" is short but not ASCII, so it is iTXt left
  // uncompressed; "Description" is the same kind, compressed.
  EXPECT_EQ(r.text_compression,
            (std::vector<int>{PNG_ITXT_COMPRESSION_NONE, PNG_TEXT_COMPRESSION_NONE, PNG_TEXT_COMPRESSION_zTXt,
                              PNG_ITXT_COMPRESSION_NONE, PNG_ITXT_COMPRESSION_zTXt, PNG_TEXT_COMPRESSION_NONE}));

  VipsImage* image = vips_image_new_from_buffer(file.data(), file.size(), "", nullptr);
  ASSERT_NE(image, nullptr) << vips_error_buffer();
  const void* data = nullptr;
  size_t size = 0;
  // `data` points into the image and is valid only until the image is released, so it is used
  // before that.
  EXPECT_EQ(vips_image_get_blob(image, VIPS_META_ICC_NAME, &data, &size), 0);
  EXPECT_EQ(size, profile.size());
  EXPECT_EQ(vips_image_get_blob(image, VIPS_META_XMP_NAME, &data, &size), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), xmp);
  g_object_unref(image);

  // Megabytes of text, compressed the other way, read back the same.
  std::string history;
  // Runs until there are at least 3 MiB. The counter wraps modulo 2^32, which is well defined for
  // unsigned numbers and gives varied digits.
  for (uint32_t i = 0; history.size() < (size_t{3} << 20); i = i * 1103515245u + 12345u)
    history += "<rdf:li>xmp.did:" + std::to_string(i) + "</rdf:li>\n";
  cli::PngMetadata large;
  large.texts = {{"History", history}, {"Note", history + "\xc3\xa9"}};
  ASSERT_TRUE(cli::encode_png_to_memory({20, 10, 3, 8, samples.data()}, large, file).ok());
  const LibpngRead read_large = libpng_read(file);
  ASSERT_EQ(read_large.error, "");
  EXPECT_EQ(read_large.texts, (std::vector<Text>{{"History", history}, {"Note", history + "\xc3\xa9"}}));
  EXPECT_EQ(read_large.text_compression, (std::vector<int>{PNG_TEXT_COMPRESSION_zTXt, PNG_ITXT_COMPRESSION_zTXt}));
  // The file carries the history twice, yet must be smaller than one copy of it.
  EXPECT_LT(file.size(), history.size());
}

TEST(PngEncoder, RefusesWhatItCannotEncode) {
  // 8 x 8 pixels of 4 bytes, so the good picture has exactly the samples it needs and each case
  // fails for its own reason only.
  const Bytes samples(64 * 4, 7);
  const cli::PngPixels good{8, 8, 4, 8, samples.data()};
  struct Case {
    const char* name;
    cli::PngPixels pixels;
    cli::PngMetadata metadata;
    cli::PngEncodeOptions options;
    std::string error;
  };
  auto text = [](std::string keyword) {
    cli::PngMetadata m;
    m.texts = {{std::move(keyword), "x"}};
    return m;
  };
  cli::PngMetadata bad_profile_name;
  // A profile has to be present for its name to matter; the three bytes are no real profile, and
  // the name is what gets reported.
  bad_profile_name.icc_profile = {1, 2, 3};
  bad_profile_name.icc_profile_name = "";
  cli::PngEncodeOptions level_10;
  level_10.level = 10;
  // The messages are compared word for word. The keyword with a line break is expected with the
  // break written as a backslash and an n.
  const Case cases[] = {
      {"zero width", {0, 8, 4, 8, samples.data()}, {}, {}, "cannot encode a 0 x 8 image"},
      {"negative height", {8, -1, 4, 8, samples.data()}, {}, {}, "cannot encode a 8 x -1 image"},
      {"five channels", {8, 8, 5, 8, samples.data()}, {}, {}, "cannot encode 5 channels"},
      {"no channels", {8, 8, 0, 8, samples.data()}, {}, {}, "cannot encode 0 channels"},
      {"4-bit", {8, 8, 4, 4, samples.data()}, {}, {}, "cannot encode 4-bit samples"},
      {"no samples", {8, 8, 4, 8, nullptr}, {}, {}, "no pixels to encode"},
      {"level 10", good, {}, level_10, "zlib level 10 is not 0 to 9"},
      {"empty keyword", good, text(""), {}, "the text keyword \"\" is not a valid PNG keyword"},
      {"80-character keyword", good, text(std::string(80, 'k')), {},
       "the text keyword \"" + std::string(80, 'k') + "\" is not a valid PNG keyword"},
      {"leading space", good, text(" a"), {}, "the text keyword \" a\" is not a valid PNG keyword"},
      {"double space", good, text("a  b"), {}, "the text keyword \"a  b\" is not a valid PNG keyword"},
      {"control character", good, text("a\nb"), {}, "the text keyword \"a\\nb\" is not a valid PNG keyword"},
      {"outside Latin-1", good, text("\xe2\x82\xac"), {}, "the text keyword \"\xe2\x82\xac\" is not a valid PNG keyword"},
      {"profile name", good, bad_profile_name, {}, "the ICC profile's name is not a valid PNG keyword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // This sink accepts everything and counts, so a count of zero shows that all checks come
    // before the first write.
    const cli::PngEncodeResult result = cli::encode_png(
        c.pixels, c.metadata, [&calls](const uint8_t*, size_t) { return ++calls > 0; }, c.options);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(calls, 0) << "nothing is written for a refused image";
  }
  // 79 bytes is the longest keyword PNG allows, one less than the refused case above.
  cli::PngMetadata long_keyword_ok = text(std::string(79, 'k'));
  Bytes file;
  EXPECT_TRUE(cli::encode_png_to_memory(good, long_keyword_ok, file).ok());
}

TEST(PngEncoder, WritesAPictureWithItsMetadata) {
  cli::Picture picture;
  picture.width = 3;
  picture.height = 2;
  picture.bands = 2;
  picture.format = cli::SampleFormat::U16;
  const Bytes samples = test_samples(3, 2, 2, 16);
  picture.pixels = samples;
  picture.metadata.xmp = {'<', 'x', '/', '>'};
  picture.metadata.text = {{"Title", "t"}};
  // Given per millimetre and stored per metre: 11.811 becomes 11,811.
  picture.metadata.x_pixels_per_mm = 11.811;
  picture.metadata.y_pixels_per_mm = 3.0;
  picture.metadata.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
  Bytes file;
  // Appends, so `file` has to be cleared before each further encoding or the new PNG would land
  // behind the old one.
  const auto to_file = [&file](const uint8_t* data, size_t size) {
    file.insert(file.end(), data, data + size);
    return true;
  };
  ASSERT_TRUE(cli::encode_png(picture, to_file).ok());
  const LibpngRead r = libpng_read(file);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.bit_depth, 16);
  EXPECT_EQ(r.color_type, PNG_COLOR_TYPE_GRAY_ALPHA);
  EXPECT_TRUE(r.rows == file_order(samples, 16));
  EXPECT_EQ(r.ppm_x, 11811u);
  EXPECT_EQ(r.ppm_y, 3000u);
  EXPECT_TRUE(r.exif == picture.metadata.exif);
  using Text = std::pair<std::string, std::string>;
  EXPECT_EQ(r.texts, (std::vector<Text>{{"XML:com.adobe.xmp", "<x/>"}, {"Title", "t"}}));

  // Rounded to the nearest pixel a metre: a file's 1001 read as 1001 / 1000.0
  // a millimetre comes back as 1001 (1000.9999... cut short would be 1000).
  picture.metadata.x_pixels_per_mm = picture.metadata.y_pixels_per_mm = 1001 / 1000.0;
  file.clear();
  ASSERT_TRUE(cli::encode_png(picture, to_file).ok());
  EXPECT_EQ(libpng_read(file).ppm_x, 1001u);

  // A resolution on one axis only makes no pHYs.
  picture.metadata.y_pixels_per_mm.reset();
  file.clear();
  ASSERT_TRUE(cli::encode_png(picture, to_file).ok());
  EXPECT_EQ(libpng_read(file).phys_unit, -1);

  picture.format = cli::SampleFormat::F32;
  EXPECT_EQ(cli::encode_png(picture, to_file).error, "PNG has no floating-point samples");
  // The samples are still the 16-bit ones: 3 x 2 x 2 takes 12 bytes at 8 bits, but 24 are there.
  picture.format = cli::SampleFormat::U8;
  EXPECT_EQ(cli::encode_png(picture, to_file).error, "the picture holds 24 bytes, not 12");
}

// A sink that fails stops the encoding there, whichever part it was given.
TEST(PngEncoder, StopsAtTheFirstFailedWrite) {
  const Bytes samples = test_samples(64, 64, 4, 8);
  cli::PngEncodeOptions options;
  options.block_bytes = 1;
  // A first run with a sink that accepts everything counts the writes, so the loop can fail the
  // first, the second, a middle one and the very last.
  int total = 0;
  ASSERT_TRUE(cli::encode_png({64, 64, 4, 8, samples.data()}, {},
                              [&total](const uint8_t*, size_t) { return ++total > 0; }, options)
                  .ok());
  for (int fail_at : {1, 2, total / 2, total}) {
    SCOPED_TRACE(fail_at);
    int calls = 0;
    // The sink returns false on call number fail_at. The count must then stand at exactly that
    // number, as one more call would mean that writing went on after the failure.
    const cli::PngEncodeResult result = cli::encode_png(
        {64, 64, 4, 8, samples.data()}, {}, [&](const uint8_t*, size_t) { return ++calls < fail_at; }, options);
    EXPECT_EQ(result.error, "write error");
    EXPECT_EQ(calls, fail_at);
  }
}

}  // namespace
