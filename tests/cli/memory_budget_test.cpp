#include "cli/memory_budget.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Every worker draws on one budget: a grant waits until it fits beside the
// others, more than the whole budget is refused, and an interrupt ends the wait.
TEST(MemoryBudget, GrantsWaitForEachOtherAndTheLargestIsRefused) {
  cli::MemoryBudget budget(100);
  std::string error;
  std::optional<cli::MemoryBudget::Grant> first = budget.admit(60, -1, error);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.admit(101, -1, error));
  EXPECT_EQ(error, "it would need about 1 MiB of memory, more than the 1 MiB the run may use (--memory SIZE)");

  std::atomic<bool> admitted{false};
  std::thread second([&] {
    std::string why;
    std::optional<cli::MemoryBudget::Grant> grant = budget.admit(60, -1, why);
    admitted = grant.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(admitted) << "60 more do not fit beside 60 in 100";
  first.reset();
  second.join();
  EXPECT_TRUE(admitted);

  std::optional<cli::MemoryBudget::Grant> all = budget.admit(100, -1, error);
  ASSERT_TRUE(all);
  int cancel[2];
  ASSERT_EQ(pipe(cancel), 0);
  ASSERT_EQ(write(cancel[1], "x", 1), 1);
  EXPECT_FALSE(budget.admit(1, cancel[0], error));
  EXPECT_EQ(error, "interrupted");
  close(cancel[0]);
  close(cancel[1]);
  EXPECT_EQ(cli::memory_text(uint64_t{3} << 29), "1.5 GiB");
}

}  // namespace
