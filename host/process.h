// A plug-in process started the way GIMP starts one: two pipes, six
// arguments, stderr captured, every wait bounded by a time limit.
//
// The plug-in runs in a process group of its own, and whenever it ends, or
// is stopped, the whole group is killed: children it leaves behind go with
// it. A descendant that leaves the group (setsid, setpgid) escapes this; the
// host does not make itself a child subreaper to catch those, because that is
// a property of the whole process and would hand a library user's other
// orphans to it. The plug-in also gets SIGKILL should the thread that
// started it end first (PR_SET_PDEATHSIG), so that a host killed outright
// leaves no plug-in running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "files/unique_fd.h"
#include "host/limits.h"
#include "host/wire2.h"
#include "host/wire3.h"

namespace host {

// How a process ended.
struct ExitStatus {
  enum class Kind { Running, Exited, Signaled };
  Kind kind = Kind::Running;
  int code = 0;    // exit status when Exited
  int signal = 0;  // signal number when Signaled
  bool clean() const { return kind == Kind::Exited && code == 0; }
  std::string describe() const;  // "exit status 1", "killed by signal 9 (Killed)", "still running"
};

// The plug-in could not be started at all (missing or not executable, ...).
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A time limit as messages give it: "2 s", "1.5 s".
std::string seconds_text(std::chrono::milliseconds limit);

// The plug-in closed its pipe or ended, did not answer in time, or the wait
// was cancelled. The message says which; `reason` tells them apart.
class ChannelError : public std::runtime_error {
 public:
  enum class Reason {
    Closed,     // end of file, a closed pipe, or the plug-in ended
    Failed,     // a system call failed
    WaitLimit,  // no answer within the time limit of one wait
    RunLimit,   // the time limit of the whole process ran out
    Cancelled,  // the cancel descriptor became readable
  };
  ChannelError(const std::string& what, Reason reason) : std::runtime_error(what), reason_(reason) {}
  Reason reason() const { return reason_; }
  bool timed_out() const { return reason_ == Reason::WaitLimit || reason_ == Reason::RunLimit; }

 private:
  Reason reason_;
};

// True when `cancel_fd` (if any, -1 for none) is readable or hung up.
bool cancel_requested(int cancel_fd);

// Blocks SIGPIPE for the calling thread while it lives, so that a write to a
// closed pipe fails with EPIPE instead of killing the host. A SIGPIPE raised
// meanwhile is consumed before the old mask comes back; one that was already
// pending belongs to someone else and is left alone. Holding one across a
// stretch of writes saves each write its own mask changes. Use it only on
// the thread that made it.
class SigpipeBlock {
 public:
  SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock();
  void note_raised() { raised_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool raised_ = false;
};

struct LaunchOptions {
  std::string program;                                           // path of the plug-in executable
  std::string mode = "-run";                                     // "-query", "-init" or "-run"
  // libgimp-3.0 wants its protocol version ("277") right after "-gimp"; empty for libgimp-2.0.
  std::string protocol_argument;
  // Programs and options to run the plug-in through (a build root's loader); empty: run it directly.
  std::vector<std::string> launcher;
  std::vector<std::pair<std::string, std::string>> environment;  // set on top of the host's own
  std::chrono::milliseconds time_limit = limits::kDefaultWaitLimit;  // longest wait for one message or write
  std::chrono::milliseconds run_limit = limits::kDefaultRunLimit;    // longest life, counted from the start
  size_t stderr_limit = limits::kMaxStderrBytes;                     // bytes of stderr kept; the rest is dropped
  // Every wait also watches this descriptor (-1: none); once it is readable
  // or hung up, the wait ends with ChannelError::Reason::Cancelled. It is
  // never read: one byte written to it (say from a signal handler, into a
  // self-pipe) cancels every wait from then on. A descriptor that is not
  // open counts as cancelled.
  int cancel_fd = -1;
  // Watch for the plug-in's exit through a pidfd; false, or a kernel without
  // pidfd_open (before 5.3) or a sandbox that refuses it, polls for it every
  // 50 ms instead.
  bool use_pidfd = true;

  bool operator==(const LaunchOptions& o) const;
  bool operator!=(const LaunchOptions& o) const { return !(*this == o); }
};

// A running plug-in. Destroying it kills and reaps the child if it is still
// running; no descriptor of the host's reaches the child but its two pipe ends
// and stdin/stdout/stderr.
class PluginProcess : public wire2::ByteSource {
 public:
  // Starts the program with argv: program, "-gimp", [protocol argument,] read fd, write fd, mode, "0",
  // after the launcher's entries if there is one.
  // Throws StartError when it cannot be started.
  static PluginProcess start(const LaunchOptions& options);

  PluginProcess(PluginProcess&&) noexcept;
  PluginProcess& operator=(PluginProcess&&) noexcept;
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;
  ~PluginProcess() override;

  // Writes every byte, or throws ChannelError (pipe closed, plug-in ended,
  // time limit, cancelled).
  // A closed pipe never raises SIGPIPE in the host.
  void write(const uint8_t* data, size_t size);
  void write(const std::vector<uint8_t>& bytes) { write(bytes.data(), bytes.size()); }
  // As write, on a thread that holds `blocked`.
  void write(const uint8_t* data, size_t size, SigpipeBlock& blocked);
  void write(const std::vector<uint8_t>& bytes, SigpipeBlock& blocked) {
    write(bytes.data(), bytes.size(), blocked);
  }
  void send(const wire2::Message& message);

  // Reads exactly `size` bytes, or throws ChannelError (end of file, the
  // plug-in ended, time limit, cancelled). The plug-in's exit is noticed
  // even while a descendant still holds its pipe open.
  void read(uint8_t* into, size_t size) override;
  // Reads one whole message; the time limit counts for all of it, so a
  // plug-in cannot stretch one message out byte by byte.
  wire2::Message receive(const wire2::DecodeLimits& limits);
  // The same for a libgimp-3.0 plug-in.
  wire3::Message receive3(const wire2::DecodeLimits& limits);

  // Closes the host's pipe ends, then waits up to the time limit for the
  // child to exit, killing it (SIGKILL) once the limit has passed or the
  // wait is cancelled; then kills what is left of its process group.
  ExitStatus finish();
  // Kills the child and its process group at once and reaps the child.
  ExitStatus kill();

  // Counts the run limit from now on: a process started ahead of its run
  // waits for it on the host's account, not its own.
  void restart_run_limit();
  // Moves the end of the run limit on by `time` the host spent on its own
  // account (waiting for pixels), not the plug-in's.
  void extend_run_limit(std::chrono::steady_clock::duration time);

  pid_t pid() const { return pid_; }
  // What the child has written to stderr so far (up to stderr_limit bytes).
  std::string stderr_text();

 private:
  PluginProcess() = default;

  using Clock = std::chrono::steady_clock;
  struct Deadline {
    Clock::time_point at;
    bool run_limit;  // the whole process's limit, not one wait's
  };
  Deadline next_deadline() const;
  void wait_ready(int fd, short events, const Deadline& deadline);
  size_t read_some(uint8_t* into, size_t size, bool wait_first);
  bool wait_for_exit(const Deadline& deadline);
  ExitStatus end_group();
  [[noreturn]] void throw_timed_out(const Deadline& deadline) const;

  pid_t pid_ = -1;
  ExitStatus status_;
  UniqueFd to_child_;
  UniqueFd from_child_;
  UniqueFd stderr_file_;  // an unlinked file that the child's stderr goes to
  UniqueFd pidfd_;        // readable once the child has ended; none on kernels without pidfd_open
  int cancel_fd_ = -1;
  std::chrono::milliseconds time_limit_ = limits::kDefaultWaitLimit;
  std::chrono::milliseconds run_limit_ = limits::kDefaultRunLimit;
  Clock::time_point run_deadline_ = Clock::time_point::max();
  std::optional<Deadline> message_deadline_;  // while receive() reads one message
  template <class Decode>
  auto receive_with(Decode decode);
  size_t stderr_limit_ = limits::kMaxStderrBytes;
  std::vector<uint8_t> read_buffer_;
  size_t read_offset_ = 0;
  size_t read_end_ = 0;  // bytes of read_buffer_ that hold data
  bool awaiting_answer_ = false;  // written to since the last read: the answer is rarely there yet
};

}  // namespace host
