// Amounts of memory as messages give them.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

// "1.5 GiB", "640 MiB".
std::string memory_text(uint64_t bytes);

}  // namespace cli
