// Where this process's program lies: nivrel-run finds its private files
// (the plug-ins, the libvips module) relative to it.
#pragma once

#include <string>

namespace cli {

// This process's own folder, from /proc; "" when it cannot be read.
std::string own_directory();

// `relative`, a path from nivrel-run's own folder, as messages name it:
// "/usr/lib/nivrel", not "/usr/bin/../lib/nivrel". Taken apart by its words,
// which is exact: the kernel gives this process's own folder with every link
// resolved.
std::string from_own_directory(const std::string& own_directory, const std::string& relative);

}  // namespace cli
