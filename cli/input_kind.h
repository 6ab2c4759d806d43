// What an input file is, told from its first bytes before it is read:
// its format's name and whether its coding loses detail.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

struct InputKind {
  std::string format;  // "PNG", "JPEG", "WebP", ...; "" when not known (standard input, an unknown format)
  bool lossy = false;  // JPEG, or WebP whose image is VP8-coded
  uint64_t bytes = 0;  // the file's size; 0 for anything but a regular file
};

// Looks at a named regular file; "-" and anything else give an empty kind.
InputKind inspect_input(const std::string& path);

// The kind of a file that starts with `head` (as many of its first bytes as it has, up to 64).
std::string format_of_head(const uint8_t* head, size_t size);

}  // namespace cli
