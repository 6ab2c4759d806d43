// What nivrel-run writes of a file's metadata reads back as it was written:
// a field that a reader would refuse, cut or change is mended or left out at
// the first read, with a note, and the output then needs none.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "tests/files/fixtures.h"
#include "files/exif_facts.h"
#include "files/image_io.h"
#include "files/metadata.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Notes = std::vector<std::string>;

// A TIFF block in either byte order whose IFD0 holds the given entries;
// RATIONAL values (type 5) lie after the directory.
struct Entry {
  // Tags are written in the order given, and TIFF wants them ascending.
  uint16_t tag, type;
  // The default b lets {0x011A, 5, 300} stand for 300 / 1.
  uint32_t a, b = 1;  // SHORT or LONG: a; RATIONAL: a / b
};
// Writes header, entry count, entries and next-directory offset, then the RATIONAL values. The
// directory always starts at 8, and next is written as given, without a check that anything lies
// there.
Bytes tiff_block(const std::vector<Entry>& entries, bool big_endian = false, uint32_t next = 0) {
  Bytes out = big_endian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8} : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put = [&](uint32_t v, int bytes) {
    // Emits the low byte first, or the high byte first for big-endian: 0x0112 in two bytes becomes
    // 12 01 or 01 12.
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * (big_endian ? bytes - 1 - i : i))));
  };
  put(uint32_t(entries.size()), 2);
  // Offset of the first byte after the directory, where the RATIONAL values begin. Five entries
  // give 8 + 2 + 60 + 4 = 74.
  uint32_t data = 8 + 2 + 12 * uint32_t(entries.size()) + 4;
  for (const Entry& e : entries) {
    put(e.tag, 2), put(e.type, 2), put(1, 4);
    // A SHORT fills the first two bytes of the four-byte value field in both byte orders, so the
    // padding follows it. A RATIONAL does not fit there; the field holds its offset, and data
    // moves on by 8 for the next one.
    if (e.type == 3) put(e.a, 2), put(0, 2);
    else if (e.type == 4) put(e.a, 4);
    else put(data, 4), data += 8;
  }
  put(next, 4);
  // Runs in the same order as the loop above, so each value lands at the offset its entry was
  // given.
  for (const Entry& e : entries)
    if (e.type == 5) put(e.a, 4), put(e.b, 4);
  return out;
}

// A small JPEG file libvips wrote, with `segments` (each an APP1 marker's content) placed after its start.
Bytes jpeg_with(const std::vector<Bytes>& segments) {
  cli_test::use_libvips();
  Bytes pixels(8 * 6 * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 5);
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 8, 6, 3, VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  size_t size = 0;
  // strip keeps libvips from adding metadata of its own, so what the tests read comes from the
  // segments placed below.
  const int status = vips_jpegsave_buffer(image, &buffer, &size, "Q", 90, "strip", TRUE, nullptr);
  g_object_unref(image);
  // An empty result makes the later read fail, and the test reports it there.
  if (status != 0) return {};
  const Bytes plain(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  g_free(buffer);
  // The first two bytes are the start-of-image marker, which has to stay in front of the inserted
  // segments.
  Bytes out(plain.begin(), plain.begin() + 2);
  for (const Bytes& s : segments) {
    // A JPEG segment's length counts its own two bytes but not the marker: 32 bytes of content
    // give 34, written 00 22. The content can therefore be at most 65533 bytes.
    const size_t length = s.size() + 2;
    for (const size_t b : {size_t{0xff}, size_t{0xe1}, length >> 8, length & 0xff}) out.push_back(uint8_t(b));
    out.insert(out.end(), s.begin(), s.end());
  }
  out.insert(out.end(), plain.begin() + 2, plain.end());
  return out;
}

// Offsets in the TIFF block count from its own header, so this six-byte prefix does not shift
// them.
Bytes exif_segment(const Bytes& tiff) {
  Bytes s = {'E', 'x', 'i', 'f', 0, 0};
  s.insert(s.end(), tiff.begin(), tiff.end());
  return s;
}

Bytes xmp_segment(const std::string& xmp) {
  // The NUL that ends the identifier is appended as a character, because a string built from the
  // literal stops before it.
  const std::string s = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + xmp;
  return Bytes(s.begin(), s.end());
}

const std::string kPacket =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "</x:xmpmeta><?xpacket end=\"w\"?>";
// The start of the expected note; each case appends the unit's number and the ending.
const std::string kUnknownUnit = "its EXIF resolution is in an unknown unit (";

TEST(MetadataRoundTrip, WhatIsWrittenReadsBackWithoutANote) {
  cli_test::ScratchDir dir;
  const std::vector<Entry> camera = {{0x0112, 3, 6}, {0x011A, 5, 300}, {0x011B, 5, 300}};
  // The unit's tag 0x0128 falls between 0x011B and 0x0131, so the entries stay in ascending order.
  auto with_unit = [&](Entry unit) {
    std::vector<Entry> entries = camera;
    entries.push_back(unit);
    entries.push_back({0x0131, 3, 7});  // an entry after the unit, which stays
    return entries;
  };
  const std::string plain_png = [&] {
    cli_test::write_png_file(dir.file("plain.png"), {4, 3, PNG_COLOR_TYPE_RGB, 8, false, Bytes(4 * 3 * 3, 9)});
    return cli_test::read_file(dir.file("plain.png"));
  }();
  // The five NULs end the keyword, give the compression flag and method as 0, and leave the
  // language tag and translated keyword empty.
  const std::string xmp_chunk_head = std::string("XML:com.adobe.xmp") + std::string(5, '\0');
  // The first 50 characters are exactly the opening xpacket instruction, so the NUL falls between
  // it and the x:xmpmeta element.
  const std::string inner_nul = kPacket.substr(0, 50) + '\0' + kPacket.substr(50);

  // cases[i] describes inputs[i] below: a new case needs its input at the same position in the
  // other list.
  const struct {
    const char* name;
    std::string file;
    Notes notes;
    std::string xmp;       // kept
    bool exif_resolution;  // the EXIF block still gives one
  } cases[] = {
      {"a resolution unit of 65535", "jpg", {kUnknownUnit + "65535); left out"}, "", false},
      {"a resolution unit of 0, big-endian LONG", "jpg", {kUnknownUnit + "0); left out"}, "", false},
      {"a resolution in centimetres", "jpg", {}, "", true},
      {"XMP with a NUL inside", "jpg", {cli::kXmpWithNulNote}, "", true},
      {"XMP with NULs after the packet", "jpg", {}, kPacket, true},
      {"a PNG file's XMP with a NUL inside", "png", {cli::kXmpWithNulNote}, "", false},
      {"a PNG file's resolution unit of 65535", "png", {kUnknownUnit + "65535); left out"}, "", false},
  };
  const std::vector<Bytes> inputs = {
      jpeg_with({exif_segment(tiff_block(with_unit({0x0128, 3, 65535})))}),
      jpeg_with({exif_segment(tiff_block(with_unit({0x0128, 4, 0}), true))}),
      jpeg_with({exif_segment(tiff_block(with_unit({0x0128, 3, 3})))}),
      jpeg_with({exif_segment(tiff_block(with_unit({0x0128, 3, 2}))), xmp_segment(inner_nul)}),
      jpeg_with({exif_segment(tiff_block(with_unit({0x0128, 3, 2}))), xmp_segment(kPacket + std::string(3, '\0'))}),
      [&] {
        const std::string png =
            cli_test::with_chunks(plain_png, cli_test::png_chunk("iTXt", xmp_chunk_head + inner_nul));
        return Bytes(png.begin(), png.end());
      }(),
      [&] {
        // A PNG eXIf chunk holds the bare TIFF block, without the prefix that exif_segment adds.
        const Bytes block = tiff_block(with_unit({0x0128, 3, 65535}));
        const std::string png =
            cli_test::with_chunks(plain_png, cli_test::png_chunk("eXIf", std::string(block.begin(), block.end())));
        return Bytes(png.begin(), png.end());
      }(),
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& c = cases[i];
    // Both settings of direct_png must yield the same notes and metadata.
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (direct ? "" : ", through libvips"));
      const std::string in = dir.file(std::string("in.") + c.file);
      cli_test::write_file(in, std::string(inputs[i].begin(), inputs[i].end()));
      cli::ReadOptions options;
      options.direct_png = direct;
      const cli::ReadOutcome first = cli::read_picture(in, options);
      ASSERT_TRUE(first.picture) << first.error;
      EXPECT_EQ(first.notes, c.notes);
      const cli::Metadata& m = first.picture->metadata;
      EXPECT_EQ(std::string(m.xmp.begin(), m.xmp.end()), c.xmp);
      // The PNG input that carries only XMP has no EXIF block, so there is no orientation or
      // resolution to check.
      if (c.file == std::string("jpg") || !m.exif.empty()) {
        EXPECT_EQ(m.orientation, 6);
        EXPECT_EQ(cli::exif_facts(m.exif).x_pixels_per_mm.has_value(), c.exif_resolution);
      }

      // Second half of the round trip: what the first read kept is written as PNG, whatever the
      // input's format.
      const cli::EncodeOutcome encoded = cli::encode_picture(*first.picture, cli::FileFormat::Png);
      ASSERT_EQ(encoded.error, "");
      cli_test::write_file(dir.file("out.png"), std::string(encoded.bytes.begin(), encoded.bytes.end()));
      for (const bool direct_back : {true, false}) {
        SCOPED_TRACE(direct_back ? "read back" : "read back through libvips");
        cli::ReadOptions back_options;
        back_options.direct_png = direct_back;
        const cli::ReadOutcome back = cli::read_picture(dir.file("out.png"), back_options);
        ASSERT_TRUE(back.picture) << back.error;
        // Anything that needed mending was mended in the first read, so a note here would mean the
        // output carries a field its own reader objects to.
        EXPECT_EQ(back.notes, Notes{});
        const cli::Metadata& b = back.picture->metadata;
        EXPECT_EQ(b.exif, m.exif);
        EXPECT_EQ(b.xmp, m.xmp);
        EXPECT_EQ(b.orientation, m.orientation);
        // The resolution goes through pHYs, in whole pixels a metre.
        EXPECT_NEAR(b.x_pixels_per_mm.value_or(0), m.x_pixels_per_mm.value_or(0), 1e-3);
        // Rounding to whole pixels a metre shifts a value by at most 0.0005 pixels a millimetre,
        // inside the tolerance. 300 an inch is 11811.02 a metre, stored as 11811. With
        // value_or(0), a resolution absent on both sides also matches.
        EXPECT_NEAR(b.y_pixels_per_mm.value_or(0), m.y_pixels_per_mm.value_or(0), 1e-3);
      }
    }
  }
}

// Leaving the unit out keeps the rest of the block as readers find it: the
// other entries in order, the values they point at where they were.
TEST(MetadataRoundTrip, AnUnknownResolutionUnitGoesWithTheResolutionAlone) {
  // Values outside 1 to 3, the units that are kept.
  for (const uint32_t unit : {0u, 4u, 9u, 65535u})
    for (const bool big_endian : {false, true}) {
      SCOPED_TRACE(std::to_string(unit) + (big_endian ? ", big-endian" : ", little-endian"));
      // The next directory (a thumbnail's) at 200.
      Bytes block = tiff_block({{0x0112, 3, 8}, {0x011A, 5, 72}, {0x011B, 5, 72}, {0x0128, 3, unit}, {0x0131, 3, 7}},
                               big_endian, 200);
      const Bytes original = block;
      // The call edits the block in place and returns the unit it took out.
      EXPECT_EQ(cli::leave_out_unknown_resolution_unit(block), unit);
      ASSERT_EQ(block.size(), original.size());
      const Bytes expected = [&] {
        Bytes e = tiff_block({{0x0112, 3, 8}, {0x0131, 3, 7}}, big_endian, 200);
        // Two entries make a 38-byte block; growing it to 74 puts 36 zero bytes where the three
        // removed entries' room was. The original bytes from 74 on then follow at their old
        // offsets.
        e.resize(8 + 2 + 12 * 5 + 4, 0);
        e.insert(e.end(), original.begin() + long(e.size()), original.end());  // the rationals stay, unowned
        return e;
      }();
      EXPECT_EQ(block, expected);
      const cli::ExifFacts facts = cli::exif_facts(block);
      EXPECT_TRUE(facts.ok);
      EXPECT_EQ(facts.orientation, 8);
      EXPECT_FALSE(facts.x_pixels_per_mm);
      // A second call finds nothing to remove, so the edit can be repeated without further change.
      EXPECT_EQ(cli::leave_out_unknown_resolution_unit(block), std::nullopt);
    }
  // A unit libvips knows, or one that qualifies no resolution, stays; so does
  // a block whose directory would overlap its header.
  Bytes overlapping = {'I', 'I', 42, 0, 4, 0, 0, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // The directory offset of 4 lies inside the header, so the bytes 4 0 are also read as the entry
  // count. The first entry starts at 6 and ends at 18; these three make up the four.
  for (const Entry& e : std::vector<Entry>{{0x011A, 5, 0}, {0x011B, 5, 0}, {0x0128, 3, 9}})
    for (const uint8_t b : {uint8_t(e.tag), uint8_t(e.tag >> 8), uint8_t(e.type), uint8_t(0), uint8_t(1), uint8_t(0),
                            uint8_t(0), uint8_t(0), uint8_t(e.a), uint8_t(0), uint8_t(0), uint8_t(0)})
      overlapping.push_back(b);
  overlapping.resize(overlapping.size() + 4, 0);
  // The third block has the unknown unit 9 but only one of the two resolution entries.
  for (const Bytes& original : {tiff_block({{0x011A, 5, 72}, {0x011B, 5, 72}, {0x0128, 3, 1}}),
                                tiff_block({{0x011A, 5, 72}, {0x011B, 5, 72}, {0x0128, 3, 3}}),
                                tiff_block({{0x011A, 5, 72}, {0x0128, 3, 9}}), overlapping}) {
    Bytes block = original;
    EXPECT_EQ(cli::leave_out_unknown_resolution_unit(block), std::nullopt);
    EXPECT_EQ(block, original);
  }
}

}  // namespace
