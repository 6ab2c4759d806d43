// SIGINT, SIGTERM and SIGHUP turned into something a program can wait on.
#pragma once

#include <string>
#include <thread>

namespace cli {

// While it lives, SIGINT, SIGTERM and SIGHUP no longer end the process: each
// one is noted and makes fd() readable (a self-pipe), so waits that poll fd()
// can stop and clean up. One guard at a time; the old handlers come back
// when it goes.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  bool ok() const { return read_end_ >= 0; }  // false: the pipe or a handler could not be set up
  int fd() const { return read_end_; }        // readable once a signal has come; never drained
  int signal_number() const;                  // the first signal that came, 0 while none has
  bool interrupted() const { return signal_number() != 0; }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

// While it lives, a signal seen by `guard` kills (SIGKILL) every child
// process of this one, so that a run waiting on a plug-in ends at once. For
// hosts that cannot be told to stop a run themselves.
class KillChildrenOnInterrupt {
 public:
  explicit KillChildrenOnInterrupt(const InterruptGuard& guard);
  ~KillChildrenOnInterrupt();
  KillChildrenOnInterrupt(const KillChildrenOnInterrupt&) = delete;
  KillChildrenOnInterrupt& operator=(const KillChildrenOnInterrupt&) = delete;

 private:
  std::thread watcher_;
  int stop_read_ = -1;
  int stop_write_ = -1;
};

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
std::string signal_name(int signal_number);

}  // namespace cli
