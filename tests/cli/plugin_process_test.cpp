// Each plug-in process of a batch is a program of its own, exec'd as the
// editor starts one: the kernel gives each its own random seed and layout.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/files/fixtures.h"
#include "cli/batch.h"

extern char** environ;

namespace {

using cli_test::ScratchDir;

// Runs nivrel-run with `args`; its exit status, or -1.
int run_nivrel(const std::vector<std::string>& args) {
  std::vector<std::string> words = {NIVREL_RUN_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool kernel_randomises_addresses() {
  std::ifstream setting("/proc/sys/kernel/randomize_va_space");
  int level = 0;
  return setting >> level && level > 0;
}

// The test plug-in writes a line for each of its processes: its AT_RANDOM
// bytes (the stack-protector and pointer-guard seed) and libc's address.
// Copies of one process, as a preloaded start server made them, share both.
TEST(NivrelRunPluginProcesses, EachOfABatchHasItsOwnRandomSeedAndLibraryAddresses) {
  ScratchDir dir;
  const cli_test::PngFixture small{4, 2, PNG_COLOR_TYPE_RGB, 8, false, std::vector<uint8_t>(24, 90)};
  std::vector<std::string> args = {"-j", "1", "--plugin", NIVREL_TEST_LIBGIMP_PLUGIN, "-o", dir.file("out")};
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) {
    ASSERT_TRUE(cli_test::write_png_file(dir.file(name), small));
    args.push_back(dir.file(name));
  }
  ASSERT_EQ(setenv("NIVREL_TEST_RANDOMNESS_LOG", dir.file("processes").c_str(), 1), 0);
  const int status = run_nivrel(args);
  unsetenv("NIVREL_TEST_RANDOMNESS_LOG");
  ASSERT_EQ(status, 0);

  std::istringstream lines(cli_test::read_file(dir.file("processes")));
  std::set<std::string> seeds, libc_addresses;
  std::string random_word, seed, libc_word, libc;
  int processes = 0;
  while (lines >> random_word >> seed >> libc_word >> libc) {
    ASSERT_EQ(random_word + " " + libc_word, "random libc");
    ASSERT_EQ(seed.size(), 32u) << seed;
    seeds.insert(seed);
    libc_addresses.insert(libc);
    ++processes;
  }
  EXPECT_EQ(processes, 4);
  EXPECT_EQ(seeds.size(), 4u);
  if (kernel_randomises_addresses()) {
    EXPECT_EQ(libc_addresses.size(), 4u);
  }
}

// A plug-in started ahead serves only a run that would have started it just
// so: one started with any other option is not handed over.
TEST(NivrelRunPluginProcesses, OneStartedAheadServesOnlyARunThatAsksForItsVeryOptions) {
  host::LaunchOptions started;
  started.program = "/usr/lib/nivrel/gimp2/nivrel";
  started.environment = {{"GIMP2_DIRECTORY", "/tmp/gimp-directory-1"}, {"XDG_CACHE_HOME", "/tmp/plugin-cache-1"}};
  started.cancel_fd = 5;
  EXPECT_TRUE(cli::may_hand_over(started, started));
  struct Other {
    const char* name;
    std::function<void(host::LaunchOptions&)> change;
  };
  const Other others[] = {
      {"another program", [](auto& o) { o.program = "/usr/lib/nivrel/gimp3/nivrel"; }},
      {"another mode", [](auto& o) { o.mode = "-query"; }},
      {"a protocol argument", [](auto& o) { o.protocol_argument = "277"; }},
      {"a launcher", [](auto& o) { o.launcher = {"/lib64/ld-linux-x86-64.so.2"}; }},
      {"another GIMP folder", [](auto& o) { o.environment[0].second = "/tmp/gimp-directory-2"; }},
      {"one variable more", [](auto& o) { o.environment.emplace_back("LANG", "C"); }},
      {"another time limit", [](auto& o) { o.time_limit = std::chrono::milliseconds(1); }},
      {"another run limit", [](auto& o) { o.run_limit = std::chrono::milliseconds(1); }},
      {"another stderr limit", [](auto& o) { o.stderr_limit = 1; }},
      {"another cancel descriptor", [](auto& o) { o.cancel_fd = 6; }},
      {"no pidfd", [](auto& o) { o.use_pidfd = false; }},
  };
  for (const Other& other : others) {
    SCOPED_TRACE(other.name);
    host::LaunchOptions asked = started;
    other.change(asked);
    EXPECT_FALSE(cli::may_hand_over(started, asked));
  }
}

}  // namespace
