/*
 * Finds the running program's folder through its /proc link and builds tidy paths from it.
 */
#include "files/own_directory.h"

#include <unistd.h>

#include <filesystem>

namespace cli {

std::string own_directory() {
  std::string path(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long path short without an error, so a result that fills the buffer counts as
  // a failure.
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return "";
  path.resize(static_cast<size_t>(length));
  return path.substr(0, path.rfind('/'));
}

std::string from_own_directory(const std::string& own_directory, const std::string& relative) {
  std::string path = std::filesystem::path(own_directory + "/" + relative).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace cli
