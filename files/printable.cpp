/*
 * Escapes text in one pass from left to right, appending to a string the caller owns. Both
 * string-building functions run the same loop: ASCII bytes go through a switch, while a byte of
 * 0x80 or more starts a sequence that must pass the length check before it is decoded, since the
 * decoder checks nothing itself. No state is kept between calls.
 */
#include "files/printable.h"

#include <cstdint>
#include <cstdio>

namespace host {
namespace {

void append_byte_escape(std::string& out, unsigned char byte) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\x%02x", byte);
  out += escape;
}

void append_code_point_escape(std::string& out, char32_t code_point) {
  char escape[16];
  std::snprintf(escape, sizeof escape, "\\u{%04x}", static_cast<unsigned>(code_point));
  out += escape;
}

// Appends the escaped form of `text`; `quote` is escaped as well when given.
void append_printable(std::string& out, std::string_view text, char quote) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = utf8_sequence_length(text.substr(i));
      // Only one byte is consumed here, so a good character right after a stray byte is still
      // recognised on the next turn.
      if (length == 0) {
        append_byte_escape(out, c);
        ++i;
        continue;
      }
      const char32_t code_point = utf8_code_point(text.substr(i), length);
      if (is_invisible_control(code_point))
        append_code_point_escape(out, code_point);
      else
        out.append(text.data() + i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          append_byte_escape(out, c);
        else if (quote && c == static_cast<unsigned char>(quote))
          (out += '\\') += static_cast<char>(c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
}

}  // namespace

size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (s[0] < 0x80) return 1;
  size_t length;
  uint32_t min;
  uint32_t code;
  if ((s[0] & 0xe0) == 0xc0) length = 2, min = 0x80, code = s[0] & 0x1f;
  else if ((s[0] & 0xf0) == 0xe0) length = 3, min = 0x800, code = s[0] & 0x0f;
  else if ((s[0] & 0xf8) == 0xf0) length = 4, min = 0x10000, code = s[0] & 0x07;
  else return 0;
  if (text.size() < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((s[k] & 0xc0) != 0x80) return 0;
    code = (code << 6) | (s[k] & 0x3f);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2f, below the 0x80 that two bytes must
  // reach.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

char32_t utf8_code_point(std::string_view sequence, size_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(sequence.data());
  if (length == 1) return s[0];
  // The shift leaves the lead byte's payload bits: 0x1f for length 2, 0x0f for 3, 0x07 for 4.
  char32_t code = s[0] & (0x7f >> length);
  for (size_t k = 1; k < length; ++k) code = (code << 6) | (s[k] & 0x3f);
  return code;
}

bool is_invisible_control(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A quote of 0 means none is escaped; a NUL byte in the text is caught earlier as a control.
  append_printable(out, text, 0);
  return out;
}

std::string quoted(std::string_view text, size_t limit) {
  bool cut = false;
  // Being longer than the limit also keeps text[end] in range below. With limit 8 and a two-byte
  // character at bytes 7 and 8, end moves back to 7. The limit counts input bytes, so escapes can
  // make the result longer.
  if (text.size() > limit) {
    // Back up to the start of a character so that none is cut in two.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80 && limit - end < 3) --end;
    if ((static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end = limit;  // not UTF-8 there anyway
    text = text.substr(0, end);
    cut = true;
  }
  std::string out = "\"";
  append_printable(out, text, '"');
  out += '"';
  if (cut) out += "...";
  return out;
}

}  // namespace host
