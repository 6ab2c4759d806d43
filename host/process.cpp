#include "host/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace host {

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms) / 1000.0);
  return text;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;
const char kClosedPipe[] = "the plug-in closed its pipe";

std::string error_text(int error) { return std::strerror(error); }

ChannelError closed_pipe() { return ChannelError(kClosedPipe, ChannelError::Reason::Closed); }
ChannelError cancelled() { return ChannelError("the wait for the plug-in was cancelled", ChannelError::Reason::Cancelled); }
ChannelError failed(const std::string& what) { return ChannelError(what, ChannelError::Reason::Failed); }

// `from` plus `limit`; a limit of a century or more never ends.
Clock::time_point after(Clock::time_point from, std::chrono::milliseconds limit) {
  if (limit >= std::chrono::hours(24 * 365 * 100)) return Clock::time_point::max();
  return from + std::max(limit, std::chrono::milliseconds(0));
}

// Milliseconds left until `deadline` for one poll, rounded up, at most `cap`.
int poll_timeout(Clock::time_point deadline, int cap = INT_MAX) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, cap));
}

// How often a host without pidfd looks whether the child has ended.
constexpr int kExitPollMs = 50;

// The child's dup2 onto 0, 1 and 2 must never land on a descriptor it still
// needs, so every descriptor handed to it lives above them.
UniqueFd above_stdio(UniqueFd fd) {
  if (!fd || fd.get() > STDERR_FILENO) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) throw StartError("cannot start the plug-in: " + error_text(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw StartError("cannot create a pipe: " + error_text(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  return {above_stdio(std::move(read_end)), above_stdio(std::move(write_end))};
}

void make_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    throw StartError("cannot set up the plug-in's pipes: " + error_text(errno));
}

// The file the child's stdout and stderr go to. A file, not a pipe, so a
// chatty child never blocks on output nobody reads. Its size is sealed at
// twice the limit (at least 64 KiB of slack), so a child that writes without
// end cannot fill memory; the slack lets a write that crosses the limit still
// land, and only the first `limit` bytes are ever shown.
UniqueFd make_capture_file(size_t limit) {
  UniqueFd file(memfd_create("nivrel-plugin-output", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) {
    const char* dir = getenv("TMPDIR");
    file = UniqueFd(open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  }
  if (!file) throw StartError("cannot create a file for the plug-in's stderr: " + error_text(errno));

  constexpr size_t kMaxCapacity = size_t{1} << 40;
  size_t capped = std::min(limit, kMaxCapacity);
  size_t capacity = capped + std::max(capped, size_t{64 * 1024});
  // Without sealing (O_TMPFILE) the file can grow, but what is shown stays bounded.
  if (ftruncate(file.get(), static_cast<off_t>(capacity)) == 0)
    fcntl(file.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  return above_stdio(std::move(file));
}

bool contains_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::vector<std::string> child_environment(const LaunchOptions& options) {
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const auto& [name, value] : options.environment) {
    if (name.empty() || name.find('=') != std::string::npos || contains_nul(name) || contains_nul(value))
      throw StartError("invalid environment variable for the plug-in: \"" + name + "\"");
    auto same = std::find_if(overrides.begin(), overrides.end(),
                             [&key = name](const auto& entry) { return entry.first == key; });
    if (same != overrides.end())
      same->second = value;
    else
      overrides.emplace_back(name, value);
  }

  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const auto& o) { return o.first == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// What a child that failed to start writes to the host before it exits.
struct ChildFailure {
  enum Step : int { Descriptors = 1, Exec = 2, Group = 3 };
  int step = 0;
  int error = 0;
};

// Everything the child needs, prepared before vfork: afterwards it may make
// only async-signal-safe calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int stdin_fd;
  int output_fd;
  int read_fd;
  int write_fd;
  int failure_fd;
  pid_t parent;
};

[[noreturn]] void fail_in_child(int failure_fd, int step) {
  ChildFailure failure;
  failure.step = step;
  failure.error = errno;
  ssize_t ignored = ::write(failure_fd, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

bool close_between(unsigned first, unsigned last) {
  if (first > last) return true;
  if (close_range(first, last, 0) == 0) return true;
  if (errno != ENOSYS) return false;
  rlimit open_files{};
  if (getrlimit(RLIMIT_NOFILE, &open_files) != 0) return false;
  rlim_t end = std::min<rlim_t>(open_files.rlim_cur, static_cast<rlim_t>(last) + 1);
  for (rlim_t fd = first; fd < end; ++fd) close(static_cast<int>(fd));
  return true;
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // A group of its own, so that whatever it starts can be stopped with it;
  // and an end should the host's thread end first.
  if (setpgid(0, 0) != 0) fail_in_child(plan.failure_fd, ChildFailure::Group);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan.failure_fd, ChildFailure::Group);
  if (getppid() != plan.parent) _exit(127);  // the host is already gone

  // The child starts from a clean signal state whatever the host's thread had.
  // It came with every signal blocked: none of the host's handlers may run
  // while it shares the host's memory, so they go before anything is unblocked.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    if (signal_number == SIGKILL || signal_number == SIGSTOP ||
        sigaction(signal_number, nullptr, &current) != 0)
      continue;
    if (current.sa_handler != SIG_IGN || signal_number == SIGPIPE) sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t nothing;
  sigemptyset(&nothing);
  sigprocmask(SIG_SETMASK, &nothing, nullptr);

  if (dup2(plan.stdin_fd, STDIN_FILENO) < 0 || dup2(plan.output_fd, STDOUT_FILENO) < 0 ||
      dup2(plan.output_fd, STDERR_FILENO) < 0)
    fail_in_child(plan.failure_fd, ChildFailure::Descriptors);

  // Close everything above stderr but the two pipe ends and the failure pipe
  // (close-on-exec, so it goes at exec).
  int keep[3] = {plan.read_fd, plan.write_fd, plan.failure_fd};
  std::sort(keep, keep + 3);
  unsigned next = STDERR_FILENO + 1;
  for (int fd : keep) {
    if (!close_between(next, static_cast<unsigned>(fd) - 1)) fail_in_child(plan.failure_fd, ChildFailure::Descriptors);
    next = static_cast<unsigned>(fd) + 1;
  }
  if (!close_between(next, UINT_MAX)) fail_in_child(plan.failure_fd, ChildFailure::Descriptors);

  if (fcntl(plan.read_fd, F_SETFD, 0) < 0 || fcntl(plan.write_fd, F_SETFD, 0) < 0)
    fail_in_child(plan.failure_fd, ChildFailure::Descriptors);

  execve(plan.program, plan.argv, plan.envp);
  fail_in_child(plan.failure_fd, ChildFailure::Exec);
}

ExitStatus status_from(int wait_status) {
  ExitStatus status;
  if (WIFEXITED(wait_status)) {
    status.kind = ExitStatus::Kind::Exited;
    status.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    status.kind = ExitStatus::Kind::Signaled;
    status.signal = WTERMSIG(wait_status);
  }
  return status;
}

// The child's status once it has ended; nullopt while it runs (only when
// not blocking).
std::optional<ExitStatus> reap(pid_t pid, bool block) {
  for (;;) {
    int wait_status = 0;
    pid_t reaped = waitpid(pid, &wait_status, block ? 0 : WNOHANG);
    if (reaped == pid) return status_from(wait_status);
    if (reaped == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // Someone else reaped it: how it ended is lost, and it must not pass for clean.
    ExitStatus unknown;
    unknown.kind = ExitStatus::Kind::Exited;
    unknown.code = -1;
    return unknown;
  }
}

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// True once the child has ended; it is left to be reaped, so that its pid,
// and with it its process group's id, cannot be reused meanwhile.
bool has_exited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // someone else reaped it
  }
}

bool readable(const pollfd& entry) { return (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0; }

}  // namespace

SigpipeBlock::SigpipeBlock() {
  sigemptyset(&sigpipe_);
  sigaddset(&sigpipe_, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
}

SigpipeBlock::~SigpipeBlock() {
  if (raised_ && !was_pending_) {
    timespec no_wait{};
    while (sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool cancel_requested(int cancel_fd) {
  if (cancel_fd < 0) return false;
  pollfd entry{cancel_fd, POLLIN, 0};
  while (poll(&entry, 1, 0) < 0)
    if (errno != EINTR) return false;
  return readable(entry);
}

std::string ExitStatus::describe() const {
  switch (kind) {
    case Kind::Running:
      return "still running";
    case Kind::Exited:
      return "exit status " + std::to_string(code);
    case Kind::Signaled: {
      const char* name = sigdescr_np(signal);
      return "killed by signal " + std::to_string(signal) + " (" + (name ? name : "unknown signal") + ")";
    }
  }
  return "unknown";
}

bool LaunchOptions::operator==(const LaunchOptions& o) const {
  return program == o.program && mode == o.mode && protocol_argument == o.protocol_argument &&
         launcher == o.launcher && environment == o.environment && time_limit == o.time_limit &&
         run_limit == o.run_limit && stderr_limit == o.stderr_limit && cancel_fd == o.cancel_fd &&
         use_pidfd == o.use_pidfd;
}

namespace {

// The plug-in's command line, as GIMP gives it: the program (behind its
// loader, if any), -gimp, the protocol's argument, the two pipes, the mode.
std::vector<std::string> plugin_arguments(const LaunchOptions& options, int to_child, int from_child) {
  std::vector<std::string> arguments = options.launcher;
  arguments.push_back(options.program);
  arguments.push_back("-gimp");
  if (!options.protocol_argument.empty()) arguments.push_back(options.protocol_argument);
  arguments.insert(arguments.end(), {std::to_string(to_child), std::to_string(from_child), options.mode, "0"});
  return arguments;
}

// The failure pipe closes at a successful exec; anything read from it means
// the program never ran: why, or nullopt when it did run.
std::optional<std::string> failure_before_exec(int failures) {
  ChildFailure failure;
  ssize_t got;
  do {
    got = ::read(failures, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  if (got != static_cast<ssize_t>(sizeof failure)) return std::string("the child failed before exec");
  if (failure.step == ChildFailure::Exec) return error_text(failure.error);
  if (failure.step == ChildFailure::Group) return "setting up its process group failed: " + error_text(failure.error);
  return "setting up its descriptors failed: " + error_text(failure.error);
}

}  // namespace

PluginProcess PluginProcess::start(const LaunchOptions& options) {
  bool nul = contains_nul(options.program) || contains_nul(options.mode) || contains_nul(options.protocol_argument);
  for (const std::string& part : options.launcher) nul |= contains_nul(part);
  if (nul) throw StartError("cannot start the plug-in: its path, loader or mode contains a NUL byte");

  Pipe to_child = make_pipe();
  Pipe from_child = make_pipe();
  Pipe failures = make_pipe();
  UniqueFd dev_null = above_stdio(UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!dev_null) throw StartError("cannot open /dev/null: " + error_text(errno));
  UniqueFd capture = make_capture_file(options.stderr_limit);
  make_nonblocking(to_child.write_end.get());
  make_nonblocking(from_child.read_end.get());

  std::vector<std::string> arguments = plugin_arguments(options, to_child.read_end.get(), from_child.write_end.get());
  const std::string& executable = options.launcher.empty() ? options.program : options.launcher.front();
  std::vector<std::string> environment = child_environment(options);
  std::vector<char*> argv = pointers_to(arguments);
  std::vector<char*> envp = pointers_to(environment);
  const ChildPlan plan{executable.c_str(),          argv.data(),
                       envp.data(),                 dev_null.get(),
                       capture.get(),               to_child.read_end.get(),
                       from_child.write_end.get(),  failures.write_end.get(),
                       getpid()};

  const auto started = Clock::now();
  // vfork: the child borrows the host's memory until its exec instead of a
  // copy of its page tables; fork's copy, and the flushes it sends to every
  // thread, cost more than a small image's whole run once the host holds
  // images and runs files on several threads. Signals stay blocked meanwhile.
  sigset_t all_signals, previous_mask;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
  pid_t pid = vfork();
  if (pid == 0) run_child(plan);
  const int start_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (pid < 0) throw StartError("cannot start " + options.program + ": " + error_text(start_error));
  // The child does the same; whichever comes first, the group exists before
  // anything else can happen to it. Refused once the child has run exec.
  setpgid(pid, pid);

  // From here on the object owns the child: any way out kills and reaps it.
  PluginProcess process;
  process.pid_ = pid;
  if (options.use_pidfd) process.pidfd_ = UniqueFd(open_pidfd(pid));
  process.cancel_fd_ = options.cancel_fd;
  process.time_limit_ = options.time_limit;
  process.run_limit_ = options.run_limit;
  process.run_deadline_ = after(started, options.run_limit);
  process.stderr_limit_ = options.stderr_limit;
  process.to_child_ = std::move(to_child.write_end);
  process.from_child_ = std::move(from_child.read_end);
  process.stderr_file_ = std::move(capture);
  to_child.read_end.reset();
  from_child.write_end.reset();
  failures.write_end.reset();

  if (std::optional<std::string> failed = failure_before_exec(failures.read_end.get())) {
    process.kill();
    throw StartError("cannot start " + options.program + ": " + *failed);
  }
  return process;
}

PluginProcess::PluginProcess(PluginProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::exchange(o.status_, ExitStatus{})),
      to_child_(std::move(o.to_child_)),
      from_child_(std::move(o.from_child_)),
      stderr_file_(std::move(o.stderr_file_)),
      pidfd_(std::move(o.pidfd_)),
      cancel_fd_(o.cancel_fd_),
      time_limit_(o.time_limit_),
      run_limit_(o.run_limit_),
      run_deadline_(o.run_deadline_),
      message_deadline_(std::exchange(o.message_deadline_, std::nullopt)),
      stderr_limit_(o.stderr_limit_),
      read_buffer_(std::move(o.read_buffer_)),
      read_offset_(std::exchange(o.read_offset_, 0)),
      read_end_(std::exchange(o.read_end_, 0)),
      awaiting_answer_(std::exchange(o.awaiting_answer_, false)) {}

PluginProcess& PluginProcess::operator=(PluginProcess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) kill();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, ExitStatus{});
    to_child_ = std::move(o.to_child_);
    from_child_ = std::move(o.from_child_);
    stderr_file_ = std::move(o.stderr_file_);
    pidfd_ = std::move(o.pidfd_);
    cancel_fd_ = o.cancel_fd_;
    time_limit_ = o.time_limit_;
    run_limit_ = o.run_limit_;
    run_deadline_ = o.run_deadline_;
    message_deadline_ = std::exchange(o.message_deadline_, std::nullopt);
    stderr_limit_ = o.stderr_limit_;
    read_buffer_ = std::move(o.read_buffer_);
    read_offset_ = std::exchange(o.read_offset_, 0);
    read_end_ = std::exchange(o.read_end_, 0);
    awaiting_answer_ = std::exchange(o.awaiting_answer_, false);
  }
  return *this;
}

PluginProcess::~PluginProcess() {
  if (pid_ > 0) kill();
}

void PluginProcess::write(const uint8_t* data, size_t size) {
  SigpipeBlock sigpipe_blocked;
  write(data, size, sigpipe_blocked);
}

PluginProcess::Deadline PluginProcess::next_deadline() const {
  if (message_deadline_) return *message_deadline_;
  const Clock::time_point wait_end = after(Clock::now(), time_limit_);
  if (run_deadline_ <= wait_end) return {run_deadline_, true};
  return {wait_end, false};
}

void PluginProcess::throw_timed_out(const Deadline& deadline) const {
  if (deadline.run_limit)
    throw ChannelError("the plug-in ran longer than its limit of " + seconds_text(run_limit_),
                       ChannelError::Reason::RunLimit);
  throw ChannelError("the plug-in did not answer within " + seconds_text(time_limit_),
                     ChannelError::Reason::WaitLimit);
}

// Waits until `fd` is ready for `events` (or hung up). Ends early, throwing,
// when the wait is cancelled, the deadline passes, or the child ends with
// nothing left to read: its descendants may hold the pipe open for ever, but
// they were not asked anything, and they are stopped at once.
void PluginProcess::wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd entries[3] = {{fd, events, 0}, {-1, 0, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    pollfd* cancel = nullptr;
    pollfd* ended = nullptr;
    if (cancel_fd_ >= 0) (cancel = &entries[count++])->fd = cancel_fd_, cancel->events = POLLIN;
    if (pidfd_) (ended = &entries[count++])->fd = pidfd_.get(), ended->events = POLLIN;

    const int ready = poll(entries, count, poll_timeout(deadline.at, pidfd_ ? INT_MAX : kExitPollMs));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw failed("waiting for the plug-in failed: " + error_text(errno));
    }
    if (cancel && readable(*cancel)) throw cancelled();
    if (entries[0].revents != 0) return;
    if (ended ? readable(*ended) : has_exited(pid_)) {
      ::kill(-pid_, SIGKILL);  // the leader is not reaped yet: the group's id is still its own
      throw closed_pipe();
    }
    if (Clock::now() >= deadline.at) throw_timed_out(deadline);
  }
}

// Reads what is there, at least one byte. `wait_first` skips a read that
// would most likely find nothing yet.
size_t PluginProcess::read_some(uint8_t* into, size_t size, bool wait_first) {
  const Deadline deadline = next_deadline();
  const int fd = from_child_.get();
  if (wait_first) wait_ready(fd, POLLIN, deadline);
  for (;;) {
    ssize_t got = ::read(fd, into, size);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) throw closed_pipe();
    if (errno == EAGAIN)
      wait_ready(fd, POLLIN, deadline);
    else if (errno != EINTR)
      throw failed("reading from the plug-in failed: " + error_text(errno));
  }
}

void PluginProcess::write(const uint8_t* data, size_t size, SigpipeBlock& sigpipe_blocked) {
  if (!to_child_) throw closed_pipe();
  awaiting_answer_ = true;
  const Deadline deadline = next_deadline();
  while (size > 0) {
    ssize_t written = ::write(to_child_.get(), data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<size_t>(written);
    } else if (written < 0 && errno == EAGAIN) {
      wait_ready(to_child_.get(), POLLOUT, deadline);
    } else if (written < 0 && errno == EPIPE) {
      sigpipe_blocked.note_raised();
      throw closed_pipe();
    } else if (written < 0 && errno != EINTR) {
      throw failed("writing to the plug-in failed: " + error_text(errno));
    }
  }
}

void PluginProcess::send(const wire2::Message& message) { write(wire2::encode(message)); }

void PluginProcess::read(uint8_t* into, size_t size) {
  while (size > 0) {
    size_t buffered = read_end_ - read_offset_;
    if (buffered > 0) {
      size_t taken = std::min(buffered, size);
      std::memcpy(into, read_buffer_.data() + read_offset_, taken);
      read_offset_ += taken;
      into += taken;
      size -= taken;
      continue;
    }
    if (!from_child_) throw closed_pipe();
    if (size >= kReadChunk) {  // big enough to skip the copy through the buffer
      size_t got = read_some(into, size, std::exchange(awaiting_answer_, false));
      into += got;
      size -= got;
      continue;
    }
    if (read_buffer_.size() < kReadChunk) read_buffer_.resize(kReadChunk);
    read_offset_ = 0;
    read_end_ = 0;
    read_end_ = read_some(read_buffer_.data(), read_buffer_.size(), std::exchange(awaiting_answer_, false));
  }
}

// The time limit counts for the whole of one message, in either protocol.
template <class Decode>
auto PluginProcess::receive_with(Decode decode) {
  message_deadline_.reset();
  message_deadline_ = next_deadline();
  struct Clear {
    std::optional<Deadline>& deadline;
    ~Clear() { deadline.reset(); }
  } clear{message_deadline_};
  return decode(*this);
}

wire2::Message PluginProcess::receive(const wire2::DecodeLimits& limits) {
  return receive_with([&](PluginProcess& self) { return wire2::decode(self, limits); });
}

wire3::Message PluginProcess::receive3(const wire2::DecodeLimits& limits) {
  return receive_with([&](PluginProcess& self) { return wire3::decode(self, limits); });
}

// Waits until the child has ended, leaving it unreaped; false when the
// deadline passes or the wait is cancelled first.
bool PluginProcess::wait_for_exit(const Deadline& deadline) {
  for (;;) {
    if (has_exited(pid_)) return true;
    if (cancel_requested(cancel_fd_)) return false;
    const int timeout = poll_timeout(deadline.at, pidfd_ ? INT_MAX : kExitPollMs);
    if (timeout == 0 && Clock::now() >= deadline.at) return false;
    pollfd entries[2] = {{pidfd_ ? pidfd_.get() : -1, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
    if (poll(entries, 2, timeout) < 0 && errno != EINTR) return false;
  }
}

ExitStatus PluginProcess::end_group() {
  // Until the child is reaped its pid names the group, so this reaches only
  // its own group: the child if it still runs, and everything left in it.
  ::kill(-pid_, SIGKILL);
  status_ = *reap(pid_, true);
  pidfd_.reset();
  return status_;
}

ExitStatus PluginProcess::finish() {
  to_child_.reset();
  from_child_.reset();
  if (pid_ <= 0 || status_.kind != ExitStatus::Kind::Running) return status_;
  wait_for_exit(next_deadline());
  return end_group();
}

ExitStatus PluginProcess::kill() {
  // The kill comes before the pipes close: a closed pipe would end a child
  // that is writing or reading on its own (SIGPIPE, EOF) first, and the
  // report would blame it instead of the host.
  if (pid_ > 0 && status_.kind == ExitStatus::Kind::Running) end_group();
  to_child_.reset();
  from_child_.reset();
  return status_;
}

void PluginProcess::restart_run_limit() { run_deadline_ = after(Clock::now(), run_limit_); }

void PluginProcess::extend_run_limit(Clock::duration time) {
  if (time > Clock::duration::zero() && run_deadline_ < Clock::time_point::max() - time) run_deadline_ += time;
}

std::string PluginProcess::stderr_text() {
  if (!stderr_file_) return {};
  // The child writes through the same open file, so the shared offset is how far it got.
  off_t written = lseek(stderr_file_.get(), 0, SEEK_CUR);
  if (written <= 0) return {};
  std::string text(std::min(static_cast<size_t>(written), stderr_limit_), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = pread(stderr_file_.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (n == 0 || errno != EINTR)
      break;
  }
  text.resize(got);
  return text;
}

}  // namespace host
