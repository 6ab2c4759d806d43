// Image files through libvips: what comes in as which picture, what goes out
// with which metadata.
#include "files/image_io.h"

#include <cstring>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include "tests/files/fixtures.h"

namespace {

using cli_test::PngFixture;
using Bytes = std::vector<uint8_t>;
using Notes = std::vector<std::string>;

// Both note texts are compared whole with what the reader returns, so a change of wording in the
// reader has to be made here too.
const std::string kGrey = "it is grey; it was made RGB for the filter";
const std::string k16Bits = "it has 16-bit samples; they were reduced to 8 bits";

// Sets libvips up before the read, so a test that goes through this helper needs no setup of its
// own. Tests that call libvips directly beforehand do it themselves.
cli::ReadOutcome read(const std::string& path, cli::ReadOptions options = {}) {
  cli_test::use_libvips();
  return cli::read_picture(path, options);
}

// The fixture's colour key in libpng's form. Grey files are keyed by `gray` and RGB files by the
// other three, so each case leaves the unused fields 0; the palette index is zeroed by the
// initialiser.
png_color_16 key(png_uint_16 gray, png_uint_16 red, png_uint_16 green, png_uint_16 blue) {
  png_color_16 k{};
  k.gray = gray, k.red = red, k.green = green, k.blue = blue;
  return k;
}

// `fixture` holds the rows as the file stores them, packed at its own bit depth, while `pixels` is
// the 8-bit interleaved result with `bands` samples a pixel. The two differ wherever the reader
// has to unpack, expand or scale.
struct ReadCase {
  const char* name;
  PngFixture fixture;
  int bands;
  Bytes pixels;
  Notes notes;
};

// Each case is written as a real PNG file, read back and compared exactly: size, bands, format,
// pixels and the complete list of notes. A note too many fails a case just as a missing one does.
TEST(ReadPicture, MakesEveryPngColourTypeAnEightBitRgbPicture) {
  const std::vector<png_color> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 8, 7}};
  // Samples below 8 bits are packed from the high bit down: the 1-bit row 0b10100000 is 1, 0, 1
  // and so 255, 0, 255, and the 2-bit row 0b00011100 is palette entries 0, 1 and 3. 16-bit samples
  // are big-endian pairs divided by 257: 0x8080 is 32896, which gives 128. Transparency of
  // whatever kind, alpha channel, tRNS or colour key, makes the result 4 bands.
  std::vector<ReadCase> cases = {
      {"rgb", {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {10, 20, 30, 40, 50, 60}}, 3, {10, 20, 30, 40, 50, 60}, {}},
      {"rgba", {2, 1, PNG_COLOR_TYPE_RGBA, 8, false, {1, 2, 3, 0, 4, 5, 6, 200}}, 4, {1, 2, 3, 0, 4, 5, 6, 200}, {}},
      {"gray", {3, 1, PNG_COLOR_TYPE_GRAY, 8, false, {0, 128, 255}}, 3, {0, 0, 0, 128, 128, 128, 255, 255, 255},
       {kGrey}},
      {"gray 1-bit", {3, 1, PNG_COLOR_TYPE_GRAY, 1, false, {0b10100000}}, 3, {255, 255, 255, 0, 0, 0, 255, 255, 255},
       {kGrey}},
      {"gray+alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {7, 0, 9, 255}}, 4, {7, 7, 7, 0, 9, 9, 9, 255},
       {kGrey}},
      {"palette 2-bit", {3, 1, PNG_COLOR_TYPE_PALETTE, 2, false, {0b00011100}, palette}, 3,
       {255, 0, 0, 0, 255, 0, 9, 8, 7}, {}},
      // Entries past the end of tRNS are opaque.
      {"palette+tRNS", {3, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1, 3}, palette, {0, 100}}, 4,
       {255, 0, 0, 0, 0, 255, 0, 100, 9, 8, 7, 255}, {}},
      {"rgb+colour key", {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3, 4, 5, 6}, {}, {}, key(0, 4, 5, 6)}, 4,
       {1, 2, 3, 255, 4, 5, 6, 0}, {}},
      {"gray+colour key", {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {50, 60}, {}, {}, key(60, 0, 0, 0)}, 4,
       {50, 50, 50, 255, 60, 60, 60, 0}, {kGrey}},
      {"rgb 16-bit",
       {2, 1, PNG_COLOR_TYPE_RGB, 16, false, {0x00, 0x00, 0xff, 0xff, 0x80, 0x80, 0x12, 0x12, 0xfe, 0xfe, 0x01, 0x01}},
       3, {0, 255, 128, 0x12, 0xfe, 1}, {k16Bits}},
      // Scaled with rounding, not cut to the high byte: 0x12ff is 18.9 in 8 bits.
      {"gray+alpha 16-bit", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, {0x12, 0xff, 0xff, 0xff}}, 4,
       {19, 19, 19, 255}, {kGrey, k16Bits}},
  };
  // Interlaced: an image large enough that every Adam7 pass has pixels.
  ReadCase interlaced{"interlaced rgb", {9, 9, PNG_COLOR_TYPE_RGB, 8, true, {}}, 3, {}, {}};
  // The cast wraps at 256, which gives neighbouring samples different values, so a pixel put in
  // the wrong place by the interlacing shows.
  for (int i = 0; i < 9 * 9 * 3; ++i) interlaced.fixture.rows.push_back(static_cast<uint8_t>(i * 7));
  // 8-bit RGB needs no conversion, so the rows given to the writer are also the expected pixels.
  interlaced.pixels = interlaced.fixture.rows;
  cases.push_back(interlaced);

  cli_test::ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("in.png");
    ASSERT_TRUE(cli_test::write_png_file(path, c.fixture));
    cli::ReadOutcome result = read(path);
    // Must stop the test on failure, since the lines below look inside the picture.
    ASSERT_TRUE(result.picture) << result.error;
    EXPECT_EQ(result.picture->width, c.fixture.width);
    EXPECT_EQ(result.picture->height, c.fixture.height);
    EXPECT_EQ(result.picture->bands, c.bands);
    EXPECT_EQ(result.picture->format, cli::SampleFormat::U8);
    EXPECT_EQ(result.picture->pixels, c.pixels);
    EXPECT_EQ(result.notes, c.notes);
  }
}

using cli_test::png_chunk;

// A PNG with the given header, an empty image stream and nothing else: 65 bytes.
std::string header_only_png(uint32_t width, uint32_t height, uint8_t color_type) {
  // IHDR data is 13 bytes: width and height as big-endian 32-bit numbers, then bit depth, colour
  // type, compression, filter and interlace. The 65 bytes in total are the signature's 8, 25 for
  // IHDR, 20 for IDAT and 12 for IEND, each chunk adding 12 bytes to its data. An expected error
  // below quotes that total.
  std::string ihdr;
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>(v >> shift);
  // The braces matter: they list five characters, beginning with bit depth 8.
  ihdr += std::string{8, static_cast<char>(color_type), 0, 0, 0};
  // The length is given because the stream contains NUL bytes, at which a plain literal would end.
  const std::string empty_stream("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", empty_stream) +
         png_chunk("IEND", "");
}

TEST(ReadPicture, ReportsUnreadableFiles) {
  cli_test::ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("good.png"),
                                       {16, 16, PNG_COLOR_TYPE_RGB, 8, false, Bytes(16 * 16 * 3, 77)}));
  const std::string good = cli_test::read_file(dir.file("good.png"));
  // The cuts made below at 8 and 40 bytes are meant to truncate the file, so it has to be longer
  // than both.
  ASSERT_GT(good.size(), 80u);

  // A flipped bit in the CRC that follows the IDAT chunk's data.
  std::string bad_crc = good;
  const size_t idat = good.find("IDAT");
  // A chunk's length is the four big-endian bytes before its type. The lower two are enough here:
  // 16 x 16 pixels of one colour are under 800 bytes even before compression.
  const size_t idat_length = static_cast<uint8_t>(good[idat - 2]) << 8 | static_cast<uint8_t>(good[idat - 1]);
  // The CRC starts after the four type letters and the data. Flipping one bit there leaves the
  // image data whole, so the read can fail only on the check itself.
  bad_crc[idat + 4 + idat_length] ^= 0x10;

  const std::string unknown =
      "not an image in a format nivrel-run reads (--allow-untrusted adds libvips' loaders for trusted files: BMP, TGA, "
      "PPM, SVG, PDF ...)";
  // Pairs of file content and the exact error. Text is quoted up to its first eight bytes with
  // newlines escaped, and the dots appear only when more follows: "hello, world" is cut after
  // "hello, w", while "short\n" is quoted entire. The cut at 40 bytes falls just past the
  // signature and IHDR, which take 33; the cut at `idat + 10` leaves six bytes of the chunk's
  // data.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"", "the file is empty"},
      {"hello, world\n", "not an image: it begins with text (\"hello, w\"...)"},
      {"two\nlines", "not an image: it begins with text (\"two\\nline\"...)"},
      {"short\n", "not an image: it begins with text (\"short\\n\")"},
      {std::string("\x01\x02\x03\x04", 4), unknown},
      {"GIF89a, not at all a PNG", "gifload_source: no frames in GIF"},
      {good.substr(0, 8), "damaged or truncated file (not enough data)"},
      {good.substr(0, 40), "damaged or truncated file (not enough data)"},
      {good.substr(0, idat + 10), "truncated PNG file (its IDAT chunk claims " + std::to_string(idat_length) + " bytes)"},
      {bad_crc, "damaged or truncated file (IDAT: CRC error)"},
  };
  for (const auto& [bytes, expected] : files) {
    SCOPED_TRACE(expected + " after " + std::to_string(bytes.size()) + " bytes");
    // The name stays bad.png whatever the content. The GIF case still gets the GIF loader's
    // message, so the format is found from the bytes and not from the name.
    cli_test::write_file(dir.file("bad.png"), bytes);
    cli::ReadOutcome result = read(dir.file("bad.png"));
    EXPECT_FALSE(result.picture);
    EXPECT_EQ(result.error, expected);
  }

  // Headers claiming more than the reader takes, or more than the file can hold.
  const struct {
    // These come in two kinds. 65537 x 1 is refused for the length of its side, since 4096 x 4096
    // has far more pixels and passes the size check; 16385 x 16385 is refused for its area, as its
    // sides are well within 65536. 16384 x 16384 passes both, and is then refused because 65 bytes
    // cannot hold the image claimed.
    uint32_t width, height;
    uint8_t color_type;
    std::string error;
  } claims[] = {
      {65537, 1, PNG_COLOR_TYPE_GRAY, "image too large (65537 x 1 pixels)"},
      {1, 65537, PNG_COLOR_TYPE_GRAY, "image too large (1 x 65537 pixels)"},
      {16385, 16385, PNG_COLOR_TYPE_GRAY, "image too large (16385 x 16385 pixels)"},
      {16384, 16384, PNG_COLOR_TYPE_RGBA, "truncated PNG file (65 bytes cannot hold a 16384 x 16384 image)"},
      {4096, 4096, PNG_COLOR_TYPE_GRAY, "truncated PNG file (65 bytes cannot hold a 4096 x 4096 image)"},
  };
  for (const auto& c : claims) {
    SCOPED_TRACE(c.error);
    cli_test::write_file(dir.file("claims.png"), header_only_png(c.width, c.height, c.color_type));
    EXPECT_EQ(read(dir.file("claims.png")).error, c.error);
  }

  // Formats libvips reads only for trusted files, named as people name them.
  auto blocked = [](const std::string& a_format, const std::string& format) {
    // `a_format` brings its own article, "an SVG" but "a PNM", while `format` is the bare name
    // used later in the sentence.
    return "it is " + a_format + " file, and libvips keeps its " + format +
           " reader for trusted files; --allow-untrusted reads it if you trust this one";
  };
  std::string jxl;
  {
    cli_test::use_libvips();
    // libvips copies the six samples (2 x 1 pixels, 3 bands), so the temporary vector may end with
    // this statement.
    VipsImage* image = vips_image_new_from_memory_copy(Bytes(6, 50).data(), 6, 2, 1, 3, VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    size_t size = 0;
    ASSERT_EQ(vips_jxlsave_buffer(image, &buffer, &size, "lossless", TRUE, nullptr), 0) << vips_error_buffer();
    g_object_unref(image);
    // The buffer belongs to the caller and comes from GLib's allocator, so its bytes are copied
    // out before `g_free` releases it.
    jxl.assign(static_cast<const char*>(buffer), size);
    g_free(buffer);
  }
  // Each of these is a well-formed file, down to the six sample bytes that a 2 x 1 PNM needs. The
  // error therefore comes from the loader being withheld and not from damage.
  const std::vector<std::pair<std::string, std::string>> trusted_only = {
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"3\"/>", blocked("an SVG", "SVG")},
      {std::string("P6 2 1 255\n") + std::string(6, '\x40'), blocked("a PNM", "PNM")},
      {jxl, blocked("a JPEG XL", "JPEG XL")},
  };
  for (const auto& [bytes, expected] : trusted_only) {
    SCOPED_TRACE(expected);
    cli_test::write_file(dir.file("trusted.img"), bytes);
    EXPECT_EQ(read(dir.file("trusted.img")).error, expected);
  }

  // For a path that cannot be read as a file, the error is the system's own text.
  EXPECT_EQ(read(dir.file("missing.png")).error, "No such file or directory");
  EXPECT_EQ(read(dir.path()).error, "Is a directory");
}

// A caller's own bound (the fuzz harness keeps to a small one) holds on both
// readers: libpng's for plain PNG files and libvips' for the rest.
TEST(ReadPicture, RefusesPicturesOverTheCallersPixelBound) {
  // The bound is inclusive and counts pixels, not bytes or samples: 4 x 3 is 12 pixels, refused at
  // 11 and read at 12. Both readers must word the refusal alike.
  cli_test::ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("4x3.png"), {4, 3, PNG_COLOR_TYPE_RGB, 8, false, Bytes(4 * 3 * 3, 9)}));
  for (bool direct_png : {true, false}) {
    SCOPED_TRACE(direct_png ? "libpng" : "libvips");
    cli::ReadOptions options;
    // False sends the PNG file through libvips instead of the direct libpng reader.
    options.direct_png = direct_png;
    options.max_pixels = 11;
    cli::ReadOutcome refused = read(dir.file("4x3.png"), options);
    EXPECT_FALSE(refused.picture);
    EXPECT_EQ(refused.error, "image too large (4 x 3 pixels)");
    options.max_pixels = 12;
    cli::ReadOutcome read_in = read(dir.file("4x3.png"), options);
    ASSERT_TRUE(read_in.picture) << read_in.error;
    EXPECT_EQ(read_in.picture->pixels, Bytes(4 * 3 * 3, 9));
  }
}

}  // namespace

namespace {

// Text arrives as UTF-8 whatever its chunk said, metadata past the bound or
// beyond repair is left out with a note, and the picture is read all the same,
// by either reader.
TEST(ReadPicture, KeepsMetadataAsUtf8WithinTheBoundAndSaysWhatItLeftOut) {
  cli_test::ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("plain.png"), {4, 3, PNG_COLOR_TYPE_RGB, 8, false, Bytes(4 * 3 * 3, 9)}));
  const std::string plain = cli_test::read_file(dir.file("plain.png"));
  using cli_test::zlib_packed;
  // The explicit length keeps both NULs; without it the string would be empty.
  const std::string z("\0\0", 2);  // keyword end, compression method
  // Two of these exceed the 1000-byte bound and one does not. In that case "a" is kept, "b" no
  // longer fits, and "c" still does, so an entry that is left out does not end the search for
  // later ones that fit.
  const std::string big(600, 'x');
  // `chunks` is spliced into the plain PNG file, `bound` becomes `max_metadata_bytes`, and the
  // rest is what must come back. The chunk over the limit counts 9437188 bytes: 9 << 20 of text,
  // the keyword "big" and its NUL. Entries left out over the bound share one note, in file order.
  const struct {
    const char* name;
    std::string chunks;
    size_t bound;
    std::vector<cli::TextEntry> text;
    bool exif;
    Notes notes;
  } cases[] = {
      {"Latin-1 in every text chunk",
       png_chunk("tEXt", std::string("Gr\xf6\xdf" "e\0K\xe4se", 10)) +
           png_chunk("zTXt", "Ort" + z + zlib_packed("M\xfcnchen")) +
           png_chunk("iTXt", std::string("Note\0\0\0\0\0", 9) + "\xe9t\xe9") +
           png_chunk("iTXt", std::string("Titel\0\1\0de\0\0", 12) + zlib_packed("\xc3\xa9t\xc3\xa9")) +
           // Latin-1 that happens to be well-formed UTF-8 is still Latin-1 ("\xc3\xa9" is two letters).
           png_chunk("tEXt", std::string("\xc3\xa9\0\xc3\xa9", 5)),
       cli::kMaxMetadataBytes,
       {{"Gr\xc3\xb6\xc3\x9f" "e", "K\xc3\xa4se"}, {"Ort", "M\xc3\xbcnchen"}, {"Note", "\xc3\xa9t\xc3\xa9"},
        {"Titel", "\xc3\xa9t\xc3\xa9"}, {"\xc3\x83\xc2\xa9", "\xc3\x83\xc2\xa9"}},
       false,
       {}},
      {"over the bound",
       png_chunk("zTXt", "a" + z + zlib_packed(big)) + png_chunk("zTXt", "b" + z + zlib_packed(big)) +
           png_chunk("tEXt", std::string("c\0small", 7)) + png_chunk("iTXt", std::string("d\0\1\0\0\0", 6) + zlib_packed(big)) +
           png_chunk("tEXt", "e" + std::string(1, '\0') + big),
       1000,
       {{"a", big}, {"c", "small"}},
       false,
       {"its metadata is more than the 1000 bytes kept of a file; left out: the text entries \"b\", \"d\" and \"e\""}},
      {"a chunk over the one-chunk limit",
       png_chunk("tEXt", "big" + std::string(1, '\0') + std::string(9 << 20, 'x')) +
           png_chunk("tEXt", std::string("ok\0yes", 6)),
       cli::kMaxMetadataBytes,
       {{"ok", "yes"}},
       false,
       {"its tEXt chunk of 9437188 bytes is more than the 8 MiB read of one chunk; left out"}},
      {"damaged text",
       png_chunk("zTXt", "bad\x1b[2K" + z + "not deflate") + png_chunk("tEXt", std::string("ok\0yes", 6)),
       cli::kMaxMetadataBytes,
       {{"ok", "yes"}},
       false,
       {"the text entry \"bad\\x1b[2K\" is damaged; left out"}},
      {"EXIF without a byte-order mark",
       png_chunk("eXIf", std::string("XX\0*\0\0\0\x08\0\0\0\0\0\0", 14)),
       cli::kMaxMetadataBytes,
       {},
       false,
       {"its EXIF block is malformed (it has no byte-order mark); not kept"}},
      {"empty chunks",
       png_chunk("tEXt", "") + png_chunk("zTXt", "") + png_chunk("tEXt", std::string("ok\0yes", 6)),
       cli::kMaxMetadataBytes,
       {{"ok", "yes"}},
       false,
       {"a damaged metadata chunk was left out"}},
      {"sound EXIF",
       png_chunk("eXIf", std::string(reinterpret_cast<const char*>(cli_test::exif_with_orientation(1).data()),
                                     cli_test::exif_with_orientation(1).size())),
       cli::kMaxMetadataBytes,
       {},
       true,
       {}},
  };
  for (const auto& c : cases) {
    // One set of expectations serves both readers, so the text, the notes and their wording may
    // not depend on which of them took the file.
    for (bool direct_png : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (direct_png ? ", libpng" : ", libvips"));
      cli_test::write_file(dir.file("in.png"), cli_test::with_chunks(plain, c.chunks));
      cli::ReadOptions options;
      options.direct_png = direct_png;
      options.max_metadata_bytes = c.bound;
      cli::ReadOutcome in = read(dir.file("in.png"), options);
      ASSERT_TRUE(in.picture) << in.error;
      // Checked in every case, the damaged ones included: faulty metadata costs a note and never
      // the picture.
      EXPECT_EQ(in.picture->pixels, Bytes(4 * 3 * 3, 9));
      EXPECT_EQ(in.picture->metadata.text, c.text);
      EXPECT_EQ(!in.picture->metadata.exif.empty(), c.exif);
      EXPECT_EQ(in.notes, c.notes);
    }
  }
}

}  // namespace

namespace {

// What a pipe gives is held in memory, so it is bounded.
TEST(ReadPicture, RefusesMoreInputFromAPipeThanTheBound) {
  cli_test::ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {64, 64, PNG_COLOR_TYPE_RGB, 8, false, Bytes(64 * 64 * 3, 5)}));
  const std::string bytes = cli_test::read_file(dir.file("in.png"));
  // One byte below the file's size must be refused and exactly its size accepted, so the bound is
  // inclusive.
  for (size_t bound : {bytes.size() - 1, bytes.size()}) {
    SCOPED_TRACE(bound);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Opening a FIFO blocks until its other end is opened too, so the writing has to happen on
    // another thread or the test would hang. The stream is a temporary, and closing it at the end
    // of its statement gives the reader its end of file.
    std::thread writer([&] {
      std::ofstream(dir.file("fifo"), std::ios::binary) << bytes;
    });
    cli::ReadOptions options;
    options.max_input_bytes = bound;
    cli::ReadOutcome in = read(dir.file("fifo"), options);
    // The thread uses `bytes` and `dir` by reference and must be joined before it is destroyed, so
    // nothing between its start and this line may return early, as an ASSERT would.
    writer.join();
    // The next round makes a FIFO of the same name, and `mkfifo` fails if the name still exists.
    unlink(dir.file("fifo").c_str());
    if (bound < bytes.size()) {
      EXPECT_FALSE(in.picture);
      // The message gives the bound in MiB, and the one used here, far below a MiB, reads as 1.
      EXPECT_EQ(in.error, "more than 1 MiB of input");
    } else {
      EXPECT_TRUE(in.picture) << in.error;
    }
  }
}

}  // namespace

namespace {

// An orientation that came without EXIF (from a TIFF tag) is written into
// the PNG file's own EXIF, not lost.
TEST(EncodePicture, KeepsAnOrientationThatCameWithoutExif) {
  cli_test::ScratchDir dir;
  cli::Picture picture;
  picture.width = 2;
  picture.height = 1;
  picture.bands = 3;
  picture.pixels = {1, 2, 3, 4, 5, 6};
  // Set on the picture while its EXIF block stays empty, so the encoder has no block to pass on
  // and must make one for the value to survive the round trip.
  picture.metadata.orientation = 6;
  cli::EncodeOutcome encoded = cli::encode_picture(picture, cli::FileFormat::Png);
  ASSERT_EQ(encoded.error, "");
  cli_test::write_file(dir.file("o.png"), std::string(encoded.bytes.begin(), encoded.bytes.end()));
  cli::ReadOutcome back = read(dir.file("o.png"));
  ASSERT_TRUE(back.picture) << back.error;
  EXPECT_EQ(back.picture->metadata.orientation, 6);
}

}  // namespace

namespace {

// Whatever the reader, the metadata kept is bounded (profile first, then
// EXIF, XMP and text in order) and an EXIF block a reader cannot parse goes.
TEST(SettleMetadata, BoundsEveryFormatsMetadataAndDropsUnparsableExif) {
  // At a bound of 600 the profile's 400 bytes and EXIF's 26 make 426. XMP's 300 would pass the
  // bound and is dropped whole; "a" with its 100 still fits, "b" with 500 does not, and "c" does.
  // Nothing is cut to fit, and what is kept stays in order.
  cli::Metadata m;
  m.icc.assign(400, 1);
  m.exif = cli_test::exif_with_orientation(3);  // 26 bytes
  m.xmp.assign(300, 'x');
  m.text = {{"a", std::string(100, 'a')}, {"b", std::string(500, 'b')}, {"c", "c"}};
  Notes notes;
  cli::settle_metadata(m, 600, notes);
  EXPECT_EQ(m.icc.size(), 400u);
  EXPECT_EQ(m.exif.size(), 26u);
  EXPECT_TRUE(m.xmp.empty());
  EXPECT_EQ(m.text, (std::vector<cli::TextEntry>{{"a", std::string(100, 'a')}, {"c", "c"}}));
  // Everything the bound removed is named in a single note.
  EXPECT_EQ(notes, Notes{"its metadata is more than the 600 bytes kept of a file; left out: the XMP packet and the "
                         "text entry \"b\""});

  // Each block passes the checks before the one it is meant to fail. In the fourth the directory
  // offset is 200 in a block of 10 bytes; in the fifth the offset of 8 is fine, but the count of 9
  // calls for 9 x 12 = 108 bytes of entries that are not there.
  const struct {
    Bytes exif;
    std::string fault;
  } cases[] = {
      {{'I', 'I', 42, 0}, "it is shorter than its header"},
      {{'I', 'X', 42, 0, 8, 0, 0, 0, 0, 0}, "it has no byte-order mark"},
      {{'M', 'M', 0, 43, 0, 0, 0, 8, 0, 0}, "its header is not a TIFF header"},
      {{'I', 'I', 42, 0, 200, 0, 0, 0, 0, 0}, "its first directory lies outside it"},
      {{'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0}, "its first directory runs past its end"},
      {{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(cli::exif_fault(c.exif), c.fault);
  }
}

}  // namespace

namespace {

// A library's message that quotes the file (libpng names the profile) comes
// back escaped, so it cannot reach a terminal raw.
TEST(ReadPicture, QuotesOfTheFileInLibraryMessagesAreEscaped) {
  // Needed here because `vips_profile_load` is called before the first `read`.
  cli_test::use_libvips();
  cli_test::ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("plain.png"), {4, 3, PNG_COLOR_TYPE_RGB, 8, false, Bytes(4 * 3 * 3, 9)}));
  VipsBlob* blob = nullptr;
  ASSERT_EQ(vips_profile_load("cmyk", &blob, nullptr), 0);
  size_t size = 0;
  const auto* profile = static_cast<const char*>(vips_blob_get(blob, &size));
  // The pointer is into the blob's own memory, so the profile is copied before the blob is
  // released.
  const std::string cmyk(profile, size);
  vips_area_unref(VIPS_AREA(blob));
  // An iCCP chunk is a name, a NUL, a compression method byte and the deflated profile. The name
  // carries a terminal escape sequence, and a CMYK profile in an RGB file makes libpng reject it
  // with a message quoting that name.
  cli_test::write_file(dir.file("in.png"),
                       cli_test::with_chunks(cli_test::read_file(dir.file("plain.png")),
                                             png_chunk("iCCP", "a\x1b[2Kb" + std::string(2, '\0') +
                                                                   cli_test::zlib_packed(cmyk))));
  const cli::ReadOutcome in = read(dir.file("in.png"));
  EXPECT_FALSE(in.picture);
  // The doubled backslash stands for the four printable characters \x1b, not for the escape byte
  // itself.
  EXPECT_EQ(in.error, "damaged or truncated file (iCCP: profile 'a\\x1b[2Kb': 'CMYK': invalid ICC profile color space)");
}

}  // namespace

namespace {

// A file is admitted at the bytes its picture will take: a 16-bit PNG kept
// at 16 bits at two a sample, whichever reader takes it.
TEST(ReadPicture, AdmitsAPictureAtTheBytesItsSamplesWillTake) {
  // The three files have the same 15 pixels and differ in sample size and bands: a 16-bit RGB
  // pixel takes 6 bytes in the file and a 16-bit grey one takes 2.
  cli_test::ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("8.png"), {5, 3, PNG_COLOR_TYPE_RGB, 8, false, Bytes(5 * 3 * 3, 9)}));
  ASSERT_TRUE(cli_test::write_png_file(dir.file("16.png"), {5, 3, PNG_COLOR_TYPE_RGB, 16, false, Bytes(5 * 3 * 6, 9)}));
  ASSERT_TRUE(cli_test::write_png_file(dir.file("grey16.png"), {5, 3, PNG_COLOR_TYPE_GRAY, 16, false, Bytes(5 * 3 * 2, 9)}));
  // `bytes_per_sample` is the size kept in memory and not the size in the file, so 16.png is asked
  // for at 2 with high precision and at 1 when it is to be reduced to 8 bits.
  const struct {
    const char* file;
    bool high_precision;
    int bytes_per_sample;
  } cases[] = {
      {"8.png", true, 1}, {"16.png", true, 2}, {"16.png", false, 1}, {"grey16.png", true, 2},
  };
  for (const auto& c : cases)
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(std::string(c.file) + (c.high_precision ? ", high precision" : "") + (direct ? "" : ", libvips"));
      std::vector<std::pair<uint64_t, int>> asked;
      cli::ReadOptions options;
      options.direct_png = direct;
      options.high_precision = c.high_precision;
      // A text returned from `admit` refuses the picture and becomes the read's error; returning
      // none lets the read go on.
      options.admit = [&](uint64_t pixels, int bytes_per_sample) {
        asked.emplace_back(pixels, bytes_per_sample);
        return std::string();
      };
      ASSERT_TRUE(read(dir.file(c.file), options).picture);
      ASSERT_FALSE(asked.empty());
      // The first request is the one held to, as 15 pixels whatever the number of bands. Further
      // requests are allowed.
      EXPECT_EQ(asked.front(), std::make_pair(uint64_t{15}, c.bytes_per_sample));
    }
}

}  // namespace

namespace {

// A file libvips writes from `pixels` (float or 16-bit samples as given).
std::string saved_by_libvips(const std::string& path, const void* pixels, size_t size, int width, int height,
                             int bands, VipsBandFormat format, VipsInterpretation type, const Bytes& icc = {}) {
  cli_test::use_libvips();
  VipsImage* memory = vips_image_new_from_memory_copy(pixels, size, width, height, bands, format);
  // Attached before the copy below, which carries metadata along, so the profile reaches the file.
  if (!icc.empty()) vips_image_set_blob_copy(memory, VIPS_META_ICC_NAME, icc.data(), icc.size());
  VipsImage* tagged = nullptr;
  std::string error;
  // The copy exists to set the interpretation, which an image made from bare memory is not given
  // by its caller. The write is skipped if the copy fails, and its format follows from the suffix
  // of `path`.
  if (vips_copy(memory, &tagged, "interpretation", type, nullptr) != 0 || vips_image_write_to_file(tagged, path.c_str(), nullptr) != 0)
    error = vips_error_buffer();
  // Still null if the copy failed.
  if (tagged) g_object_unref(tagged);
  g_object_unref(memory);
  return error;
}

// Files libvips reads: admitted at the bytes their samples will take, a
// float picture's alpha counted to 1, as the editor counts it, and a grey
// file's profile kept only where it describes the RGB pixels made of it.
TEST(ReadPicture, FilesThroughLibvipsAreAdmittedAndMadeRgbAsKept) {
  cli_test::ScratchDir dir;
  const std::vector<uint16_t> wide(4 * 2 * 3, 40000);
  ASSERT_EQ(saved_by_libvips(dir.file("16.tif"), wide.data(), wide.size() * 2, 4, 2, 3, VIPS_FORMAT_USHORT,
                             VIPS_INTERPRETATION_RGB16), "");
  for (const bool high_precision : {true, false}) {
    std::vector<int> asked;
    cli::ReadOptions options;
    options.high_precision = high_precision;
    options.admit = [&](uint64_t, int bytes_per_sample) {
      asked.push_back(bytes_per_sample);
      return std::string();
    };
    ASSERT_TRUE(read(dir.file("16.tif"), options).picture);
    // Compares the whole list, so this path must ask exactly once.
    EXPECT_EQ(asked, std::vector<int>{high_precision ? 2 : 1});
  }

  // Two RGBA pixels whose alpha is on libvips' 0 to 255 scale, even though the samples are floats.
  // Divided by 255, the alphas 255 and 51 become 1 and 0.2.
  const std::vector<float> rgba = {0.25f, 0.5f, 1.0f, 255.0f, 0.0f, 0.125f, 0.5f, 51.0f};
  ASSERT_EQ(saved_by_libvips(dir.file("float.tif"), rgba.data(), rgba.size() * 4, 2, 1, 4, VIPS_FORMAT_FLOAT,
                             VIPS_INTERPRETATION_scRGB), "");
  cli::ReadOptions options;
  options.high_precision = true;
  const cli::ReadOutcome in = read(dir.file("float.tif"), options);
  ASSERT_TRUE(in.picture) << in.error;
  ASSERT_EQ(in.picture->format, cli::SampleFormat::F32);
  ASSERT_EQ(in.picture->pixels.size(), rgba.size() * 4);
  std::vector<float> got(rgba.size());
  // `pixels` is a vector of bytes whatever the format, so floats are copied out and not read
  // through a cast pointer. The size check above keeps the copy within `got`.
  std::memcpy(got.data(), in.picture->pixels.data(), in.picture->pixels.size());
  EXPECT_EQ(got[3], 1.0f);
  EXPECT_EQ(got[7], 0.2f);

  // Grey with an RGB profile: the profile describes no grey pixels, nor the RGB ones made of them.
  const Bytes srgb = cli_test::srgb_profile();
  ASSERT_FALSE(srgb.empty());
  ASSERT_EQ(saved_by_libvips(dir.file("grey.tif"), Bytes(6, 90).data(), 6, 3, 2, 1, VIPS_FORMAT_UCHAR,
                             VIPS_INTERPRETATION_B_W, srgb), "");
  const cli::ReadOutcome grey = read(dir.file("grey.tif"));
  ASSERT_TRUE(grey.picture) << grey.error;
  // The note on grey is the only one expected: the profile is dropped without a note of its own.
  EXPECT_EQ(grey.notes, Notes{kGrey});
  EXPECT_TRUE(grey.picture->metadata.icc.empty());
}

// What each format keeps: lossy WebP keeps alpha exactly; TIFF keeps of an
// EXIF block only the orientation, and says which it lost.
TEST(EncodePicture, LossyWebpKeepsAlphaAndTiffSaysWhatOfTheExifItLost) {
  cli_test::ScratchDir dir;
  cli::Picture picture = cli_test::noise_picture(64, 48, 5);
  cli::Picture rgba = picture;
  rgba.bands = 4;
  // The copy keeps the size and metadata of the picture; its samples are emptied and rebuilt with
  // a fourth one after every three.
  rgba.pixels.resize(0);
  for (size_t i = 0; i < picture.pixels.size(); i += 3) {
    rgba.pixels.insert(rgba.pixels.end(), picture.pixels.begin() + long(i), picture.pixels.begin() + long(i) + 3);
    // `i` moves by 3, so alpha climbs by 21 a pixel and wraps at 256: 0, 21, 42 and so on to 252,
    // then 17. That covers the full range and leaves no flat areas that would be easy to keep.
    rgba.pixels.push_back(uint8_t(i * 7));
  }
  cli::EncodeSettings lossy;
  lossy.quality = 50;
  const cli::EncodeOutcome webp = cli::encode_picture(rgba, cli::FileFormat::Webp, lossy);
  ASSERT_EQ(webp.error, "");
  cli_test::write_file(dir.file("q.webp"), std::string(webp.bytes.begin(), webp.bytes.end()));
  const cli::ReadOutcome back = read(dir.file("q.webp"));
  ASSERT_TRUE(back.picture) << back.error;
  // Also shows that the alpha band came back, and keeps the indexing below within both vectors.
  ASSERT_EQ(back.picture->pixels.size(), rgba.pixels.size());
  size_t alpha_off = 0;
  // Visits each pixel's alpha alone, as the colours may change at quality 50. Counting gives one
  // failure with a total instead of one for each pixel.
  for (size_t i = 3; i < rgba.pixels.size(); i += 4) alpha_off += back.picture->pixels[i] != rgba.pixels[i];
  EXPECT_EQ(alpha_off, 0u);

  // A well-formed block with no entries: header, directory at 8, a count of 0 and no next
  // directory. It holds no orientation itself.
  picture.metadata.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const cli::EncodeOutcome without = cli::encode_picture(picture, cli::FileFormat::Tiff);
  EXPECT_EQ(without.notes, Notes{"TIFF cannot hold the EXIF block; not kept"});
  // The block is unchanged, so the different note follows from the picture's own orientation
  // field, which TIFF can store as a tag.
  picture.metadata.orientation = 6;
  const cli::EncodeOutcome with = cli::encode_picture(picture, cli::FileFormat::Tiff);
  EXPECT_EQ(with.notes, Notes{"TIFF keeps only the orientation of the EXIF block"});
}

}  // namespace
