/*
 * Turns signals into a readable descriptor through a pipe. The constructor publishes the write end
 * and installs the handler, which notes the first signal and writes a byte; the destructor undoes
 * this. The state is global because a handler receives no object, hence one guard at a time.
 */
#include "cli/interrupt.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace cli {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler may touch: a descriptor and a number, both lock-free.
std::atomic<int> g_write_end{-1};
std::atomic<int> g_first_signal{0};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void on_signal(int number) {
  const int saved_errno = errno;
  int none = 0;
  // Replaces only a 0: SIGINT followed by SIGTERM stays SIGINT.
  g_first_signal.compare_exchange_strong(none, number);
  const int fd = g_write_end.load();
  if (fd >= 0) {
    const char byte = 1;
    ssize_t ignored = ::write(fd, &byte, 1);  // a full pipe is readable already
    (void)ignored;
  }
  // The interrupted code may be about to read errno, which write can change.
  errno = saved_errno;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_end_ = ends[0];
  write_end_ = ends[1];
  g_first_signal.store(0);
  // Must precede the handlers, or an early signal would be noted without making the pipe readable.
  g_write_end.store(write_end_);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int number : kSignals) sigaddset(&action.sa_mask, number);
  action.sa_flags = SA_RESTART;  // every wait that matters polls fd(); the rest just carry on
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    if (sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      while (i-- > 0) sigaction(kSignals[i], &g_previous[i], nullptr);
      g_write_end.store(-1);
      close(read_end_);
      close(write_end_);
      read_end_ = write_end_ = -1;
      return;
    }
  }
}

InterruptGuard::~InterruptGuard() {
  if (read_end_ < 0) return;
  // Handlers go first, so that none installed here writes to a closed or reused descriptor.
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_write_end.store(-1);
  close(read_end_);
  close(write_end_);
}

int InterruptGuard::signal_number() const { return g_first_signal.load(); }

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal_number);
  }
}

}  // namespace cli
