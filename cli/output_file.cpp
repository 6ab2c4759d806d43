#include "cli/output_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(int error) { return std::strerror(error); }

// "dir/name" split at its last slash; "name" lives in ".".
void split_path(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Wait { Ready, TimedOut, Cancelled, Failed };

// Waits for `events` on fd (or only for the deadline when fd is -1, up to `at_most`).
Wait wait_for(int fd, short events, const OutputOptions& options,
              Clock::duration at_most = Clock::duration::max()) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= options.deadline) return Wait::TimedOut;
    auto left = options.deadline - now;
    const bool capped = left > at_most;
    if (capped) left = at_most;
    const long long ms = std::min<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX);
    pollfd entries[2] = {{fd, events, 0}, {options.cancel_fd, POLLIN, 0}};
    int ready = poll(entries, 2, static_cast<int>(ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (entries[1].revents != 0) return Wait::Cancelled;
    if (entries[0].revents != 0) return Wait::Ready;
    if (capped) return Wait::Ready;  // the caller's own pause is over
  }
}

bool is_readable(int fd) {
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

// Where the kernel says an open descriptor's file lives, or "" when it cannot.
std::string path_of(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(PATH_MAX, '\0');
  ssize_t length = readlink(link.c_str(), path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size() || path[0] != '/') return "";
  path.resize(static_cast<size_t>(length));
  return path;
}

std::string folder_refusal(const std::string& folder, int error) {
  return "it can only be replaced through a new file beside it, and the folder " + folder +
         " cannot be written into (" + error_text(error) + ")";
}

}  // namespace

std::string replacement_refusal(const std::string& path) {
  struct stat st {};
  if (path.empty() || path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::string where = path, folder, name;
  if (char* resolved = realpath(path.c_str(), nullptr)) {  // a link's file is replaced where it lives
    where = resolved;
    free(resolved);
  }
  split_path(where, folder, name);
  if (access(folder.c_str(), W_OK | X_OK) == 0) return "";
  return folder_refusal(folder, errno);
}

// Why a path that would not open for writing cannot be written; "" for one that does not exist yet.
std::string unopened_refusal(const std::string& path, int open_error) {
  struct stat st {};
  switch (open_error) {
    case ENOENT: return "";
    case ENXIO:
      if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "it is a socket, which cannot be written as a file";
      return error_text(open_error);
    case ELOOP: return "it is a loop of symbolic links";
    case EISDIR: return "it is a folder";
    default: return error_text(open_error);
  }
}

bool is_fifo(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

OutputOpenResult OutputFile::open(const std::string& path, const OutputOptions& options) {
  OutputOpenResult result;
  if (path.empty()) {
    result.error = "no file name";
    return result;
  }
  OutputFile file;
  file.options_ = options;
  // No O_TRUNC: this only asks whether the path may be written and what it is.
  // O_NONBLOCK keeps a FIFO without a reader from blocking the open.
  host::UniqueFd target(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const int open_error = errno;
  struct stat link {};
  const bool is_link = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  if (!target && open_error == ENXIO && is_fifo(path)) {
    file.kind_ = OutputKind::Direct;
    file.fifo_path_ = path;  // connected when the image is ready
  } else if (!target && !(result.error = unopened_refusal(path, open_error)).empty()) {
    return result;
  } else if (!target && !is_link) {
    result.error = file.open_new_name(path);
  } else {
    if (!target) target.reset(file.create_link_target(path, result.error));
    if (target) result.error = file.open_existing(path, std::move(target), is_link);
  }
  if (result.error.empty()) result.file.emplace(std::move(file));
  return result;
}

std::string OutputFile::open_new_name(const std::string& path) {
  split_path(path, folder_path_, name_);
  if (name_.empty() || name_ == "." || name_ == "..") return "not a file name";
  folder_.reset(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_)
    return errno == ENOENT ? "the folder " + folder_path_ + " does not exist"
                           : "cannot open the folder " + folder_path_ + ": " + error_text(errno);
  if (faccessat(folder_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return error_text(errno);
  kind_ = OutputKind::Create;
  return "";
}

int OutputFile::create_link_target(const std::string& path, std::string& error) {
  // A dangling link: made real where it points, as a redirection would.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno == ENOENT ? "it is a symbolic link into a folder that does not exist" : error_text(errno);
    return -1;
  }
  created_target_ = true;
  return fd;
}

std::string OutputFile::open_existing(const std::string& path, host::UniqueFd target, bool is_link) {
  struct stat st {};
  if (fstat(target.get(), &st) != 0) return error_text(errno);
  if (isatty(target.get())) return "refusing to write an image to a terminal";
  replaced_.device = st.st_dev;
  replaced_.inode = st.st_ino;
  replaced_mode_ = st.st_mode;
  replaced_owner_ = st.st_uid;
  replaced_group_ = st.st_gid;
  kind_ = OutputKind::Direct;
  if (S_ISREG(st.st_mode)) {
    // Replaced by rename in the folder that holds it: for a link, the folder
    // the kernel reached, checked to still hold the very file it opened.
    const std::string where = is_link ? path_of(target.get()) : path;
    if (!where.empty()) split_path(where, folder_path_, name_);
    if (!name_.empty()) folder_.reset(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat named {};
    if (!folder_ || fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, st))
      return "it cannot be replaced through a new file beside it (the path changed as it was opened)";
    if (faccessat(folder_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return folder_refusal(folder_path_, errno);
    kind_ = OutputKind::Replace;
  }
  target_ = std::move(target);
  return "";
}

OutputOpenResult OutputFile::standard_output(const OutputOptions& options, int fd) {
  OutputOpenResult result;
  OutputFile file;
  file.options_ = options;
  file.kind_ = OutputKind::Direct;
  file.standard_ = true;
  file.truncated_ = true;  // what the shell opened is written as it stands
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    result.error = error_text(errno);
    return result;
  }
  // A pipe is opened anew, non-blocking, so that every write can wait with a
  // time limit without changing the descriptor the shell and others share.
  int own = -1;
  if (S_ISFIFO(st.st_mode))
    own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    result.error = error_text(errno);
    return result;
  }
  file.target_.reset(own);
  file.socket_ = S_ISSOCK(st.st_mode);
  file.small_writes_ = !S_ISREG(st.st_mode) && !file.socket_ && (fcntl(own, F_GETFL) & O_NONBLOCK) == 0;
  result.file.emplace(std::move(file));
  return result;
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : kind_(o.kind_),
      options_(o.options_),
      target_(std::move(o.target_)),
      folder_(std::move(o.folder_)),
      name_(std::move(o.name_)),
      folder_path_(std::move(o.folder_path_)),
      fifo_path_(std::move(o.fifo_path_)),
      temporary_(std::move(o.temporary_)),
      temporary_name_(std::exchange(o.temporary_name_, std::string())),
      temporary_path_(std::exchange(o.temporary_path_, std::string())),
      replaced_(o.replaced_),
      replaced_mode_(o.replaced_mode_),
      replaced_owner_(o.replaced_owner_),
      replaced_group_(o.replaced_group_),
      created_target_(std::exchange(o.created_target_, false)),
      truncated_(o.truncated_),
      size_(o.size_),
      failed_(o.failed_),
      committed_(std::exchange(o.committed_, true)),
      standard_(o.standard_),
      socket_(o.socket_),
      small_writes_(o.small_writes_),
      error_(std::move(o.error_)) {}

OutputFile::~OutputFile() {
  if (!committed_) discard();
}

void OutputFile::discard() {
  temporary_.reset();
  if (!temporary_name_.empty()) unlinkat(folder_.get(), temporary_name_.c_str(), 0);
  temporary_name_.clear();
  temporary_path_.clear();
  if (created_target_ && folder_) {
    // Only the empty file made for a dangling link, if that is still what the name holds.
    struct stat named {};
    if (fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == replaced_.device && named.st_ino == replaced_.inode)
      unlinkat(folder_.get(), name_.c_str(), 0);
  }
  created_target_ = false;
}

bool OutputFile::fail(const std::string& what) {
  failed_ = true;
  error_ = what;
  return false;
}

bool OutputFile::open_temporary() {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // A new file gets what creat() would give it; a replacement starts private
  // and takes the old file's permissions at commit().
  const mode_t mode = kind_ == OutputKind::Create ? 0666 : 0600;
  // ".NAME.nivrel-XXXXXX": a person who finds one left by a killed run can
  // tell whose it is. It must fit where the name itself fits: a long name
  // is cut, as the temporary name only has to be unique.
  static const std::string kMark = ".nivrel-";
  const size_t added = 1 + kMark.size() + 6;
  const long name_max = fpathconf(folder_.get(), _PC_NAME_MAX);
  const std::string stem =
      name_.substr(0, static_cast<size_t>(name_max > long(added) ? name_max : NAME_MAX) - added);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return fail("cannot make a temporary name: " + error_text(errno));
    std::string name = "." + stem + kMark;
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    int fd = openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      temporary_.reset(fd);
      temporary_name_ = name;
      temporary_path_ = (folder_path_ == "/" ? "" : folder_path_) + "/" + name;
      return true;
    }
    if (errno != EEXIST)
      return fail("cannot create a temporary file in " + folder_path_ + ": " + error_text(errno));
  }
  return fail("cannot create a temporary file in " + folder_path_ + ": every name tried is taken");
}

bool OutputFile::open_fifo_when_read() {
  for (;;) {
    int fd = ::open(fifo_path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      target_.reset(fd);
      struct stat st {};
      if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return fail("it changed while the image was being made");
      fifo_path_.clear();
      return true;
    }
    if (errno != ENXIO) return fail(error_text(errno));
    // Nobody reads yet; look again shortly.
    switch (wait_for(-1, 0, options_, std::chrono::milliseconds(20))) {
      case Wait::Ready: break;
      case Wait::TimedOut: return fail("nobody opened the FIFO for reading in time (--timeout SECONDS waits longer)");
      case Wait::Cancelled: return fail("interrupted");
      case Wait::Failed: return fail(error_text(errno));
    }
  }
}

bool OutputFile::write_directly(const uint8_t* data, size_t size) {
  host::SigpipeBlock no_sigpipe;  // a reader that goes away is an error, not the end of the program
  while (size > 0) {
    // Before each write, a pipe or socket that takes nothing is waited for
    // with the time limit and the interrupt in view.
    if (!socket_) {
      pollfd entry{target_.get(), POLLOUT, 0};
      if (poll(&entry, 1, 0) == 0) {
        switch (wait_for(target_.get(), POLLOUT, options_)) {
          case Wait::Ready: break;
          case Wait::TimedOut: return fail("the reader took no more data in time (--timeout SECONDS waits longer)");
          case Wait::Cancelled: return fail("interrupted");
          case Wait::Failed: return fail(error_text(errno));
        }
      }
    }
    // A pipe takes up to a page once it polls writable, so a blocking one
    // given no more than that cannot stall.
    const size_t chunk = small_writes_ ? std::min<size_t>(size, 4096) : size;
    ssize_t written = socket_ ? ::send(target_.get(), data, chunk, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(target_.get(), data, chunk);
    if (written > 0) {
      data += written;
      size -= static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      switch (wait_for(target_.get(), POLLOUT, options_)) {
        case Wait::Ready: continue;
        case Wait::TimedOut: return fail("the reader took no more data in time (--timeout SECONDS waits longer)");
        case Wait::Cancelled: return fail("interrupted");
        case Wait::Failed: return fail(error_text(errno));
      }
    }
    if (written < 0 && errno == EPIPE) {
      no_sigpipe.note_raised();
      if (standard_) return fail("the reader of the standard output has gone");
    }
    return fail(written < 0 ? error_text(errno) : "nothing could be written");
  }
  return true;
}

bool OutputFile::open_destination() {
  if (failed_) return false;
  if (committed_) return fail("written after commit");
  if (kind_ != OutputKind::Direct) return temporary_ || open_temporary();
  if (!fifo_path_.empty() && !open_fifo_when_read()) return false;
  if (!truncated_) {
    struct stat st {};
    if (fstat(target_.get(), &st) == 0 && S_ISREG(st.st_mode) && ftruncate(target_.get(), 0) != 0)
      return fail(error_text(errno));
    truncated_ = true;
  }
  return true;
}

bool OutputFile::write(const void* data, size_t size) {
  if (!failed_ && !committed_ && is_readable(options_.cancel_fd)) return fail("interrupted");
  if (!open_destination()) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (kind_ != OutputKind::Direct) {
    while (size > 0) {
      ssize_t written = ::write(temporary_.get(), bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return fail(written < 0 ? error_text(errno) : "nothing could be written");
      bytes += written;
      size -= static_cast<size_t>(written);
      size_ += static_cast<uint64_t>(written);
    }
    return true;
  }
  if (!write_directly(bytes, size)) return false;
  size_ += size;
  return true;
}

bool OutputFile::cut_back(uint64_t size) {
  if (failed_) return false;
  if (committed_) return fail("cut back after commit");
  if (!can_cut_back()) return fail("cannot cut back what was written directly");
  if (size > size_) return fail("cut back past the end");
  if (!temporary_) return true;  // nothing written yet
  if (ftruncate(temporary_.get(), static_cast<off_t>(size)) != 0 ||
      lseek(temporary_.get(), static_cast<off_t>(size), SEEK_SET) < 0)
    return fail(error_text(errno));
  size_ = size;
  return true;
}

bool OutputFile::commit() {
  if (!open_destination()) return false;  // whatever the bytes go into, even for no bytes
  if (kind_ == OutputKind::Direct) {
    struct stat st {};
    if (fstat(target_.get(), &st) == 0 && S_ISREG(st.st_mode) && fsync(target_.get()) != 0)
      return fail(error_text(errno));
    if (close(target_.release()) != 0 && S_ISREG(st.st_mode)) return fail(error_text(errno));
    committed_ = true;
    return true;
  }

  if (kind_ == OutputKind::Replace) {
    // Best effort: only the owner's permissions, never setuid, setgid or sticky.
    if (fchown(temporary_.get(), replaced_owner_, replaced_group_) != 0) {
      // Someone else's file becomes ours; its permission bits still apply.
    }
    if (fchmod(temporary_.get(), replaced_mode_ & 0777) != 0) return fail(error_text(errno));
  }
  if (fsync(temporary_.get()) != 0) return fail(error_text(errno));
  if (close(temporary_.release()) != 0) return fail(error_text(errno));
  if (is_readable(options_.cancel_fd)) return fail("interrupted");  // the last moment to give up

  if (kind_ == OutputKind::Replace) {
    struct stat named {};
    if (fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != replaced_.device || named.st_ino != replaced_.inode)
      return fail("it was replaced while the image was being made");
    if (renameat(folder_.get(), temporary_name_.c_str(), folder_.get(), name_.c_str()) != 0)
      return fail(error_text(errno));
  } else if (renameat2(folder_.get(), temporary_name_.c_str(), folder_.get(), name_.c_str(), RENAME_NOREPLACE) !=
             0) {
    if (errno == EEXIST) return fail("it was created by someone else while the image was being made");
    if (errno != EINVAL && errno != ENOSYS) return fail(error_text(errno));
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name too.
    if (linkat(folder_.get(), temporary_name_.c_str(), folder_.get(), name_.c_str(), 0) == 0) {
      unlinkat(folder_.get(), temporary_name_.c_str(), 0);
    } else if (errno == EEXIST) {
      return fail("it was created by someone else while the image was being made");
    } else if (renameat(folder_.get(), temporary_name_.c_str(), folder_.get(), name_.c_str()) != 0) {
      return fail(error_text(errno));
    }
  }
  temporary_name_.clear();
  temporary_path_.clear();
  created_target_ = false;
  committed_ = true;
  fsync(folder_.get());  // best effort: some file systems cannot sync a folder
  return true;
}

}  // namespace cli
