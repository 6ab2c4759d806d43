// SIGINT, SIGTERM and SIGHUP turned into something a program can wait on.
#pragma once

#include <string>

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

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
std::string signal_name(int signal_number);

}  // namespace cli
