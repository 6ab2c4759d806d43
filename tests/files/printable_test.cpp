/*
 * Pins the exact strings that printable and quoted return. A table drives printable through
 * readable text, control bytes, malformed UTF-8 and invisible direction or line characters;
 * separate checks cover quoted, which adds quotes and an optional length limit.
 */
#include "files/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

TEST(Printable, EscapesWhatCouldChangeTheTerminalAndKeepsTextReadable) {
  // A literal is split where a hex digit follows a hex escape: in "\x9b" "2J" the 2 would
  // otherwise join the escape.
  const struct {
    const char* what;
    // A std::string can hold the NUL row, whose length 4 is given explicitly; a bare literal would
    // end at the NUL.
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text", "Nivrel: 50 % done", "Nivrel: 50 % done"},
      {"UTF-8 text", "Farbe \xc3\xa4\xe2\x82\xac \xf0\x9f\x8e\xa8", "Farbe \xc3\xa4\xe2\x82\xac \xf0\x9f\x8e\xa8"},
      {"a forged line", "done\nnivrel-run: the run succeeded", "done\\nnivrel-run: the run succeeded"},
      {"CR, tab", "a\rb\tc", "a\\rb\\tc"},
      {"escape sequences", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"backslash", "C:\\x1b", "C:\\\\x1b"},
      {"a lone continuation byte", "a\x80z", "a\\x80z"},
      {"a cut sequence", "a\xe2\x82", "a\\xe2\\x82"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"a C1 control (CSI)", "\xc2\x9b" "2J", "\\u{009b}2J"},
      {"a right-to-left override", "abc\xe2\x80\xaetxt.exe", "abc\\u{202e}txt.exe"},
      {"an isolate", "\xe2\x81\xa6x", "\\u{2066}x"},
      {"a line separator", "a\xe2\x80\xa8" "b", "a\\u{2028}b"},
      {"quotes stay", "say \"hi\"", "say \"hi\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

TEST(Printable, QuotedEscapesTheQuoteAndCutsOnlyBetweenCharacters) {
  EXPECT_EQ(quoted("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(quoted(""), "\"\"");
  // The limit counts input bytes, and the dots stand outside the closing quote.
  EXPECT_EQ(quoted("abcdef", 3), "\"abc\"...");
  // Text exactly as long as the limit gets no dots.
  EXPECT_EQ(quoted("abc", 3), "\"abc\"");
  // The limit falls inside the three bytes of the euro sign: it is left out whole.
  EXPECT_EQ(quoted("ab\xe2\x82\xac" "cd", 4), "\"ab\"...");
  // Two letters plus three euro bytes make 5, so the sign just fits.
  EXPECT_EQ(quoted("ab\xe2\x82\xac" "cd", 5), "\"ab\xe2\x82\xac\"...");
  // Bytes that are not UTF-8 are cut where the limit says, and escaped.
  EXPECT_EQ(quoted("a\x80\x80\x80\x80\x80z", 4), "\"a\\x80\\x80\\x80\"...");
}

}  // namespace
}  // namespace host
