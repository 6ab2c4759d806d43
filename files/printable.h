// Text from a plug-in (or from a file name) made safe to show on a terminal:
// it stays on one line and can neither move the cursor, change the
// terminal's state, nor turn the rest of the line around.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

// Well-formed UTF-8 text comes back unchanged except for:
//   backslash               \\        (so that every escape below is unambiguous)
//   newline, CR, tab        \n \r \t
//   other C0 controls, DEL  \xNN      (ESC is \x1b)
//   a byte that is not part of well-formed UTF-8   \xNN
//   C1 controls, bidirectional controls, line and paragraph separators
//                           \u{XXXX}
std::string printable(std::string_view text);

// printable(text) with '"' escaped as \" too, between double quotes. With a
// limit, at most that many bytes of `text` are shown (never half a
// character) and "..." follows the closing quote when some were left out.
std::string quoted(std::string_view text, size_t limit = std::string_view::npos);

// The length of the well-formed UTF-8 sequence that starts `text`, or 0 when
// it does not start with one (overlong forms, surrogates and code points
// past U+10FFFF are not well-formed).
size_t utf8_sequence_length(std::string_view text);

// The code point of a well-formed sequence of `length` bytes.
char32_t utf8_code_point(std::string_view sequence, size_t length);

// True for a code point that reorders or breaks the text around it when
// shown: C1 controls, the bidirectional marks, embeddings, overrides and
// isolates, and the Unicode line and paragraph separators.
bool is_invisible_control(char32_t code_point);

}  // namespace host
