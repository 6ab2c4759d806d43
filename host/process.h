// A plug-in process started the way GIMP starts one: two pipes, six
// arguments, stderr captured, every wait bounded by a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "host/wire2.h"

namespace host {

// Owns one file descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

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

// The plug-in closed its pipe, or did not answer within the time limit.
// The message says which; `timed_out` tells them apart.
class ChannelError : public std::runtime_error {
 public:
  ChannelError(const std::string& what, bool timed_out)
      : std::runtime_error(what), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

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
  std::vector<std::pair<std::string, std::string>> environment;  // set on top of the host's own
  std::chrono::milliseconds time_limit{60'000};                  // longest wait for any one read or write
  size_t stderr_limit = 1 << 20;                                 // bytes of stderr kept; the rest is dropped
};

// A running plug-in. Destroying it kills and reaps the child if it is still
// running; no descriptor of the host's reaches the child but its two pipe ends
// and stdin/stdout/stderr.
class PluginProcess : public wire2::ByteSource {
 public:
  // Starts the program with argv: program, "-gimp", read fd, write fd, mode, "0".
  // Throws StartError when it cannot be started.
  static PluginProcess start(const LaunchOptions& options);

  PluginProcess(PluginProcess&&) noexcept;
  PluginProcess& operator=(PluginProcess&&) noexcept;
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;
  ~PluginProcess() override;

  // Writes every byte, or throws ChannelError (pipe closed, time limit).
  // A closed pipe never raises SIGPIPE in the host.
  void write(const uint8_t* data, size_t size);
  void write(const std::vector<uint8_t>& bytes) { write(bytes.data(), bytes.size()); }
  // As write, on a thread that holds `blocked`.
  void write(const uint8_t* data, size_t size, SigpipeBlock& blocked);
  void write(const std::vector<uint8_t>& bytes, SigpipeBlock& blocked) {
    write(bytes.data(), bytes.size(), blocked);
  }
  void send(const wire2::Message& message);

  // Reads exactly `size` bytes, or throws ChannelError (end of file, time limit).
  void read(uint8_t* into, size_t size) override;
  wire2::Message receive(const wire2::DecodeLimits& limits);

  // Closes the host's pipe ends, then waits up to the time limit for the
  // child to exit, killing it (SIGKILL) once the limit has passed.
  ExitStatus finish();
  // Kills the child at once and reaps it.
  ExitStatus kill();

  pid_t pid() const { return pid_; }
  // What the child has written to stderr so far (up to stderr_limit bytes).
  std::string stderr_text();

 private:
  PluginProcess() = default;

  pid_t pid_ = -1;
  ExitStatus status_;
  UniqueFd to_child_;
  UniqueFd from_child_;
  UniqueFd stderr_file_;  // an unlinked file that the child's stderr goes to
  std::chrono::milliseconds time_limit_{60'000};
  size_t stderr_limit_ = 1 << 20;
  std::vector<uint8_t> read_buffer_;
  size_t read_offset_ = 0;
  size_t read_end_ = 0;  // bytes of read_buffer_ that hold data
  bool awaiting_answer_ = false;  // written to since the last read: the answer is rarely there yet
};

}  // namespace host
