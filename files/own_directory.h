// Where this process's program lies: nivrel-run finds its private files
// (the plug-ins, the libvips module) relative to it.
#pragma once

#include <string>

namespace cli {

// This process's own folder, from /proc; "" when it cannot be read.
std::string own_directory();

}  // namespace cli
