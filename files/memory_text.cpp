/*
 * Words a byte count as GiB with one decimal, or below that as MiB rounded up: 1 byte gives "1
 * MiB".
 */
#include "files/memory_text.h"

#include <cstdio>

namespace cli {

std::string memory_text(uint64_t bytes) {
  char text[32];
  if (bytes >= uint64_t{1} << 30)
    std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(uint64_t{1} << 30));
  else
    std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>((bytes + (1 << 20) - 1) >> 20));
  return text;
}

}  // namespace cli
