// The private folders a run makes in the temporary folder, named after the
// process that owns them, so that the next run can remove those whose owner
// is gone (killed outright, or a power cut) without touching anyone else's.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace host {

// "<pid>.<start time>.<boot id>.<pid namespace>": the process's id, when it
// started (clock ticks since boot), the first digits of the boot's id and
// its pid namespace's inode, which together name one process across pid
// reuse, reboots and containers sharing a folder. Empty when /proc cannot say.
std::string owner_tag(pid_t pid);

// Removes every folder in `base` named nivrel-<purpose>-<owner tag>-XXXXXX
// that belongs to this user and whose owner process is gone; a link, a file
// or a folder of another user is never touched, nor one whose owner runs or
// lives in another pid namespace (its pid cannot be looked up from here).
// Returns how many it removed.
size_t sweep_abandoned_directories(const std::string& base);

// The temporary folder: $TMPDIR, else /tmp.
std::string temp_base();

// A private directory that is removed, with whatever was put in it, when this goes.
class TempDirectory {
 public:
  // Makes nivrel-<purpose>-<owner tag>-XXXXXX in temp_base(). Throws
  // std::runtime_error when it cannot be made.
  static TempDirectory create(const std::string& purpose);

  TempDirectory() = default;
  TempDirectory(TempDirectory&& o) noexcept;
  TempDirectory& operator=(TempDirectory&& o) noexcept;
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() { remove(); }

  const std::string& path() const { return path_; }

 private:
  explicit TempDirectory(std::string path) : path_(std::move(path)) {}
  void remove();
  std::string path_;
};

}  // namespace host
