/*
 * Turns the metadata read from a picture file into a form that can be written back, and words a
 * note for what is dropped. settle_metadata drives the rest in two passes over one Metadata
 * record: the first repairs or removes each malformed part, the second measures what remains
 * against the bound and drops parts that do not fit. The checks must come first, so that a part
 * about to be removed uses up none of the bound.
 */
#include "files/metadata.h"

#include <algorithm>
#include <cstring>

#include "files/exif_facts.h"
#include "files/printable.h"

namespace cli {

std::string latin1_to_utf8(std::string_view latin1) {
  std::string utf8;
  utf8.reserve(latin1.size());
  for (char c : latin1) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      utf8 += c;
    } else {
      // A byte from 0x80 up becomes two: 0xE9 gives 0xC3 0xA9, so the result can outgrow the
      // reserved size.
      utf8 += static_cast<char>(0xC0 | (u >> 6));
      utf8 += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return utf8;
}

std::string as_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = host::utf8_sequence_length(text.substr(i));
    // One malformed sequence makes the whole text count as Latin-1, including the parts already
    // passed, so the result never mixes two readings.
    if (length == 0) return latin1_to_utf8(text);
    i += length;
  }
  return std::string(text);
}

bool png_keyword(const std::string& utf8, std::string& latin1) {
  latin1.clear();
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x80) {
      // Latin-1 ends at U+00FF, which UTF-8 writes in two bytes, so a longer sequence can be
      // refused by its lead byte.
      if ((c & 0xE0) != 0xC0 || i + 1 >= utf8.size()) return false;
      const unsigned next = static_cast<unsigned char>(utf8[++i]);
      if ((next & 0xC0) != 0x80) return false;
      c = ((c & 0x1F) << 6) | (next & 0x3F);
      // The lower limit refuses overlong forms of ASCII, the control codes from 0x80 and the
      // no-break space 0xA0.
      if (c < 0xA1 || c > 0xFF) return false;
    } else if (c < 0x20 || c > 0x7E) {
      return false;
    }
    if (c == ' ' && (latin1.empty() || latin1.back() == ' ')) return false;
    latin1.push_back(static_cast<char>(c));
  }
  // The length is counted in Latin-1 bytes: 79 accented letters pass although they take 158 bytes
  // of UTF-8.
  return !latin1.empty() && latin1.size() <= 79 && latin1.back() != ' ';
}

std::string exif_fault(const std::vector<uint8_t>& exif) {
  // The lambdas below index without checks; these 8 bytes cover the byte-order mark, the 42 and
  // the directory offset.
  if (exif.size() < 8) return "it is shorter than its header";
  const bool little = exif[0] == 'I' && exif[1] == 'I';
  if (!little && !(exif[0] == 'M' && exif[1] == 'M')) return "it has no byte-order mark";
  auto u16 = [&](size_t at) {
    return little ? uint32_t(exif[at]) | uint32_t(exif[at + 1]) << 8 : uint32_t(exif[at]) << 8 | exif[at + 1];
  };
  auto u32 = [&](size_t at) {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return "its header is not a TIFF header";
  const uint64_t first = u32(4);
  // 64-bit arithmetic keeps an offset near 2^32 from wrapping past this test.
  if (first < 8 || first + 2 > exif.size()) return "its first directory lies outside it";
  const uint64_t entries = u16(static_cast<size_t>(first));
  // A directory is a 2-byte count and 12 bytes an entry: at offset 8 with one entry it needs 22
  // bytes. Neither the entries' contents nor the offset of a next directory is looked at.
  if (first + 2 + entries * 12 > exif.size()) return "its first directory runs past its end";
  return "";
}

std::vector<uint8_t> exif_holding_orientation(int orientation) {
  // Little-endian; IFD0 at 8 with one SHORT entry (tag 0x0112), no next directory.
  return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
          static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
}

std::string malformed_exif_note(const std::string& fault) {
  return "its EXIF block is malformed (" + fault + "); not kept";
}

std::string unknown_resolution_unit_note(uint32_t unit) {
  return "its EXIF resolution is in an unknown unit (" + std::to_string(unit) + "); left out";
}

const char kXmpWithNulNote[] = "its XMP packet holds a NUL byte, which XML cannot; not kept";

bool settle_xmp(std::vector<uint8_t>& xmp) {
  while (!xmp.empty() && xmp.back() == 0) xmp.pop_back();
  return std::find(xmp.begin(), xmp.end(), 0) == xmp.end();
}

size_t metadata_bytes(const Metadata& m) {
  size_t total = m.icc.size() + m.exif.size() + m.xmp.size();
  for (const TextEntry& t : m.text) total += t.keyword.size() + t.text.size();
  return total;
}

std::string some_names(const std::vector<std::string>& names) {
  constexpr size_t kShown = 4;
  std::string text;
  // Five names are all shown, since "and 1 more" would take the place of a single name; six give
  // four and "and 2 more".
  const size_t shown = names.size() > kShown + 1 ? kShown : names.size();
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += host::quoted(names[i], 80);
  }
  if (shown < names.size()) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

std::string text_entries_named(const std::vector<std::string>& keywords) {
  return std::string(keywords.size() == 1 ? "the text entry " : "the text entries ") + some_names(keywords);
}

std::string left_out_note(size_t bound, const std::vector<std::string>& pieces) {
  std::string list;
  for (size_t i = 0; i < pieces.size(); ++i)
    list += (i == 0 ? "" : i + 1 == pieces.size() ? " and " : ", ") + pieces[i];
  const std::string size = bound % (1 << 20) == 0 ? std::to_string(bound >> 20) + " MiB"
                                                  : std::to_string(bound) + " bytes";
  return "its metadata is more than the " + size + " kept of a file; left out: " + list;
}

void settle_metadata(Metadata& m, size_t bound, std::vector<std::string>& notes) {
  if (!m.exif.empty())
    if (std::string fault = exif_fault(m.exif); !fault.empty()) {
      notes.push_back(malformed_exif_note(fault));
      m.exif.clear();
    }
  if (std::optional<uint32_t> unit = leave_out_unknown_resolution_unit(m.exif))
    notes.push_back(unknown_resolution_unit_note(*unit));
  if (!settle_xmp(m.xmp)) {
    notes.push_back(kXmpWithNulNote);
    m.xmp.clear();
  }
  std::vector<TextEntry> kept;
  std::vector<std::string> unwritable;
  for (TextEntry& t : m.text) {
    t.keyword = as_utf8(t.keyword);
    t.text = as_utf8(t.text);
    std::string latin1;
    if (png_keyword(t.keyword, latin1))
      kept.push_back(std::move(t));
    else
      unwritable.push_back(t.keyword);
  }
  m.text = std::move(kept);
  if (!unwritable.empty())
    notes.push_back(std::string(unwritable.size() == 1 ? "the keyword of its text entry " : "the keywords of its text entries ") +
                    some_names(unwritable) + (unwritable.size() == 1 ? " is" : " are") +
                    " not one a PNG file can hold; not kept");

  // Measured only now because the conversion to UTF-8 may have lengthened the text.
  if (metadata_bytes(m) <= bound) return;
  std::vector<std::string> left_out;
  size_t used = 0;
  auto keep = [&](size_t size) {
    // `used` never passes `bound`, so the subtraction cannot wrap, as adding `size` to `used`
    // might.
    if (size > bound - used) return false;
    used += size;
    return true;
  };
  // An absent part has size 0 and always fits, so the note names only parts the file had.
  if (!keep(m.icc.size())) m.icc.clear(), left_out.push_back("the colour profile");
  if (!keep(m.exif.size())) m.exif.clear(), left_out.push_back("the EXIF block");
  if (!keep(m.xmp.size())) m.xmp.clear(), left_out.push_back("the XMP packet");
  // `kept` was moved from above; clearing it gives it a known state before reuse.
  kept.clear();
  std::vector<std::string> dropped;
  for (TextEntry& t : m.text) {
    // An entry too large for the room left does not end the loop: a smaller one after it may still
    // be kept.
    if (keep(t.keyword.size() + t.text.size()))
      kept.push_back(std::move(t));
    else
      dropped.push_back(t.keyword);
  }
  m.text = std::move(kept);
  if (!dropped.empty())
    left_out.push_back(text_entries_named(dropped));
  notes.push_back(left_out_note(bound, left_out));
}

}  // namespace cli
