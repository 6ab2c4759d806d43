/*
 * Raises real signals in the test process to check that a guard records the first one, makes its
 * descriptor readable and, once destroyed, gives the earlier handler back.
 */
#include "cli/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool readable(int fd, int wait_ms) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, wait_ms) == 1;
}

// volatile sig_atomic_t is a type a signal handler may portably write.
volatile sig_atomic_t g_earlier_handler_ran = 0;
void earlier_handler(int) { g_earlier_handler_ran = 1; }

TEST(InterruptGuard, NotesTheFirstSignalAndGivesTheOldHandlersBack) {
  struct sigaction earlier {}, saved {};
  earlier.sa_handler = earlier_handler;
  sigemptyset(&earlier.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &earlier, &saved), 0);
  {
    cli::InterruptGuard guard;
    ASSERT_TRUE(guard.ok());
    EXPECT_FALSE(guard.interrupted());
    EXPECT_FALSE(readable(guard.fd(), 0));
    for (int number : {SIGTERM, SIGINT, SIGHUP}) raise(number);  // none of them ends the test
    EXPECT_TRUE(readable(guard.fd(), 0));
    EXPECT_EQ(guard.signal_number(), SIGTERM);
    EXPECT_EQ(g_earlier_handler_ran, 0);
  }
  // The guard's scope has ended, so this signal has to reach earlier_handler.
  raise(SIGHUP);
  EXPECT_EQ(g_earlier_handler_ran, 1);
  // Otherwise the test's handler would stay installed in the process.
  sigaction(SIGHUP, &saved, nullptr);

  cli::InterruptGuard fresh;  // a new guard starts without a signal
  EXPECT_FALSE(fresh.interrupted());
  EXPECT_EQ(cli::signal_name(SIGINT), "SIGINT");
}

}  // namespace
