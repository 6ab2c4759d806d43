#include "host/temp_directory.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

const char kPrefix[] = "nivrel-";
constexpr size_t kRandomPart = 6;  // mkdtemp's XXXXXX

// Field 22 of /proc/<pid>/stat, the start time; "" when there is no such process.
std::string start_time(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!file || !std::getline(file, stat)) return "";
  const size_t name_end = stat.rfind(')');  // the command name may hold anything but ends at the last ')'
  if (name_end == std::string::npos) return "";
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index)
    if (!(fields >> field)) return "";
  return field;
}

std::string boot_id() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id, digits;
  std::getline(file, id);
  for (char c : id)
    if (std::isxdigit(static_cast<unsigned char>(c)) && digits.size() < 8)
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return digits.empty() ? "0" : digits;
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The inode number of a process's pid namespace; "" when /proc cannot say.
std::string pid_namespace(pid_t pid) {
  char target[64] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/pid";
  if (readlink(link.c_str(), target, sizeof target - 1) <= 0) return "";
  std::string digits;
  for (const char* c = target; *c; ++c)
    if (std::isdigit(static_cast<unsigned char>(*c))) digits += *c;
  return digits;
}

struct Owner {
  pid_t pid;
  std::string start, boot, pid_namespace;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// The owner named in a folder's name, if the name is one this host makes:
// nivrel-<purpose>-<pid>.<start>.<boot>.<pid namespace>-XXXXXX.
bool parse_owner(const std::string& name, Owner& owner) {
  if (name.rfind(kPrefix, 0) != 0 || name.size() < sizeof kPrefix + kRandomPart + 1) return false;
  const size_t random_dash = name.size() - kRandomPart - 1;
  if (name[random_dash] != '-') return false;
  const size_t owner_dash = name.rfind('-', random_dash - 1);
  if (owner_dash == std::string::npos || owner_dash < sizeof kPrefix - 1) return false;  // no purpose
  const std::vector<std::string> fields = split(name.substr(owner_dash + 1, random_dash - owner_dash - 1), '.');
  if (fields.size() != 4) return false;
  const std::string& pid = fields[0];
  owner.start = fields[1];
  owner.boot = fields[2];
  owner.pid_namespace = fields[3];
  if (!all_digits(pid) || !all_digits(owner.start) || !all_digits(owner.pid_namespace) || owner.boot.empty() ||
      owner.boot.size() > 8 || owner.boot.find_first_not_of("0123456789abcdef") != std::string::npos)
    return false;
  const long long value = std::atoll(pid.c_str());
  if (value <= 0 || value > 1 << 30) return false;
  owner.pid = static_cast<pid_t>(value);
  return true;
}

// `self`: this process, as the folders it owns name it.
bool owner_is_gone(const Owner& owner, const Owner& self) {
  if (owner.boot != self.boot) return true;  // it ran before the last reboot
  // Its pid means another process here (a container sharing the folder): it cannot be told, so it stays.
  if (owner.pid_namespace != self.pid_namespace) return false;
  // This process's own folders, many at once when it works on many files, need no look into /proc.
  if (owner.pid == self.pid && owner.start == self.start) return false;
  const std::string start = start_time(owner.pid);
  return start.empty() || start != owner.start;  // no such process, or another one has its pid now
}

}  // namespace

std::string owner_tag(pid_t pid) {
  const std::string start = start_time(pid);
  const std::string space = pid_namespace(pid);
  if (start.empty() || space.empty()) return "";
  return std::to_string(pid) + "." + start + "." + boot_id() + "." + space;
}

std::string temp_base() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  return error ? std::string("/tmp") : base.string();
}

size_t sweep_abandoned_directories(const std::string& base) {
  const Owner self{getpid(), start_time(getpid()), boot_id(), pid_namespace(getpid())};
  if (self.start.empty() || self.pid_namespace.empty()) return 0;  // no /proc: nobody's liveness can be told
  DIR* dir = opendir(base.c_str());
  if (!dir) return 0;
  std::vector<std::string> abandoned;
  while (const dirent* entry = readdir(dir)) {
    Owner owner;
    if (!parse_owner(entry->d_name, owner) || !owner_is_gone(owner, self)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) abandoned.emplace_back(entry->d_name);
  }
  closedir(dir);
  size_t removed = 0;
  for (const std::string& name : abandoned) {
    std::error_code ignored;
    if (std::filesystem::remove_all(std::filesystem::path(base) / name, ignored) > 0) ++removed;
  }
  return removed;
}

TempDirectory TempDirectory::create(const std::string& purpose) {
  std::string tag = owner_tag(getpid());
  std::string pattern =
      (std::filesystem::path(temp_base()) / (kPrefix + purpose + "-" + (tag.empty() ? "" : tag + "-") + "XXXXXX"))
          .string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot create a temporary directory for the " + purpose + ": " +
                             std::strerror(errno));
  return TempDirectory(pattern);
}

TempDirectory::TempDirectory(TempDirectory&& o) noexcept : path_(std::exchange(o.path_, {})) {}

TempDirectory& TempDirectory::operator=(TempDirectory&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void TempDirectory::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace host
