// The bytes nivrel-run writes depend only on the input and the options:
// not on -j, nor on how many cores the machine gives it. Users checksum,
// cache and sync their outputs.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/files/fixtures.h"

namespace {

using cli_test::ScratchDir;

// Runs nivrel-run with `args`, on the first `cores` allowed cores (0: all of
// them); its exit status, with stderr in `err`.
int run_nivrel(std::vector<std::string> args, int cores, const std::string& err_path) {
  args.insert(args.begin(), NIVREL_RUN_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, 2) < 0) _exit(125);
    if (cores > 0) {
      cpu_set_t allowed, some;
      CPU_ZERO(&some);
      if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(125);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &some);
          ++taken;
        }
      if (sched_setaffinity(0, sizeof some, &some) != 0) _exit(125);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(NivrelRunBytes, TheSameAtAnyJobCountAndOnOneCore) {
  // A gradient with some grain, about 2.5 MB of RGBA image data: several
  // blocks of it whatever the thread count.
  cli_test::PngFixture fixture{800, 800, PNG_COLOR_TYPE_RGB, 8};
  fixture.rows.resize(size_t(800) * 800 * 3);
  uint32_t seed = 7;
  for (size_t i = 0; i < fixture.rows.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    fixture.rows[i] = uint8_t((i % 2400) / 9 + i / 2400 / 3 + (seed >> 29));
  }
  ScratchDir dir;
  const std::vector<std::string> names = {"a.png", "b.png", "c.png"};
  for (const std::string& name : names) ASSERT_TRUE(cli_test::write_png_file(dir.file(name), fixture));

  struct Way {
    std::string name;
    std::vector<std::string> options;
    int cores;
  };
  const std::vector<Way> ways = {{"-j 1", {"-j", "1"}, 0},
                                 {"-j 8", {"-j", "8"}, 0},
                                 {"-j 3 on one core", {"-j", "3"}, 1},
                                 {"one file on one core", {}, 1}};
  std::string expected;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string out = dir.file("out-" + std::to_string(&way - ways.data()));
    std::vector<std::string> args = way.options;
    if (way.options.empty()) {
      args.insert(args.end(), {dir.file("a.png"), out + "-a.png"});
    } else {
      for (const std::string& name : names) args.push_back(dir.file(name));
      args.insert(args.end(), {"-o", out});
    }
    ASSERT_EQ(run_nivrel(args, way.cores, dir.file("err")), 0) << cli_test::read_file(dir.file("err"));
    for (const std::string& name : way.options.empty() ? std::vector<std::string>{"a.png"} : names) {
      const std::string bytes = cli_test::read_file(way.options.empty() ? out + "-a.png" : out + "/" + name);
      ASSERT_FALSE(bytes.empty()) << name;
      if (expected.empty()) expected = bytes;
      EXPECT_TRUE(bytes == expected) << name << ": " << bytes.size() << " bytes, not " << expected.size();
    }
  }
}

// A JPEG's rows are decoded while the plug-in runs on two cores and more,
// read whole first on one: the outcome is the same either way, for a whole
// file and for one whose data ends part way (its rows failing after the run
// has begun, so that it is read again).
TEST(NivrelRunBytes, AJpegTheSameOnOneTwoAndAllCores) {
  cli_test::use_libvips();
  ScratchDir dir;
  // Large enough that its rows are still being decoded when the plug-in has begun.
  cli::Picture picture;
  picture.width = picture.height = 4096;
  picture.bands = 3;
  picture.pixels.resize(size_t(4096) * 4096 * 3);
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = uint8_t(i % 12288 / 48 + i / 12288 / 16 * (i % 3));
  ASSERT_TRUE(cli_test::save_with_libvips(picture, dir.file("whole.jpg[Q=90]")));
  const std::string whole = cli_test::read_file(dir.file("whole.jpg"));
  cli_test::write_file(dir.file("cut.jpg"), whole.substr(0, whole.size() * 2 / 3));

  for (const char* input : {"whole.jpg", "cut.jpg"}) {
    SCOPED_TRACE(input);
    struct Outcome {
      int status;
      std::string err, bytes;
    };
    std::vector<Outcome> outcomes;
    for (int cores : {0, 2, 1}) {
      const std::string out = dir.file("out.png");
      unlink(out.c_str());
      const int status = run_nivrel({dir.file(input), out}, cores, dir.file("err"));
      outcomes.push_back({status, cli_test::read_file(dir.file("err")), cli_test::read_file(out)});
    }
    EXPECT_EQ(outcomes[0].status, std::string(input) == "cut.jpg" ? 1 : 0) << outcomes[0].err;
    for (size_t i = 1; i < outcomes.size(); ++i) {
      SCOPED_TRACE(i == 1 ? "two cores" : "one core");
      EXPECT_EQ(outcomes[i].status, outcomes[0].status);
      EXPECT_EQ(outcomes[i].err, outcomes[0].err);
      EXPECT_TRUE(outcomes[i].bytes == outcomes[0].bytes)
          << outcomes[i].bytes.size() << " bytes, not " << outcomes[0].bytes.size();
    }
  }
}

}  // namespace
