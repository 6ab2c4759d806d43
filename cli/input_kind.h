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
  // A PNG's header: its size in pixels and bits per sample (0: not a PNG).
  uint32_t width = 0, height = 0;
  int bit_depth = 0;
};

// Looks at a named regular file; "-" and anything else give an empty kind.
InputKind inspect_input(const std::string& path);

// The kind of a file that starts with `head` (as many of its first bytes as it has, up to 64).
std::string format_of_head(const uint8_t* head, size_t size);

}  // namespace cli
