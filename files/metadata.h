// What nivrel-run keeps of a file's metadata: text as UTF-8, an EXIF block
// that later readers can parse, and no more of it all than a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/picture.h"

namespace cli {

// The most metadata kept of one file (ICC profile, EXIF, XMP and text,
// counted decompressed). Print and camera profiles reach a few MiB and
// editing histories in XMP some more; a file's memory stays its pixels'
// plus this.
constexpr size_t kMaxMetadataBytes = size_t{32} << 20;

// ISO 8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view latin1);
// The text itself when it is well-formed UTF-8, else read as Latin-1.
std::string as_utf8(std::string_view text);

// A keyword or profile name as PNG wants it: 1-79 printable Latin-1
// characters, no leading, trailing or doubled spaces. UTF-8 in, Latin-1 out.
bool png_keyword(const std::string& utf8, std::string& latin1);

// Why an EXIF block (from its TIFF header on) cannot be parsed, or "".
std::string exif_fault(const std::vector<uint8_t>& exif);
// The smallest EXIF block that holds an orientation: a TIFF header and one
// directory with that one entry (for a file that had the orientation alone).
std::vector<uint8_t> exif_holding_orientation(int orientation);

// The note for an EXIF block left out for that fault.
std::string malformed_exif_note(const std::string& fault);

// The note for an EXIF resolution left out for its unknown unit.
std::string unknown_resolution_unit_note(uint32_t unit);

// An XMP packet as XML can hold it: without the NUL bytes a writer may add
// after it. False when a NUL lies inside, where it would cut the packet short
// for every reader that takes it as text (a PNG file's, libvips').
bool settle_xmp(std::vector<uint8_t>& xmp);
// The note for an XMP packet left out for a NUL inside.
extern const char kXmpWithNulNote[];

// The bytes a metadata record holds: profile, EXIF, XMP and every text entry.
size_t metadata_bytes(const Metadata& m);

// Names for a note: up to a few, quoted, then how many more ("\"a\", \"b\" and 3 more").
std::string some_names(const std::vector<std::string>& names);

// The note for metadata left out for the bound; `pieces` name what
// ("the XMP packet", "the text entries ...").
std::string left_out_note(size_t bound, const std::vector<std::string>& pieces);
// "the text entry \"a\"" or "the text entries \"a\" and \"b\"".
std::string text_entries_named(const std::vector<std::string>& keywords);

// Makes a file's metadata what nivrel-run keeps and can write, so that what
// is written reads back the same: text as UTF-8, an entry whose keyword no
// PNG file can hold left out, a malformed EXIF block left out, an EXIF
// resolution in a unit libvips does not know left out, an XMP packet with a
// NUL inside left out, and no more than `bound` bytes in all (profile
// first, then EXIF, XMP and the text entries in order). What was left out
// is told in `notes`.
void settle_metadata(Metadata& m, size_t bound, std::vector<std::string>& notes);

}  // namespace cli
