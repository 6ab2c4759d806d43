#include "files/png/png_chunks.h"

#include <cctype>
#include <cstring>

#include <zlib.h>

#include "files/exif_facts.h"
#include "files/metadata.h"

namespace cli {
namespace {

constexpr const char* kXmpKeyword = "XML:com.adobe.xmp";

enum class Inflated { Whole, TooLarge, Damaged };

// Inflates a zlib stream, into `out` when given, giving up past `limit`
// bytes; `work` counts every byte made, for the caller's own bound.
Inflated inflate_at_most(const uint8_t* data, size_t size, size_t limit, std::string* out, uint64_t& work) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Inflated::Damaged;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  uint8_t buffer[1 << 16];
  size_t made = 0;
  Inflated result = Inflated::Damaged;
  for (;;) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    const int status = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buffer - z.avail_out;
    made += got;
    work += got;
    if (made > limit) {
      result = Inflated::TooLarge;
      break;
    }
    if (out) out->append(reinterpret_cast<const char*>(buffer), got);
    if (status == Z_STREAM_END) {
      result = Inflated::Whole;
      break;
    }
    if (status != Z_OK || (got == 0 && z.avail_in == 0)) break;  // damaged or cut short
  }
  inflateEnd(&z);
  return result;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// One metadata chunk's content: what it is and what it costs.
struct Piece {
  enum Kind { Profile, Exif, Xmp, Text, Other } kind = Other;
  std::string keyword;  // a text entry's, UTF-8
  std::string text;     // a text entry's, UTF-8
  bool damaged = false;
  bool too_large = false;
  std::string exif_fault;  // why an EXIF block cannot be parsed
  bool xmp_with_nul = false;  // an XMP packet that a NUL inside would cut short
  size_t bytes = 0;     // decompressed
};

// The zero-terminated field at `at`, moving `at` past it; false without a terminator.
bool field(const std::vector<uint8_t>& body, size_t& at, std::string& value) {
  if (at >= body.size()) return false;  // an empty chunk has no buffer to search
  const auto* start = body.data() + at;
  const void* end = std::memchr(start, 0, body.size() - at);
  if (!end) return false;
  value.assign(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(end) - start);
  at += value.size() + 1;
  return true;
}

Piece read_piece(const std::string& type, const std::vector<uint8_t>& body, size_t limit, uint64_t& work) {
  Piece piece;
  size_t at = 0;
  auto inflate_rest = [&](std::string* into) {
    const Inflated done = inflate_at_most(body.data() + at, body.size() - at, limit, into, work);
    piece.damaged = done == Inflated::Damaged;
    piece.too_large = done == Inflated::TooLarge;
  };
  if (type == "eXIf") {
    piece.kind = Piece::Exif;
    piece.bytes = body.size();
    piece.exif_fault = exif_fault(body);
    piece.damaged = !piece.exif_fault.empty();
    return piece;
  }
  std::string keyword;
  if (!field(body, at, keyword)) {
    piece.damaged = type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "iCCP";
    return piece;
  }
  // Steps over `count` bytes of fixed fields; false (damaged) when they are not there.
  auto skip = [&](size_t count) {
    piece.damaged = at + count > body.size();
    at += count;
    return !piece.damaged;
  };
  if (type == "iCCP") {
    piece.kind = Piece::Profile;
    if (!skip(1)) return piece;  // compression method
    std::string profile;
    inflate_rest(&profile);
    piece.bytes = profile.size();
    return piece;
  }
  if (type != "tEXt" && type != "zTXt" && type != "iTXt") return piece;
  piece.kind = keyword == kXmpKeyword ? Piece::Xmp : Piece::Text;
  piece.keyword = latin1_to_utf8(keyword);  // keywords are Latin-1 in every text chunk
  if (type == "tEXt") {
    piece.text = latin1_to_utf8(std::string(body.begin() + at, body.end()));
  } else if (type == "zTXt") {
    if (!skip(1)) return piece;  // compression method
    std::string latin1;
    inflate_rest(&latin1);
    piece.text = latin1_to_utf8(latin1);
  } else {
    const bool compressed = at < body.size() && body[at] != 0;
    if (!skip(2)) return piece;  // compression flag and method
    std::string language, translated;
    if (!field(body, at, language) || !field(body, at, translated)) {
      piece.damaged = true;
      return piece;
    }
    std::string utf8;
    if (compressed)
      inflate_rest(&utf8);
    else
      utf8.assign(body.begin() + at, body.end());
    piece.text = as_utf8(utf8);  // iTXt is UTF-8; a file that got it wrong most likely meant Latin-1
  }
  if (piece.kind == Piece::Xmp && !piece.damaged && piece.text.find('\0') != std::string::npos) {
    std::vector<uint8_t> xmp(piece.text.begin(), piece.text.end());
    piece.xmp_with_nul = piece.damaged = !settle_xmp(xmp);
  }
  piece.bytes = piece.keyword.size() + piece.text.size();
  return piece;
}

// A metadata chunk's piece; past `work_bound` bytes inflated for the file,
// one compressed is not even looked at, and counts as too large.
Piece piece_of(const std::string& type, const std::vector<uint8_t>& body, size_t limit, uint64_t& work,
               uint64_t work_bound) {
  const bool compressed = type != "tEXt" && type != "eXIf";
  if (!compressed || work <= work_bound) return read_piece(type, body, limit, work);
  Piece piece;
  piece.too_large = true;
  piece.kind = type == "iCCP" ? Piece::Profile : Piece::Text;
  std::string keyword;
  size_t at = 0;
  if (field(body, at, keyword)) piece.keyword = latin1_to_utf8(keyword);
  if (piece.keyword == kXmpKeyword) piece.kind = Piece::Xmp;
  return piece;
}

// The pieces left out, for notes: one for each fault of its own, one for
// all those over the bound, one for the damaged text entries.
struct LeftOut {
  std::vector<std::string> over_bound, damaged_text, over_text;
  bool damaged_other = false;

  void add(const Piece& piece, std::vector<std::string>& notes) {
    if (piece.kind == Piece::Text) {
      (piece.damaged ? damaged_text : over_text).push_back(piece.keyword);
    } else if (!piece.exif_fault.empty()) {
      notes.push_back(malformed_exif_note(piece.exif_fault));
    } else if (piece.xmp_with_nul) {
      notes.push_back(kXmpWithNulNote);
    } else if (piece.damaged) {
      damaged_other = true;
    } else {
      over_bound.push_back(piece.kind == Piece::Profile ? "the colour profile"
                           : piece.kind == Piece::Exif  ? "the EXIF block"
                                                        : "the XMP packet");
    }
  }
  void note(size_t bound, std::vector<std::string>& notes) {
    if (!over_text.empty()) over_bound.push_back(text_entries_named(over_text));
    if (!over_bound.empty()) notes.push_back(left_out_note(bound, over_bound));
    if (!damaged_text.empty())
      notes.push_back(text_entries_named(damaged_text) + (damaged_text.size() == 1 ? " is" : " are") +
                      " damaged; left out");
    if (damaged_other) notes.push_back("a damaged metadata chunk was left out");
  }
};

}  // namespace

PngScan scan_png_chunks(const ReadAtFunction& read_at, uint64_t size, size_t bound) {
  PngScan scan;
  size_t used = 0;
  uint64_t work = 0;  // bytes inflated: past a few times the bound, no more is inflated
  const uint64_t work_bound = uint64_t{4} * bound + (uint64_t{1} << 24);
  LeftOut left_out;
  uint64_t offset = 8;
  uint8_t header[8];
  while (read_at(offset, header, sizeof header)) {
    const uint64_t length = be32(header);
    std::string type(reinterpret_cast<const char*>(header) + 4, 4);
    for (char& c : type)
      if (!std::isalpha(static_cast<unsigned char>(c))) c = '?';
    if (offset + 12 + length > size) {
      scan.error = "truncated PNG file (its " + type + " chunk claims " + std::to_string(length) + " bytes)";
      return scan;
    }
    const bool ancillary = std::islower(static_cast<unsigned char>(type[0])) != 0;
    if (type == "IEND") break;
    if (ancillary && length > kMaxPngChunkBytes) {
      // Readers allocate what a chunk claims before they read it.
      scan.left_out.push_back({offset, 12 + length});
      scan.notes.push_back("its " + type + " chunk of " + std::to_string(length) + " bytes is more than the " +
                           std::to_string(kMaxPngChunkBytes >> 20) + " MiB read of one chunk; left out");
      offset += 12 + length;
      continue;
    }
    if (type == "IHDR" && length == 13 && scan.width == 0) {
      uint8_t ihdr[13];
      if (!read_at(offset + 8, ihdr, sizeof ihdr)) break;
      scan.width = be32(ihdr);
      scan.height = be32(ihdr + 4);
      scan.bit_depth = ihdr[8];
    }
    const PngChunkSpan span{offset, 12 + length};
    offset += 12 + length;
    if (type != "tEXt" && type != "zTXt" && type != "iTXt" && type != "iCCP" && type != "eXIf") continue;

    std::vector<uint8_t> body(static_cast<size_t>(length));
    if (!read_at(span.offset + 8, body.data(), body.size())) break;
    Piece piece = piece_of(type, body, bound - used, work, work_bound);
    if (piece.kind == Piece::Exif && !piece.damaged && !piece.too_large && piece.bytes <= bound - used)
      if (std::optional<uint32_t> unit = leave_out_unknown_resolution_unit(body)) {
        // libvips would refuse the file for this one field.
        used += piece.bytes;
        scan.exif = std::move(body);
        scan.left_out.push_back(span);
        scan.notes.push_back(unknown_resolution_unit_note(*unit));
        continue;
      }
    if (!piece.damaged && !piece.too_large && piece.bytes <= bound - used) {
      used += piece.bytes;
      if (piece.kind == Piece::Text) scan.text.push_back({std::move(piece.keyword), std::move(piece.text)});
      continue;
    }
    scan.left_out.push_back(span);
    left_out.add(piece, scan.notes);
  }
  left_out.note(bound, scan.notes);
  return scan;
}

}  // namespace cli
