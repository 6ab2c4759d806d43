#include "host/conversion_cache.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/unique_fd.h"

namespace host {
namespace {

const char kFolder[] = "babl";
const char kFile[] = "babl-fishes";
const char kHeader[] = "#BABL_";
const char kEntryEnd[] = "\n----\n";
// babl's file holds a few hundred bytes a conversion path; far more than
// any plug-in makes, and little to read.
constexpr off_t kMaxBytes = 1 << 20;

bool absolute(const char* path) { return path && path[0] == '/'; }

// `name` in `parent`, opened when it is a folder of this user that no one
// else may write to, and made first (mode 700) when `make` says so; a link
// is never followed. `missing` tells a folder not there yet from one refused.
UniqueFd own_folder(int parent, const char* name, bool make, bool& missing) {
  if (make && mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return {};
  UniqueFd folder(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  missing = !folder && errno == ENOENT;
  struct stat facts {};
  if (!folder || fstat(folder.get(), &facts) != 0 || !S_ISDIR(facts.st_mode) || facts.st_uid != geteuid() ||
      (facts.st_mode & 022) != 0)
    return {};
  return folder;
}

// The bytes of the regular file `name` in `folder`, when it is one and not too large.
std::optional<std::string> read_file(int folder, const char* name) {
  UniqueFd file(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat facts {};
  if (!file || fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size > kMaxBytes)
    return std::nullopt;
  std::string bytes(static_cast<size_t>(facts.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(file.get(), &bytes[done], bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // shrunk while read, or unreadable
    done += static_cast<size_t>(n);
  }
  return bytes;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `name` in `folder` as a whole: readers see the old file or the
// new one, never a part. No fsync: a file lost to a power cut is measured
// again, and one torn is refused by babl's own checks.
void replace_file(int folder, const char* name, const std::string& bytes) {
  std::random_device random;
  const std::string temporary = "." + std::string(name) + "." + std::to_string(random()) + std::to_string(random());
  UniqueFd file(openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return;
  const bool written = write_all(file.get(), bytes);
  file.reset();
  if (!written || renameat(folder, temporary.c_str(), folder, name) != 0) unlinkat(folder, temporary.c_str(), 0);
}

bool looks_like_cache(const std::string& bytes) {
  return bytes.compare(0, sizeof kHeader - 1, kHeader) == 0 && bytes.find('\n') != std::string::npos;
}

size_t entries(const std::string& bytes) {
  size_t count = 0;
  for (size_t at = bytes.find(kEntryEnd); at != std::string::npos; at = bytes.find(kEntryEnd, at + 1)) ++count;
  return count;
}

// Whether `found` is worth keeping over `kept`: babl rewrites its file at
// every exit, with use counts that change, so only a new babl (another
// first line) or more conversion paths are.
bool knows_more(const std::string& found, const std::string& kept) {
  if (!looks_like_cache(found)) return false;
  if (kept.empty()) return true;
  if (found.substr(0, found.find('\n')) != kept.substr(0, kept.find('\n'))) return true;
  return entries(found) > entries(kept);
}

UniqueFd open_plugin_folder(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

ConversionCache::ConversionCache(const char* cache_home, const char* home, const std::string& build) {
  if (absolute(cache_home)) base_ = cache_home;
  else if (absolute(home)) base_ = std::string(home) + "/.cache";
  else return;
  if (build.empty() || build.find('/') != std::string::npos || build[0] == '.') return;
  build_ = build;
  bool missing = false;
  UniqueFd folder = open_folder(false, missing);
  if (!folder && !missing) return;  // refused: left out
  folder_ = base_ + "/nivrel/" + build_;
  if (!folder) return;
  if (std::optional<std::string> kept = read_file(folder.get(), kFile); kept && looks_like_cache(*kept))
    kept_ = std::move(*kept);
}

UniqueFd ConversionCache::open_folder(bool make, bool& missing) const {
  missing = false;
  if (make && mkdir(base_.c_str(), 0700) != 0 && errno != EEXIST) return {};
  UniqueFd parent(open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    missing = errno == ENOENT;
    return {};
  }
  UniqueFd own = own_folder(parent.get(), "nivrel", make, missing);
  if (!own) return {};
  return own_folder(own.get(), build_.c_str(), make, missing);
}

ConversionCache::ConversionCache(const std::string& build)
    : ConversionCache(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"), build) {}

void ConversionCache::seed(const std::string& plugin_cache_home) const {
  std::string kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    kept = kept_;
  }
  if (kept.empty()) return;
  UniqueFd home = open_plugin_folder(plugin_cache_home);
  if (!home || mkdirat(home.get(), kFolder, 0700) != 0) return;
  UniqueFd folder(openat(home.get(), kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  UniqueFd file(openat(folder.get(), kFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file && !write_all(file.get(), kept)) {
    file.reset();
    unlinkat(folder.get(), kFile, 0);  // a part would only be measured anew; none is simpler
  }
}

void ConversionCache::collect(const std::string& plugin_cache_home) {
  UniqueFd home = open_plugin_folder(plugin_cache_home);
  if (!home) return;
  UniqueFd folder(openat(home.get(), kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  if (std::optional<std::string> found = read_file(folder.get(), kFile); found && !folder_.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (knows_more(*found, kept_)) {
      bool missing = false;
      if (UniqueFd kept_folder = open_folder(true, missing)) replace_file(kept_folder.get(), kFile, *found);
      kept_ = std::move(*found);
    }
  }
  unlinkat(folder.get(), kFile, 0);
  unlinkat(folder.get(), (std::string(kFile) + "~").c_str(), 0);  // babl's own half-written file
  folder.reset();
  unlinkat(home.get(), kFolder, AT_REMOVEDIR);
}

}  // namespace host
