// nivrel-run end to end: the real binary, the real plug-in, files on disk.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <grp.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <poll.h>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "tests/files/fixtures.h"
#include "cli/interrupt.h"
#include "files/image_io.h"

extern char** environ;

namespace {

// AddressSanitizer reserves terabytes of shadow memory, so an address-space
// limit stops it from starting, and its quarantine keeps freed blocks
// mapped: memory measurements mean nothing in that build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using cli_test::PngFixture;
using cli_test::ScratchDir;
using Bytes = std::vector<uint8_t>;

struct Outcome {
  int exit_code = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
};

// A NULL-terminated argv over `words`, which must outlive it.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

struct RunSetup {
  std::string stdin_path = "/dev/null";
  // StalledPipe: a pipe whose reader holds it open and never reads.
  enum class Stdout { File, Pipe, ClosedPipe, StalledPipe } stdout_to = Stdout::File;
  rlim_t address_space = RLIM_INFINITY;  // RLIMIT_AS of the program
  bool stderr_closed = false;            // a pipe nobody reads, instead of a file
  uid_t user = 0;                        // run as this user and group (root: as the test runs)
  rlim_t open_files = RLIM_INFINITY;     // RLIMIT_NOFILE of the program, soft and hard
};

// The program running with its stdout and stderr captured.
class Running {
 public:
  Running(const std::string& program, const std::vector<std::string>& args, const RunSetup& setup = {})
      : out_path_(capture_.file("stdout")), err_path_(capture_.file("stderr")) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = argv_of(words);
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (setup.stdout_to != RunSetup::Stdout::File && pipe(out_pipe) != 0) return;
    if (setup.stderr_closed) {
      if (pipe(err_pipe) != 0) return;
      close(err_pipe[0]);
    }
    if (setup.stdout_to == RunSetup::Stdout::ClosedPipe) {
      close(out_pipe[0]);  // nobody will ever read
      out_pipe[0] = -1;
    }
    if (setup.stdout_to == RunSetup::Stdout::StalledPipe) {
      stalled_pipe_ = out_pipe[0];
      out_pipe[0] = -1;
    }
    pid_ = fork();
    if (pid_ == 0) {
      int in = open(setup.stdin_path.c_str(), O_RDONLY);
      int out = out_pipe[1] >= 0 ? out_pipe[1] : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = err_pipe[1] >= 0 ? err_pipe[1] : open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(125);
      if (setup.user != 0 && (setgroups(0, nullptr) != 0 || setgid(setup.user) != 0 || setuid(setup.user) != 0))
        _exit(125);
      const rlimit files{setup.open_files, setup.open_files};
      if (setup.open_files != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(125);
      const rlimit limit{setup.address_space, setup.address_space};
      if (setup.address_space != RLIM_INFINITY && setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    if (err_pipe[1] >= 0) close(err_pipe[1]);
    stdout_pipe_ = out_pipe[0];
  }
  ~Running() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (stalled_pipe_ >= 0) close(stalled_pipe_);
  }
  pid_t pid() const { return pid_; }

  // wait(), but a program still running after `seconds` is killed first.
  Outcome wait_at_most(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      siginfo_t info{};
      if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0 && std::chrono::steady_clock::now() >= end) kill(pid_, SIGKILL);
    return wait();
  }

  Outcome wait() {
    Outcome outcome;
    if (stdout_pipe_ >= 0) {
      outcome.out = read_all(stdout_pipe_);
      close(stdout_pipe_);
      stdout_pipe_ = -1;
    }
    if (pid_ <= 0) return outcome;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (outcome.out.empty()) outcome.out = cli_test::read_file(out_path_);
    outcome.err = cli_test::read_file(err_path_);
    return outcome;
  }

 private:
  static std::string read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  }
  ScratchDir capture_;
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int stdout_pipe_ = -1;
  int stalled_pipe_ = -1;
};

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const RunSetup& setup = {}) {
  return Running(program, args, setup).wait();
}

Outcome nivrel_run(const std::vector<std::string>& args, const RunSetup& setup = {}) {
  return run_program(NIVREL_RUN_PATH, args, setup);
}

// Conversion paths are kept for the plug-in nivrel-run finds itself, never
// for one named with --plugin, whose file would steer later runs.
TEST(NivrelRunFiles, KeepsConversionPathsOnlyForThePlugInItFinds) {
  ScratchDir dir;
  cli_test::PngFixture deep{6, 4, PNG_COLOR_TYPE_RGB, 16};
  for (int i = 0; i < 6 * 4 * 6; ++i) deep.rows.push_back(uint8_t(i * 37));
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), deep));
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "--plugin" : "found");
    const std::string cache = dir.file(named ? "cache-named" : "cache-found");
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    std::vector<std::string> args = {"XDG_CACHE_HOME=" + cache, NIVREL_RUN_PATH, "-f"};
    if (named) args.insert(args.end(), {"--plugin", NIVREL_PLUGIN_PATH});
    args.insert(args.end(), {dir.file("in.png"), dir.file("out.png")});
    const Outcome run = run_program("/usr/bin/env", args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(std::filesystem::exists(cache + "/nivrel/gimp2/babl-fishes"), !named);
  }
}

// `args` with -f first: an IN OUT run that may replace an OUT left by the case before.
std::vector<std::string> with_force(std::vector<std::string> args) {
  args.insert(args.begin(), "-f");
  return args;
}

// The picture a written file holds, as nivrel-run would read it.
std::optional<cli::Picture> read_back(const std::string& path) {
  cli_test::use_libvips();
  return cli::read_picture(path, {}).picture;
}

Bytes read_rgba(const std::string& path) {
  std::optional<cli::Picture> picture = read_back(path);
  if (!picture || picture->bands != 4 || picture->format != cli::SampleFormat::U8) return {};
  return picture->pixels;
}

size_t line_count(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

void make_script(const std::string& path, const std::string& body) {
  cli_test::write_file(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
}

// Colours whose lightness floor((max + min) / 2) is known, with that lightness.
const Bytes kColours = {255, 255, 255, 0, 0, 0, 255, 0, 0, 1, 0, 0, 200, 100, 50, 10, 250, 90, 128, 128, 128, 0, 255, 255};
const Bytes kLightness = {255, 0, 127, 0, 125, 130, 128, 127};

Bytes with_alpha(const Bytes& rgb, const Bytes& alpha) {
  Bytes rgba;
  for (size_t i = 0; i < alpha.size(); ++i) {
    rgba.insert(rgba.end(), rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3);
    rgba.push_back(alpha[i]);
  }
  return rgba;
}

TEST(NivrelRun, AlphaBecomesLightnessInEveryRunMode) {
  const std::vector<std::vector<std::string>> modes = {
      {}, {"--mode", "noninteractive", "--color", "10,20,30"}, {"--mode", "last-values"}, {"--mode", "7"}};
  const std::vector<std::pair<std::string, PngFixture>> inputs = {
      {"rgb", {4, 2, PNG_COLOR_TYPE_RGB, 8, false, kColours}},
      // The old alpha plays no part: transparent white comes out opaque.
      {"rgba", {4, 2, PNG_COLOR_TYPE_RGBA, 8, false, with_alpha(kColours, {0, 255, 9, 0, 200, 1, 0, 77})}},
  };
  ScratchDir dir;
  for (const auto& [name, fixture] : inputs) {
    ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), fixture));
    for (const auto& mode : modes) {
      SCOPED_TRACE(name + (mode.empty() ? "" : " " + mode[1]));
      std::vector<std::string> args = mode;
      args.insert(args.end(), {"-f", "--tile", "3x1", dir.file("in.png"), dir.file("out.png")});
      Outcome run = nivrel_run(args);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(read_rgba(dir.file("out.png")), with_alpha(kColours, kLightness));
    }
  }
}

TEST(NivrelRun, WritesEveryInputKindAsRgba) {
  const std::vector<png_color> palette = {{200, 100, 50}, {10, 250, 90}};
  const struct {
    const char* name;
    PngFixture fixture;
    Bytes rgba;
    const char* note;  // the note on stderr, if any
  } cases[] = {
      // Grey images are made RGB first, so the filter works on them too.
      {"gray", {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {0, 200}}, {0, 0, 0, 0, 200, 200, 200, 200},
       "in.png: it is grey; it was made RGB for the filter\n"},
      {"gray+alpha", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {200, 3}}, {200, 200, 200, 200},
       "in.png: it is grey; it was made RGB for the filter\n"},
      {"palette+tRNS", {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1}, palette, {0}},
       {200, 100, 50, 125, 10, 250, 90, 130}, nullptr},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), c.fixture));
    Outcome run = nivrel_run({"-f", dir.file("in.png"), dir.file("out.png")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_rgba(dir.file("out.png")), c.rgba);
    EXPECT_EQ(run.err.find("note: ") != std::string::npos, c.note != nullptr) << run.err;
    if (c.note) {
      EXPECT_NE(run.err.find(c.note), std::string::npos) << run.err;
    }
  }
}

TEST(NivrelRun, ChangesOnlyTheSelectionAndMayOverwriteItsInput) {
  // 4x4 of (200,100,50) whose alpha 9 becomes 125 where it is worked on.
  Bytes pixels;
  for (int i = 0; i < 16; ++i) pixels.insert(pixels.end(), {200, 100, 50, 9});
  const struct {
    std::string select;
    std::vector<int> changed;  // pixel indices, row-major
  } cases[] = {
      {"1,1,2,2", {5, 6, 9, 10}},
      {"3,0,10,10", {3, 7, 11, 15}},  // reaches past the image: clipped to it
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    const std::string image = dir.file("image.png");
    ASSERT_TRUE(cli_test::write_png_file(image, {4, 4, PNG_COLOR_TYPE_RGBA, 8, false, pixels}));
    Outcome run = nivrel_run({"--select", c.select, "--tile", "3x2", image, image});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    Bytes expected = pixels;
    for (int i : c.changed) expected[4 * i + 3] = 125;
    EXPECT_EQ(read_rgba(image), expected);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"image.png"});
  }
}

TEST(NivrelRun, FailureLeavesAnExistingOutputByteIdenticalAndNoTemporaryFile) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {2, 2, PNG_COLOR_TYPE_RGB, 8, false, Bytes(12, 90)}));
  const std::string good = cli_test::read_file(dir.file("in.png"));
  cli_test::write_file(dir.file("text.png"), "this is no PNG");
  cli_test::write_file(dir.file("nothing.png"), "");
  cli_test::write_file(dir.file("cut.png"), good.substr(0, good.size() / 2));
  make_script(dir.file("crashes"), "kill -SEGV $$");
  make_script(dir.file("hangs"), "exec sleep 30");
  ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0755), 0);

  const std::string in = dir.file("in.png"), out = dir.file("out.png");
  // A start that ends in a newline is the whole of stderr.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string stderr_start;
  } cases[] = {
      {{dir.file("text.png"), out}, 1,
       "nivrel-run: cannot read " + dir.file("text.png") + ": not an image: it begins with text (\"this is \"...)\n"},
      {{dir.file("nothing.png"), out}, 1, "nivrel-run: cannot read " + dir.file("nothing.png") + ": the file is empty\n"},
      {{dir.file("cut.png"), out}, 1,
       "nivrel-run: cannot read " + dir.file("cut.png") + ": damaged or truncated file (not enough data)\n"},
      {{dir.file("none.png"), out}, 1,
       "nivrel-run: cannot read " + dir.file("none.png") + ": No such file or directory\n"},
      {{"--tile", "0x0", in, out}, 2, "nivrel-run: bad --tile value '0x0'"},
      {{in, out, "extra"}, 2, "nivrel-run: unexpected argument 'extra'"},
      {{"--select", "2,0,1,1", in, out}, 1, "nivrel-run: --select 2,0,1,1 lies outside the 2x2 image\n"},
      {{"--select", "0,2,1,1", in, out}, 1, "nivrel-run: --select 0,2,1,1 lies outside the 2x2 image\n"},
      {{"--select", "0,0,1,0", in, out}, 2,
       "nivrel-run: bad --select value '0,0,1,0': expected X,Y,W,H with X,Y >= 0 and W,H >= 1; nivrel-run --help "
       "shows the usage\n"},
      {{"--plugin", NIVREL_TEST_LIBGIMP_PLUGIN, in, out}, 1, "nivrel-run: plug_in_nivrel returned CALLING_ERROR\n"},
      {{"--plugin", dir.file("no-plugin"), in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", "/bin/false", in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", "/bin/true", in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", dir.file("crashes"), in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", dir.file("hangs"), "--timeout", "1", in, out}, 1,
       "nivrel-run: the plug-in run failed: the plug-in did not answer within 1 s (--timeout SECONDS waits longer)\n"},
      {{in, dir.file("empty")}, 2,
       "nivrel-run: " + dir.file("empty") + " is a folder; to write into it: nivrel-run -o " + dir.file("empty") + " " +
           in + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_start);
    cli_test::write_file(out, "precious bytes");
    const std::vector<std::string> before = dir.entries();
    Outcome run = nivrel_run(with_force(c.args));
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err.rfind(c.stderr_start, 0), 0u) << run.err;
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
    EXPECT_EQ(cli_test::read_file(out), "precious bytes");
    EXPECT_EQ(dir.entries(), before);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("empty")));
}

// A plug-in that sends progress every 50 ms never keeps a wait long, nor makes
// calls enough for their limit, so only the whole run's limit stops it;
// measured by the time actually waited.
TEST(NivrelRun, TheRunLimitStopsAPluginThatKeepsTalking) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {2, 2, PNG_COLOR_TYPE_RGB, 8, false, Bytes(12, 90)}));
  make_script(dir.file("talks"), std::string("NIVREL_TEST_RUN=trickling_progress exec ") +
                                     NIVREL_TEST_MISBEHAVING_PLUGIN + " \"$@\"");
  cli_test::write_file(dir.file("out.png"), "precious bytes");
  const auto start = std::chrono::steady_clock::now();
  // Without the limit the run would go on for the default half hour: stopped at 20 s.
  Outcome run = run_program("/usr/bin/timeout", {"--kill-after=5", "20", NIVREL_RUN_PATH, "--plugin", dir.file("talks"),
                                                 "-f", "--timeout", "1", "--run-limit", "3", dir.file("in.png"),
                                                 dir.file("out.png")});
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "nivrel-run: the plug-in run failed: the plug-in ran longer than the limit of 3 s (--run-limit "
                     "SECONDS lets it run longer)\n");
  EXPECT_GE(waited, 3.0);
  EXPECT_LT(waited, 3.0 + 10.0);
  EXPECT_EQ(cli_test::read_file(dir.file("out.png")), "precious bytes");
}

// Starts nivrel-run with its stderr on the pseudo-terminal `slave` (of
// `master`), which it then closes; -1 when nivrel-run could not start.
pid_t spawn_on_terminal(int master, int slave, const std::vector<std::string>& args) {
  std::vector<std::string> words = {NIVREL_RUN_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(words);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, NIVREL_RUN_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(slave);
  return spawned == 0 ? pid : -1;
}

// Runs nivrel-run with stderr on a pseudo-terminal; returns what it drew there.
std::string terminal_stderr(const std::vector<std::string>& args) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  const pid_t pid = spawn_on_terminal(master, slave, args);
  std::string drawn;
  if (pid > 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) drawn.append(buffer, static_cast<size_t>(n));
    waitpid(pid, nullptr, 0);
  }
  close(master);
  return drawn;
}

TEST(NivrelRun, DrawsAProgressBarOnlyOnATerminalAndEndsItsLine) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {8, 8, PNG_COLOR_TYPE_RGB, 8, false, Bytes(192, 40)}));
  const std::string in = dir.file("in.png"), out = dir.file("out.png");

  // Reading and writing move the bar in every mode; the plug-in's label
  // shows only when it reports progress, which it does only interactively.
  for (const char* mode : {"interactive", "noninteractive"}) {
    SCOPED_TRACE(mode);
    const std::string bar = terminal_stderr({"-f", "--mode", mode, "--tile", "2x2", in, out});
    EXPECT_EQ(bar.rfind("\r" + in + "  reading [", 0), 0u) << bar;
    EXPECT_EQ(bar.find("Removing color...") != std::string::npos, mode == std::string("interactive")) << bar;
    // The terminal turns the final \n into \r\n.
    const std::string end = "] 100%  0:00\x1b[K\r\n";
    ASSERT_GT(bar.size(), end.size());
    EXPECT_EQ(bar.substr(bar.size() - end.size()), end) << bar;
    const size_t last = bar.rfind('\r', bar.size() - end.size());
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(bar.substr(last, in.size() + 9), "\r" + in + "  done [") << bar;
  }
  // A pipe or file gets no bar, as every other test here shows.
}

TEST(NivrelRun, QueryPrintsTheRegistration) {
  Outcome text = nivrel_run({"--query"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("plug_in_nivrel"), std::string::npos) << text.out;

  Outcome json = nivrel_run({"--query", "--plugin", NIVREL_PLUGIN_PATH, "--report=json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("\"plug_in_nivrel\""), std::string::npos);

  Outcome failed = nivrel_run({"--query", "--plugin", "/bin/false"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err.rfind("nivrel-run: query of /bin/false failed: ", 0), 0u) << failed.err;
}

// --gimp N with --plugin PATH: an executable that does not link that
// series' libgimp is refused before any file is touched; a script, which
// cannot be inspected, is started as it is.
TEST(NivrelRun, APlugInNotOfTheNamedSeriesIsRefusedBeforeAnyWork) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {1, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3}}));
  const std::string gimp2 = NIVREL_PLUGIN_PATH;
  const struct {
    std::string gimp, plugin, error;
  } cases[] = {
      {"3", "/bin/true",
       "/bin/true is not a GIMP 3 plug-in: it links no libgimp-3.0.so.0 (name a GIMP 3 plug-in with --plugin PATH)"},
      {"2", "/bin/true",
       "/bin/true is not a GIMP 2.10 plug-in: it links no libgimp-2.0.so.0 (name a GIMP 2.10 plug-in with --plugin "
       "PATH)"},
      {"3", gimp2, gimp2 + " is a GIMP 2.10 plug-in, not one for --gimp 3 (use --gimp 2, or name a GIMP 3 plug-in)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    for (const char* action : {"run", "query"}) {
      std::vector<std::string> args = {"--gimp", c.gimp, "--plugin", c.plugin};
      if (action == std::string("run"))
        args.insert(args.end(), {"-f", dir.file("in.png"), dir.file("out.png")});
      else
        args.push_back("--query");
      Outcome run = nivrel_run(args);
      EXPECT_EQ(run.exit_code, 2);
      EXPECT_EQ(run.err, "nivrel-run: " + c.error + "\n");
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.png"});
    }
  }
  Outcome gimp2_run = nivrel_run({"--gimp", "2", "--plugin", gimp2, dir.file("in.png"), dir.file("out.png")});
  EXPECT_EQ(gimp2_run.exit_code, 0) << gimp2_run.err;
  make_script(dir.file("script"), "exit 3");
  Outcome script = nivrel_run({"--gimp", "3", "--plugin", dir.file("script"), "--query"});
  EXPECT_EQ(script.exit_code, 1);
  EXPECT_EQ(script.err.rfind("nivrel-run: query of " + dir.file("script") + " failed: ", 0), 0u) << script.err;
}

TEST(NivrelRun, ReportGoesToStdout) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {1, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3}}));
  const std::string in = dir.file("in.png"), out = dir.file("out.png");
  // Text: one line a file; the plug-in's calls only with --trace.
  Outcome text = nivrel_run({"-f", "--report", in, out});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out.rfind(in + " (PNG, 69 B) 1x1 RGBA 8-bit -> " + out + " (PNG, ", 0), 0u) << text.out;
  EXPECT_EQ(line_count(text.out), 1u) << text.out;
  Outcome traced = nivrel_run({"-f", "--trace", in, out});
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  EXPECT_EQ(traced.out.rfind(text.out.substr(0, text.out.find(" in ")), 0), 0u) << traced.out;
  EXPECT_NE(traced.out.find("plug_in_nivrel"), std::string::npos) << traced.out;

  Outcome json = nivrel_run({"-f", "--report=json", in, out});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{\"index\":0,\"input\":\"" + in + "\",\"output\":\"" + out +
                               "\",\"outcome\":\"written\",\"error\":null,\"width\":1,\"height\":1,\"bands\":4,"
                               "\"depth\":8,\"input_format\":\"PNG\",\"input_bytes\":69,\"output_format\":\"PNG\",",
                           0),
            0u)
      << json.out;
  EXPECT_EQ(json.out.find("plug_in_nivrel"), std::string::npos) << json.out;
  Outcome json_traced = nivrel_run({"-f", "--report=json", "--trace", in, out});
  EXPECT_NE(json_traced.out.find(",\"run\":{"), std::string::npos) << json_traced.out;
}

// An installed nivrel-run runs the plug-in from its own prefix, GIMP 2.10's
// first unless --gimp says, and never falls back on the build tree it came from.
TEST(NivrelRun, InstalledExecutableUsesThePlugInOfItsPrefix) {
  const struct {
    std::vector<std::string> installed;  // series whose plug-in is installed
    std::vector<std::string> options;
    std::string ran;     // "" when none may run
    std::string looked;  // the series looked for when none ran
    std::string none;    // what the error says was not found
  } cases[] = {
      {{"gimp2", "gimp3"}, {}, "gimp2", "", ""},
      {{"gimp3"}, {}, "gimp3", "", ""},
      {{}, {}, "", "gimp2 gimp3", "plug-in"},
      {{"gimp2", "gimp3"}, {"--gimp", "2"}, "gimp2", "", ""},
      {{"gimp3"}, {"--gimp", "2"}, "", "gimp2", "GIMP 2.10 plug-in"},
  };
  for (const auto& c : cases) {
    ScratchDir prefix;
    std::filesystem::create_directories(prefix.file("bin"));
    const std::string moved = prefix.file("bin/nivrel-run");
    std::filesystem::copy_file(NIVREL_RUN_PATH, moved);
    for (const std::string& series : c.installed) {
      const std::string folder = prefix.file("lib/nivrel/" + series);
      std::filesystem::create_directories(folder);
      make_script(folder + "/nivrel", "touch \"" + prefix.file("ran-" + series) + "\"; exit 3");
    }

    std::vector<std::string> args = c.options;
    args.push_back("--query");
    Outcome run = run_program(moved, args);
    EXPECT_EQ(run.exit_code, 1);
    for (const char* series : {"gimp2", "gimp3"}) {
      EXPECT_EQ(std::filesystem::exists(prefix.file(std::string("ran-") + series)), c.ran == series) << series;
    }
    if (c.ran.empty()) {
      std::string looked;
      for (const char* series : {"gimp2", "gimp3"}) {
        if (c.looked.find(series) == std::string::npos) continue;
        looked += (looked.empty() ? "" : ", ") + prefix.file(std::string("lib/nivrel/") + series + "/nivrel");
      }
      EXPECT_EQ(run.err, "nivrel-run: no " + c.none + " found (looked at " + looked + "; use --plugin PATH)\n");
    }
  }

  // A program there that cannot start as a plug-in (here: one that links
  // no libgimp; alike, one whose build root is gone) is named, with why.
  ScratchDir prefix;
  std::filesystem::create_directories(prefix.file("bin"));
  std::filesystem::create_directories(prefix.file("lib/nivrel/gimp3"));
  std::filesystem::copy_file(NIVREL_RUN_PATH, prefix.file("bin/nivrel-run"));
  std::filesystem::copy_file("/bin/true", prefix.file("lib/nivrel/gimp3/nivrel"));
  Outcome run = run_program(prefix.file("bin/nivrel-run"), {"--gimp", "3", "--query"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "nivrel-run: the installed plug-in cannot run: " + prefix.file("lib/nivrel/gimp3/nivrel") +
                         ": links neither libgimp-2.0.so.0 nor libgimp-3.0.so.0; not a GIMP plug-in (reinstall it, "
                         "or name one with --plugin PATH)\n");
}

TEST(NivrelRun, HelpAndVersionSucceed) {
  Outcome help = nivrel_run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Examples first, then the usage lines, the options, and the diagnostic ones last.
  EXPECT_EQ(help.out.rfind("Examples:\n  nivrel-run ", 0), 0u) << help.out;
  const size_t usage = help.out.find("\nUsage: nivrel-run "), options = help.out.find("\nOptions:\n");
  const size_t diagnostic = help.out.find("\nDiagnostic options:\n");
  EXPECT_LT(usage, options);
  EXPECT_LT(options, diagnostic);
  EXPECT_LT(help.out.find("\n  -o, --output-dir"), diagnostic);
  EXPECT_NE(help.out.find("\n  --run-limit SECONDS", diagnostic), std::string::npos);
  Outcome version = nivrel_run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("nivrel-run ", 0), 0u);
}

// The image goes into whatever the output names, and that stays what it was.
TEST(NivrelRun, WritesIntoDevicesFifosAndStdout) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {1, 1, PNG_COLOR_TYPE_RGB, 8, false, {200, 100, 50}}));
  const Bytes expected = {200, 100, 50, 125};

  Outcome piped = nivrel_run({dir.file("in.png"), "/dev/stdout"}, {"/dev/null", RunSetup::Stdout::Pipe});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  cli_test::write_file(dir.file("from-stdout.png"), piped.out);
  EXPECT_EQ(read_rgba(dir.file("from-stdout.png")), expected);
  struct stat st {};
  ASSERT_EQ(lstat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(nivrel_run({dir.file("in.png"), "/dev/null"}).exit_code, 0);
  ASSERT_EQ(lstat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Running run(NIVREL_RUN_PATH, {dir.file("in.png"), fifo});
  cli_test::write_file(dir.file("from-fifo.png"), cli_test::read_file(fifo));
  Outcome finished = run.wait();
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(read_rgba(dir.file("from-fifo.png")), expected);
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(NivrelRun, AReportNobodyReadsCostsOnlyTheReport) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {1, 1, PNG_COLOR_TYPE_RGB, 8, false, {200, 100, 50}}));
  const RunSetup closed{"/dev/null", RunSetup::Stdout::ClosedPipe};

  Outcome run = nivrel_run({"--report", dir.file("in.png"), dir.file("out.png")}, closed);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "nivrel-run: note: the report could not be written to the standard output\n");
  EXPECT_EQ(read_rgba(dir.file("out.png")), (Bytes{200, 100, 50, 125}));

  // A failure is still told, and still fails.
  Outcome failed = nivrel_run({"--report=json", "--plugin", NIVREL_TEST_LIBGIMP_PLUGIN, dir.file("in.png"),
                               dir.file("other.png")},
                              closed);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err,
            "nivrel-run: plug_in_nivrel returned CALLING_ERROR\n"
            "nivrel-run: note: the report could not be written to the standard output\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.png", "out.png"}));

  // Nor does a stderr nobody reads stop the work, notes and all.
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in16.png"),
                                       {1, 1, PNG_COLOR_TYPE_RGB, 16, false, {0xc8, 0xc8, 0x64, 0x64, 0x32, 0x32}}));
  RunSetup both_closed = closed;
  both_closed.stderr_closed = true;
  Outcome noted = nivrel_run({"--report", dir.file("in16.png"), dir.file("out16.png")}, both_closed);
  EXPECT_EQ(noted.exit_code, 0);
  EXPECT_EQ(read_rgba(dir.file("out16.png")), (Bytes{200, 100, 50, 125}));
}

TEST(NivrelRun, AFifoInputWithoutAWriterWaitsNoLongerThanTheTimeout) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  Outcome run = nivrel_run({"--timeout", "1", fifo, dir.file("out.png")});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "nivrel-run: cannot read " + fifo + ": no data came in time (--timeout SECONDS waits longer)\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"fifo"});

  // With a writer, a FIFO is as good as a file.
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {1, 1, PNG_COLOR_TYPE_RGB, 8, false, {200, 100, 50}}));
  Running fed(NIVREL_RUN_PATH, {fifo, dir.file("out.png")});
  cli_test::write_file(fifo, cli_test::read_file(dir.file("in.png")));
  Outcome done = fed.wait();
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(read_rgba(dir.file("out.png")), (Bytes{200, 100, 50, 125}));
}

// Small files that claim huge amounts of memory: reading them must fail
// without the claim ever being allocated.
TEST(NivrelRun, SmallFilesCannotClaimMuchMemory) {
  constexpr long kRefusedBeforeDecoding = 16 << 10;  // KiB
  const struct {
    const char* file;
    const char* error;  // nullptr: any one-line error
    long max_kib = kRefusedBeforeDecoding;
    const char* admitted_pixels = nullptr;  // the memory budget's bound, if any
  } cases[] = {
      // 1x1, then a tEXt chunk that says it holds 2 GiB.
      {"huge-text.png", "truncated PNG file (its tEXt chunk claims 2147483632 bytes)"},
      // 16384x16384 RGBA (1 GiB of pixels) with an empty image stream.
      {"huge-header.png", "truncated PNG file (65 bytes cannot hold a 16384 x 16384 image)"},
      // 16384x16384 headers of other formats, each with a few bytes of pixel data or none.
      {"huge-header.jpg", nullptr},
      {"huge-header.gif", nullptr},
      {"huge-header.tif", nullptr},
      {"huge-header.webp", nullptr},
      // 12800x8189 lossless in 38 bytes, within every size bound: its canvas would be made while its header is
      // read, before a memory budget that holds less has seen it.
      {"large-canvas.webp", "not admitted: 104819200 pixels", kRefusedBeforeDecoding, "1000000"},
      {"huge-header.ppm", nullptr},
      // The first 4 KiB of a 16384x16384 JPEG (libvips' noise): too few bytes for its blocks.
      {"cut-short.jpg", "truncated JPEG file (4096 bytes cannot hold a 16384 x 16384 image)"},
      // The same in progressive order, whose decoding makes coefficient buffers for the whole picture first.
      {"cut-short-progressive.jpg", "truncated JPEG file (4096 bytes cannot hold a 16384 x 16384 image)"},
      // A TIFF of strips that lie past its end: refused only by decoding, after a few MiB of rows at most.
      {"cut-short.tif", "TIFFFillStrip: Read error at scanline 4294967295; got 372 bytes, expected 1572864", 64 << 10},
      // A deflated TIFF of 16384x16384 whose first 128 rows are there (in 15 KB) and no more: it fails after
      // libvips has handed over its first rows.
      {"cut-short-deflate.tif", "TIFFFillStrip: Read error at scanline 112; got 0 bytes, expected 785", 64 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = std::string(NIVREL_CLI_FIXTURES) + "/" + c.file;
    std::vector<std::string> args{in};
    if (c.admitted_pixels) args.push_back(c.admitted_pixels);
    Outcome probe = run_program(NIVREL_MEMORY_PROBE, args);
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    const size_t newline = probe.out.find('\n');
    ASSERT_NE(newline, std::string::npos) << probe.out;
    const std::string error = probe.out.substr(0, newline);
    if (c.error) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_NE(error, "");
    }
    const long grown_kib = std::stol(probe.out.substr(newline + 1));
    // AddressSanitizer's quarantine keeps the rows a decode took mapped.
    if (!kAddressSanitizer || c.max_kib == kRefusedBeforeDecoding) {
      EXPECT_LT(grown_kib, c.max_kib) << "the peak of virtual memory grew by " << grown_kib << " KiB";
    }
  }

  // A 16384x2048 JPEG of noise above black, cut to its first MiB: enough bytes for its blocks, so it is
  // refused only by decoding, which runs out of data within the first rows.
  ScratchDir dir;
  const std::string cut = dir.file("cut.jpg");
  {
    cli_test::use_libvips();
    VipsImage *black = nullptr, *noise[3] = {}, *top = nullptr, *picture = nullptr;
    ASSERT_EQ(vips_black(&black, 16384, 2048, "bands", 3, nullptr), 0);
    for (VipsImage*& band : noise) ASSERT_EQ(vips_gaussnoise(&band, 16384, 256, "sigma", 120.0, nullptr), 0);
    ASSERT_EQ(vips_bandjoin(noise, &top, 3, nullptr), 0);
    ASSERT_EQ(vips_insert(black, top, &picture, 0, 0, nullptr), 0);
    ASSERT_EQ(vips_jpegsave(picture, cut.c_str(), "Q", 95, nullptr), 0);
    for (VipsImage* image : {black, noise[0], noise[1], noise[2], top, picture}) g_object_unref(image);
  }
  ASSERT_GT(std::filesystem::file_size(cut), uintmax_t{4} << 20);
  ASSERT_EQ(truncate(cut.c_str(), 1 << 20), 0);
  Outcome probe = run_program(NIVREL_MEMORY_PROBE, {cut});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const size_t newline = probe.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << probe.out;
  EXPECT_EQ(probe.out.substr(0, newline), "VipsJpeg: Premature end of input file");
  const long grown_kib = std::stol(probe.out.substr(newline + 1));
  if (!kAddressSanitizer) {
    EXPECT_LT(grown_kib, 64 << 10) << "the peak of virtual memory grew by " << grown_kib << " KiB";
  }
}

// A file the memory budget cannot take is refused from the size its header
// gives, before any reader makes its pixels, in every format (libvips' files).
TEST(NivrelRun, MemoryBudgetAdmitsBeforeDecoding) {
  ScratchDir dir;
  cli_test::use_libvips();
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, 2048, 2048, "bands", 3, nullptr), 0);
  for (const char* name : {"black.jpg", "black.png", "black.webp[lossless]", "black.webp", "black.gif",
                           "black.tif[compression=deflate]", "black.heic"}) {
    SCOPED_TRACE(name);
    const std::string file = dir.file(name);
    ASSERT_EQ(vips_image_write_to_file(black, file.c_str(), nullptr), 0) << vips_error_buffer();
    Outcome probe = run_program(NIVREL_MEMORY_PROBE, {file.substr(0, file.find('[')), "1000000"});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(probe.out.substr(0, probe.out.find('\n')), "not admitted: 4194304 pixels");
    const long grown_kib = std::stol(probe.out.substr(probe.out.find('\n') + 1));
    EXPECT_LT(grown_kib, 16 << 10) << "the peak of virtual memory grew by " << grown_kib << " KiB";
  }
  g_object_unref(black);
}

bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(10'000);
  }
  return false;
}

TEST(NivrelRun, ASignalDuringTheRunStopsThePlugInAndLeavesEveryFileAsItWas) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {2, 2, PNG_COLOR_TYPE_RGB, 8, false, Bytes(12, 90)}));
  cli_test::write_file(dir.file("out.png"), "precious bytes");
  // Notes its pid once started, then waits far longer than the test.
  make_script(dir.file("plugin"), "echo $$ > \"$(dirname \"$0\")/started.tmp\"; "
                                  "mv \"$(dirname \"$0\")/started.tmp\" \"$(dirname \"$0\")/started\"; exec sleep 60");
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    Running run(NIVREL_RUN_PATH, {"-f", "--plugin", dir.file("plugin"), dir.file("in.png"), dir.file("out.png")});
    ASSERT_TRUE(wait_for_file(dir.file("started")));
    const pid_t plugin = std::stoi(cli_test::read_file(dir.file("started")));
    unlink(dir.file("started").c_str());
    kill(run.pid(), number);
    Outcome outcome = run.wait();
    EXPECT_EQ(outcome.exit_code, 128 + number);
    EXPECT_EQ(outcome.err, "nivrel-run: interrupted by " + cli::signal_name(number) + "; " + dir.file("out.png") +
                               " was not written\n");
    EXPECT_EQ(cli_test::read_file(dir.file("out.png")), "precious bytes");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.png", "out.png", "plugin"}));
    EXPECT_NE(kill(plugin, 0), 0);  // the plug-in is gone, and reaped
  }
}

// A large PNG's image data goes into the partial file while the plug-in
// still runs: a signal then still leaves the old file and no partial one.
TEST(NivrelRun, ASignalAfterThePartialFileHoldsImageDataLeavesEveryFileAsItWas) {
  ScratchDir dir;
  const int width = 4000, height = 3000;
  Bytes rows(size_t(width) * height * 3);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 2654435761u >> 20);
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {width, height, PNG_COLOR_TYPE_RGB, 8, false, rows}));
  cli_test::write_file(dir.file("out.png"), "precious bytes");
  Running run(NIVREL_RUN_PATH, {"-f", dir.file("in.png"), dir.file("out.png")});
  // Until the partial file holds more than the head, or nivrel-run is done.
  std::string partial;
  int status = 0;
  pid_t ended = 0;
  while (partial.empty() && (ended = waitpid(run.pid(), &status, WNOHANG)) == 0) {
    for (const std::string& name : dir.entries()) {
      struct stat st {};
      if (name.rfind(".out.png.", 0) == 0 && stat(dir.file(name).c_str(), &st) == 0 && st.st_size > 4096)
        partial = name;
    }
    usleep(500);
  }
  ASSERT_EQ(ended, 0) << "nivrel-run ended before its partial file held image data";
  kill(run.pid(), SIGTERM);
  const Outcome outcome = run.wait();
  EXPECT_EQ(outcome.exit_code, 128 + SIGTERM);
  EXPECT_EQ(outcome.err, "nivrel-run: interrupted by SIGTERM; " + dir.file("out.png") + " was not written\n");
  EXPECT_EQ(cli_test::read_file(dir.file("out.png")), "precious bytes");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.png", "out.png"}));
}

// The signal comes while nivrel-run is held at the opening of its partial
// file, which must be beside the output: fanotify makes the open wait for
// this test's word, so the moment is exact.
TEST(NivrelRun, ASignalDuringTheWriteRemovesThePartialFileBesideTheOutput) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {4, 4, PNG_COLOR_TYPE_RGB, 8, false, Bytes(48, 90)}));
  cli_test::write_file(dir.file("out.png"), "precious bytes");
  int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (watch < 0) GTEST_SKIP() << "fanotify is not available here (it needs root): " << std::strerror(errno);
  ASSERT_EQ(fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.path().c_str()), 0);

  Running run(NIVREL_RUN_PATH, {"-f", dir.file("in.png"), dir.file("out.png")});
  std::string held;
  while (held.empty()) {
    pollfd entry{watch, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 60'000), 1) << "nivrel-run opened no partial file beside the output";
    alignas(fanotify_event_metadata) char buffer[4096];
    ssize_t n = read(watch, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
         event = FAN_EVENT_NEXT(event, n)) {
      char path[4096];
      ssize_t length = readlink(("/proc/self/fd/" + std::to_string(event->fd)).c_str(), path, sizeof path - 1);
      const std::string name = length > 0 ? std::string(path, static_cast<size_t>(length)) : "";
      if (name.rfind(dir.file(".out.png."), 0) == 0) {
        held = name;
        kill(run.pid(), SIGTERM);  // pending before the open returns
      }
      fanotify_response allow{event->fd, FAN_ALLOW};
      ASSERT_EQ(write(watch, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
      close(event->fd);
    }
  }
  close(watch);
  Outcome outcome = run.wait();
  EXPECT_EQ(outcome.exit_code, 128 + SIGTERM);
  EXPECT_EQ(outcome.err, "nivrel-run: interrupted by SIGTERM; " + dir.file("out.png") + " was not written\n");
  EXPECT_EQ(cli_test::read_file(dir.file("out.png")), "precious bytes");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.png", "out.png"}));
}


// --- Files of every kind, many at once, pipes -------------------------------

// Pixels whose alpha the filter sets: RGB(A) with a spread of colours.
cli::Picture picture_of(int width, int height, int bands) {
  cli::Picture picture;
  picture.width = width;
  picture.height = height;
  picture.bands = bands;
  for (int i = 0; i < width * height; ++i)
    for (int b = 0; b < bands; ++b) picture.pixels.push_back(static_cast<uint8_t>((i * 37 + b * 91 + 13) % 256));
  return picture;
}

// What the filter makes of RGB(A) 8-bit pixels: RGBA, alpha floor((max + min) / 2).
Bytes filtered(const cli::Picture& picture) {
  Bytes out;
  for (size_t i = 0; i < picture.pixels.size(); i += picture.bands) {
    const uint8_t r = picture.pixels[i], g = picture.pixels[i + 1], b = picture.pixels[i + 2];
    out.insert(out.end(), {r, g, b, static_cast<uint8_t>((std::max({r, g, b}) + std::min({r, g, b})) / 2)});
  }
  return out;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  cli_test::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// An RGB PNG whose chunks are sound, of `height` rows claimed and the image
// data `rows` (each a filter type byte, then the row).
std::string png_with_rows(int width, int height, const std::string& rows, bool bad_checksum = false) {
  std::string header;
  for (const int v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(char(v >> shift));
  header += std::string("\x08\x02\0\0\0", 5);
  std::string stream = cli_test::zlib_packed(rows);
  if (bad_checksum) stream.back() ^= 1;
  return "\x89PNG\r\n\x1a\n" + cli_test::png_chunk("IHDR", header) + cli_test::png_chunk("IDAT", stream) +
         cli_test::png_chunk("IEND", "");
}

// Damage that shows only once the rows are decoded, which goes on while the
// plug-in runs: the file fails with the words a read of it always gives,
// the plug-in is gone, an existing output and the folder are as they were.
// Rows that only libvips takes are written as it reads them.
TEST(NivrelRunFiles, DamageFoundWhileThePlugInRunsFailsTheFileAsAReadWould) {
  ScratchDir dir;
  constexpr int kWidth = 300, kHeight = 200;
  const cli::Picture picture = picture_of(kWidth, kHeight, 3);
  std::string rows;
  for (int y = 0; y < kHeight; ++y)
    rows += char(0) + std::string(reinterpret_cast<const char*>(picture.pixels.data()) + y * kWidth * 3, kWidth * 3);
  std::string bad_filter = rows;
  bad_filter[size_t(kHeight - 10) * (kWidth * 3 + 1)] = 7;
  cli_test::write_file(dir.file("few-rows.png"), png_with_rows(kWidth, kHeight, rows.substr(0, rows.size() * 3 / 4)));
  cli_test::write_file(dir.file("bad-filter.png"), png_with_rows(kWidth, kHeight, bad_filter));
  cli_test::write_file(dir.file("bad-checksum.png"), png_with_rows(kWidth, kHeight, rows, true));
  // Large enough that its first rows come before the damage.
  ASSERT_TRUE(cli_test::save_with_libvips(cli_test::noise_picture(2400, 2400, 5), dir.file("whole.jpg")));
  const std::string jpeg = cli_test::read_file(dir.file("whole.jpg"));
  cli_test::write_file(dir.file("cut.jpg"), jpeg.substr(0, jpeg.size() * 9 / 10));
  unlink(dir.file("whole.jpg").c_str());

  const struct {
    const char* input;
    std::string error;  // "": written
  } cases[] = {
      {"few-rows.png", "damaged or truncated file (Not enough image data)"},
      {"bad-filter.png", "damaged or truncated file (bad adaptive filter value)"},
      {"cut.jpg", "VipsJpeg: Premature end of input file"},
      {"bad-checksum.png", ""},
  };
  const std::string out = dir.file("out.png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    cli_test::write_file(out, "precious bytes");
    const std::vector<std::string> before = dir.entries();
    const Outcome run = nivrel_run({"-f", dir.file(c.input), out});
    if (!c.error.empty()) {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, "nivrel-run: cannot read " + dir.file(c.input) + ": " + c.error + "\n");
      EXPECT_EQ(cli_test::read_file(out), "precious bytes");
    } else {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(read_rgba(out), filtered(picture));
    }
    EXPECT_EQ(dir.entries(), before);
  }
  // One worker, the damaged files first: each file after them is done once.
  ASSERT_TRUE(cli_test::save_with_libvips(picture, dir.file("good.png")));
  const Outcome many = nivrel_run({"-j", "1", "-o", dir.file("out"), dir.file("few-rows.png"), dir.file("cut.jpg"),
                                   dir.file("bad-checksum.png"), dir.file("good.png")});
  EXPECT_EQ(many.exit_code, 1);
  EXPECT_EQ(cli_test::ScratchDir::entries_of(dir.file("out")), (std::vector<std::string>{"bad-checksum.png", "good.png"}));
  EXPECT_EQ(read_rgba(dir.file("out/good.png")), filtered(picture));
}

TEST(NivrelRunFiles, WritesEachFormatWithTheMetadataItCanHold) {
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                          "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>";
  cli::Picture in = picture_of(5, 3, 3);
  in.metadata.icc = cli_test::srgb_profile();
  ASSERT_FALSE(in.metadata.icc.empty());
  in.metadata.exif = cli_test::exif_with_orientation(6);
  in.metadata.xmp.assign(xmp.begin(), xmp.end());
  in.metadata.text = {{"Title", "Hello"}, {"Comment", "W\xc3\xb6rld"}};
  in.metadata.x_pixels_per_mm = in.metadata.y_pixels_per_mm = 300 / 25.4;
  ScratchDir dir;
  const cli::EncodeOutcome encoded = cli::encode_picture(in, cli::FileFormat::Png);
  ASSERT_EQ(encoded.error, "");
  write_bytes(dir.file("in.png"), encoded.bytes);
  const Bytes expected = filtered(in);

  const std::string no_text = " cannot hold the text entries \"Title\" and \"Comment\"; not kept\n";
  const std::string ycbcr = " keeps alpha exactly, but libvips stores the colours as YCbCr: they may move by one step\n";
  const struct {
    std::string name;
    bool exact;       // colours as they were
    bool text;        // PNG text entries kept
    bool resolution;  // resolution in the format's own fields
    bool orientation;  // read back as the file's orientation
    std::string notes;  // after "nivrel-run: note: OUT: "
  } cases[] = {
      {"out.png", true, true, true, true, ""},
      {"out.webp", true, false, false, true, "WebP" + no_text},
      {"out.tif", true, false, true, true,
       "TIFF keeps only the orientation of the EXIF block\nTIFF" + no_text},
      {"out.avif", false, false, false, false, "AVIF" + no_text + "AVIF" + ycbcr},
      {"out.heic", false, false, false, false, "HEIF" + no_text + "HEIF" + ycbcr},
      // libvips writes only the colour profile into JPEG XL.
      {"out.jxl", true, false, false, false,
       "JPEG XL cannot hold the EXIF block, the XMP packet and the text entries \"Title\" and \"Comment\"; not kept\n"},
  };
  // nivrel-run does not read JPEG XL; the test does, to look at what it wrote.
  vips_operation_block_set("VipsForeignLoadJxl", FALSE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(c.name);
    Outcome run = nivrel_run({"-f", dir.file("in.png"), out});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string notes;
    size_t start = 0;
    for (size_t end; (end = c.notes.find('\n', start)) != std::string::npos; start = end + 1)
      notes += "nivrel-run: note: " + out + ": " + c.notes.substr(start, end + 1 - start);
    EXPECT_EQ(run.err, notes);

    std::optional<cli::Picture> back = read_back(out);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->bands, 4);
    ASSERT_EQ(back->pixels.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const int off_by = std::abs(int(back->pixels[i]) - int(expected[i]));
      ASSERT_LE(off_by, i % 4 == 3 || c.exact ? 0 : 1) << "byte " << i;
    }
    const cli::Metadata& m = back->metadata;
    EXPECT_EQ(m.icc, in.metadata.icc);
    const bool jxl = c.name == "out.jxl";
    EXPECT_EQ(m.xmp, jxl ? std::vector<uint8_t>{} : in.metadata.xmp);
    EXPECT_EQ(!m.exif.empty(), c.name != "out.tif" && !jxl);
    if (c.orientation) {
      EXPECT_EQ(m.orientation, 6);
    }
    EXPECT_EQ(m.text, c.text ? in.metadata.text : std::vector<cli::TextEntry>{});
    if (c.resolution) {
      EXPECT_NEAR(*m.x_pixels_per_mm, 300 / 25.4, 0.01);
    }
    // The pixels stay as stored: an orientation is kept, never applied.
    EXPECT_EQ(back->width, 5);
  }
  vips_operation_block_set("VipsForeignLoadJxl", TRUE);
}

TEST(NivrelRunFiles, ReadsCommonFormatsAndTheirPages) {
  ScratchDir dir;
  const cli::Picture rgb = picture_of(6, 4, 3);
  const cli::Picture rgba = picture_of(6, 4, 4);
  const struct {
    std::string file;  // with libvips' save options
    const cli::Picture& picture;
  } cases[] = {
      {"in.jpg[Q=90]", rgb}, {"in.tif[compression=lzw]", rgba}, {"in.webp[lossless]", rgba},
      {"in.gif", rgb},       {"in.heic[lossless]", rgb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = dir.file(c.file.substr(0, c.file.find('[')));
    ASSERT_TRUE(cli_test::save_with_libvips(c.picture, dir.file(c.file)));
    // Lossy formats change colours: the filter works on what the file decodes to.
    std::optional<cli::Picture> decoded = read_back(in);
    ASSERT_TRUE(decoded);
    Outcome run = nivrel_run({"-f", in, dir.file("out.png")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_rgba(dir.file("out.png")), filtered(*decoded));
  }

  // A file of pages, each `page_height` rows of the picture.
  auto save_pages = [](const cli::Picture& pages, int page_height, const std::string& path) {
    cli_test::use_libvips();
    VipsImage* image = vips_image_new_from_memory(pages.pixels.data(), pages.pixels.size(), pages.width,
                                                  pages.height, pages.bands, VIPS_FORMAT_UCHAR);
    ASSERT_TRUE(image);
    VipsImage* paged = nullptr;
    ASSERT_EQ(vips_copy(image, &paged, nullptr), 0);
    vips_image_set_int(paged, "page-height", page_height);
    ASSERT_EQ(vips_image_write_to_file(paged, path.c_str(), nullptr), 0);
    g_object_unref(paged);
    g_object_unref(image);
  };
  // A file of two pages: the first with a note, or the one asked for.
  cli::Picture pages = picture_of(3, 4, 3);
  for (size_t i = pages.pixels.size() / 2; i < pages.pixels.size(); ++i) pages.pixels[i] = 200;
  cli::Picture first = pages, second = pages;
  first.height = second.height = 2;
  first.pixels.resize(pages.pixels.size() / 2);
  second.pixels.erase(second.pixels.begin(), second.pixels.begin() + pages.pixels.size() / 2);
  save_pages(pages, 2, dir.file("pages.tif"));
  const std::string tif = dir.file("pages.tif"), out = dir.file("page.png");
  Outcome plain = nivrel_run({tif, out});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.err, "nivrel-run: note: " + tif + ": it has 2 pages; the first is used (--page N for another)\n");
  EXPECT_EQ(read_rgba(out), filtered(first));
  Outcome chosen = nivrel_run({"-f", "--page", "2", tif, out});
  ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
  EXPECT_EQ(chosen.err, "");
  EXPECT_EQ(read_rgba(out), filtered(second));
  Outcome past = nivrel_run({"-f", "--page", "3", tif, out});
  EXPECT_EQ(past.exit_code, 1);
  EXPECT_EQ(past.err, "nivrel-run: cannot read " + tif + ": --page 3 is past the last: the file has 2 pages\n");

  // Past 10,000 pages the count is still the file's, and the last page can be had.
  cli::Picture many = picture_of(1, 10'001, 3);
  save_pages(many, 1, dir.file("many.tif"));
  const std::string many_tif = dir.file("many.tif");
  Outcome counted = nivrel_run({"-f", many_tif, out});
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  EXPECT_EQ(counted.err,
            "nivrel-run: note: " + many_tif + ": it has 10001 pages; the first is used (--page N for another)\n");
  Outcome last = nivrel_run({"-f", "--page", "10001", many_tif, out});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  cli::Picture last_row = many;
  last_row.height = 1;
  last_row.pixels.erase(last_row.pixels.begin(), last_row.pixels.end() - 3);
  EXPECT_EQ(read_rgba(out), filtered(last_row));
  Outcome beyond = nivrel_run({"-f", "--page", "10002", many_tif, out});
  EXPECT_EQ(beyond.err,
            "nivrel-run: cannot read " + many_tif + ": --page 10002 is past the last: the file has 10001 pages\n");
}

TEST(NivrelRunFiles, PipesInAndOut) {
  ScratchDir dir;
  const cli::Picture picture = picture_of(4, 4, 3);
  ASSERT_TRUE(cli_test::save_with_libvips(picture, dir.file("in.webp[lossless]")));
  ASSERT_TRUE(cli_test::save_with_libvips(picture, dir.file("in.png")));
  const RunSetup from_file{dir.file("in.png"), RunSetup::Stdout::Pipe};
  const struct {
    std::vector<std::string> args;
    std::string magic;
  } cases[] = {
      {{"-", "-"}, "\x89PNG"},
      {{"--format", "webp", "-", "-"}, "RIFF"},
      {{"--format=tiff", "-", "-"}, "II*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magic);
    Outcome run = nivrel_run(c.args, from_file);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.substr(0, c.magic.size()), c.magic);
    cli_test::write_file(dir.file("piped"), run.out);
    EXPECT_EQ(read_rgba(dir.file("piped")), filtered(picture));
  }
  // Standard input in, a file out.
  Outcome to_file = nivrel_run({"-", dir.file("out.png")}, {dir.file("in.webp")});
  ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_EQ(read_rgba(dir.file("out.png")), filtered(picture));
}

// Runs nivrel-run with stdin or stdout on a pseudo-terminal; returns its stderr.
Outcome with_terminal_at(int fd, const std::vector<std::string>& args) {
  int master = -1, slave = -1;
  Outcome outcome;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return outcome;
  ScratchDir capture;
  const std::string err_path = capture.file("stderr");
  std::vector<std::string> words = {NIVREL_RUN_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(words);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, fd);
  if (fd != 0) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (fd != 1) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, NIVREL_RUN_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(slave);
  if (spawned == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(master);
  outcome.err = cli_test::read_file(err_path);
  return outcome;
}

// Refusals come before any work: no plug-in started, no file touched.
TEST(NivrelRunFiles, RefusesImpossibleJobsBeforeAnyWork) {
  ScratchDir dir;
  const cli::Picture picture = picture_of(2, 2, 3);
  ASSERT_TRUE(cli_test::save_with_libvips(picture, dir.file("a.png")));
  ASSERT_TRUE(cli_test::save_with_libvips(picture, dir.file("a.tif")));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  cli_test::write_file(dir.file("file"), "not a folder");
  make_script(dir.file("plugin"), "touch \"$(dirname \"$0\")/ran\"; exit 1");
  const std::string a = dir.file("a.png"), tif = dir.file("a.tif");
  const std::string alpha_formats = " instead\n";
  // Where outputs land, links followed: a dangling link in the output folder
  // leads a.png's output onto b.png's; a linked folder leads onto the inputs.
  ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
  ASSERT_TRUE(cli_test::save_with_libvips(picture, dir.file("in/a.png")));
  ASSERT_TRUE(cli_test::save_with_libvips(picture, dir.file("in/b.png")));
  ASSERT_EQ(mkdir(dir.file("links").c_str(), 0755), 0);
  ASSERT_EQ(symlink("b.png", dir.file("links/a.png").c_str()), 0);
  ASSERT_EQ(symlink("in", dir.file("in-alias").c_str()), 0);
  // Exit status 2: how the command was written; 1: the state of the files.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{a, dir.file("b.jpg")}, 2,
       "nivrel-run: " + dir.file("b.jpg") +
           ": JPEG cannot hold the alpha channel the filter makes; write .png (or .webp, .tif, .avif, .heic, .jxl)"
           " instead\n"},
      {{a, dir.file("b.GIF")}, 2,
       "nivrel-run: " + dir.file("b.GIF") +
           ": GIF cannot hold the alpha channel the filter makes; write .png (or .webp, .tif, .avif, .heic, .jxl)"
           " instead\n"},
      {{a, dir.file("b.xyz")}, 2,
       "nivrel-run: " + dir.file("b.xyz") + ": unknown output format '.xyz' (use --format FORMAT)\n"},
      {{"-o", dir.file("file"), a}, 1,
       "nivrel-run: " + dir.file("file") + " is not a folder (-o names the folder to write into)\n"},
      {{"-o", dir.file("file/sub"), a}, 1,
       "nivrel-run: cannot make the output folder " + dir.file("file/sub") + ": Not a directory\n"},
      {{"--format", "png", "-o", dir.file("out"), a, tif}, 2,
       "nivrel-run: " + a + " and " + tif + " would both be written to " + dir.file("out") +
           "/a.png (-r keeps each folder's tree under DIR)\n"},
      {{"--suffix", "", a}, 2,
       "nivrel-run: " + a + " would be written to " + a + ", replacing the input " + a +
           " (--in-place replaces inputs; --suffix TEXT or -o DIR writes new files)\n"},
      {{"-o", dir.file("out"), dir.file("out")}, 2,
       "nivrel-run: skipping the folder " + dir.file("out") +
           " (-r works on the files in it); there is no file left to work on\n"},
      {{"--report", a, "-"}, 2, "nivrel-run: --report cannot share the standard output with the image (write the image to a file, or "
       "leave out --report)\n"},
      {{"-o", dir.file("links"), dir.file("in/a.png"), dir.file("in/b.png")}, 2,
       "nivrel-run: " + dir.file("in/a.png") + " and " + dir.file("in/b.png") + " would both be written to " +
           dir.file("links/b.png") + " (-r keeps each folder's tree under DIR)\n"},
      {{"-o", dir.file("in-alias"), dir.file("in/a.png"), dir.file("in/b.png")}, 2,
       "nivrel-run: " + dir.file("in/a.png") + " would be written to " + dir.file("in-alias/a.png") +
           ", replacing the input " + dir.file("in/a.png") +
           " (--in-place replaces inputs; --suffix TEXT or -o DIR writes new files)\n"},
  };
  const std::vector<std::string> before = dir.entries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"--plugin", dir.file("plugin")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome run = nivrel_run(args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(dir.entries(), before);
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
  }
  // An image is never written to a terminal, nor read from one.
  Outcome to_terminal = with_terminal_at(1, {"--plugin", dir.file("plugin"), a, "-"});
  EXPECT_EQ(to_terminal.exit_code, 2);
  EXPECT_EQ(to_terminal.err, "nivrel-run: refusing to write an image to a terminal (redirect the standard output)\n");
  Outcome from_terminal = with_terminal_at(0, {"--plugin", dir.file("plugin"), "-", dir.file("out/b.png")});
  EXPECT_EQ(from_terminal.exit_code, 2);
  EXPECT_EQ(from_terminal.err, "nivrel-run: refusing to read an image from a terminal (redirect the standard input)\n");
  EXPECT_EQ(dir.entries(), before);

  // A terminal named as IN or OUT is refused as the command's own, too.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string terminal = ttyname(slave);
  Outcome named_out = nivrel_run({"--plugin", dir.file("plugin"), a, terminal});
  EXPECT_EQ(named_out.exit_code, 2);
  EXPECT_EQ(named_out.err, "nivrel-run: refusing to write an image to the terminal " + terminal +
                               " (name a file to write)\n");
  Outcome named_in = nivrel_run({"--plugin", dir.file("plugin"), terminal, dir.file("out/b.png")});
  EXPECT_EQ(named_in.exit_code, 2);
  EXPECT_EQ(named_in.err, "nivrel-run: refusing to read an image from the terminal " + terminal +
                              " (name an image file)\n");
  Outcome among_many = nivrel_run({"--plugin", dir.file("plugin"), "-o", dir.file("out"), a, terminal});
  EXPECT_EQ(among_many.exit_code, 2);
  EXPECT_EQ(among_many.err, named_in.err);
  close(slave);
  close(master);
  EXPECT_EQ(dir.entries(), before);
}

// A strict check that `text` is one JSON value and nothing else.
class JsonChecker {
 public:
  explicit JsonChecker(const std::string& text) : s_(text) {}
  bool valid() {
    space();
    if (!value()) return false;
    space();
    return i_ == s_.size();
  }

 private:
  bool value() {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return members('}', true);
    if (c == '[') return members(']', false);
    if (c == '"') return string();
    for (const char* word : {"true", "false", "null"})
      if (s_.compare(i_, std::strlen(word), word) == 0) return (i_ += std::strlen(word)), true;
    return number();
  }
  bool members(char close, bool keyed) {
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == close) return ++i_, true;
    for (;;) {
      space();
      if (keyed) {
        if (!string()) return false;
        space();
        if (i_ >= s_.size() || s_[i_++] != ':') return false;
        space();
      }
      if (!value()) return false;
      space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == close) return ++i_, true;
      if (s_[i_++] != ',') return false;
    }
  }
  bool string() {
    if (i_ >= s_.size() || s_[i_++] != '"') return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k)
            if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_++]))) return false;
        } else if (!std::strchr("\"\\/bfnrt", e)) {
          return false;
        }
      }
    }
    return false;
  }
  bool number() {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || std::strchr(".eE+-", s_[i_]))) ++i_;
    return i_ > start;
  }
  void space() {
    while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_])) ++i_;
  }
  const std::string& s_;
  size_t i_ = 0;
};

TEST(NivrelRunFiles, AFolderOnSeveralWorkersGoesOnPastAFailedFile) {
  ScratchDir dir;
  const cli::Picture rgb = picture_of(5, 4, 3), rgba = picture_of(4, 5, 4);
  ASSERT_TRUE(cli_test::save_with_libvips(rgb, dir.file("a.png")));
  ASSERT_TRUE(cli_test::save_with_libvips(rgba, dir.file("b.tif")));
  ASSERT_TRUE(cli_test::save_with_libvips(rgb, dir.file("c.jpg")));
  ASSERT_TRUE(cli_test::save_with_libvips(rgba, dir.file("d.webp[lossless]")));
  cli_test::write_file(dir.file("e.png"), "no image\x1b[2J");
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  const std::vector<std::string> inputs = {dir.file("a.png"), dir.file("b.tif"), dir.file("c.jpg"),
                                           dir.file("d.webp"), dir.file("e.png")};
  std::vector<std::string> args = {"-j", "3", "--report=json", "-o", dir.file("out")};
  args.insert(args.end(), inputs.begin(), inputs.end());

  Outcome run = nivrel_run(args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(std::filesystem::path(dir.file("out")).empty(), false);
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("out")))
    written.push_back(entry.path().filename().string());
  std::sort(written.begin(), written.end());
  // Each keeps its base name; its extension where that format holds alpha, else .png.
  EXPECT_EQ(written, (std::vector<std::string>{"a.png", "b.tif", "c.png", "d.webp"}));
  EXPECT_EQ(read_rgba(dir.file("out/a.png")), filtered(rgb));
  EXPECT_EQ(read_rgba(dir.file("out/b.tif")), filtered(rgba));
  EXPECT_EQ(read_rgba(dir.file("out/d.webp")), filtered(rgba));

  // One line for the failed file, one summary at the end.
  const std::string failure =
      "nivrel-run: cannot read " + dir.file("e.png") +
      ": not an image in a format nivrel-run reads (--allow-untrusted adds libvips' loaders for trusted files: BMP, "
      "TGA, PPM, SVG, PDF ...)\n";
  ASSERT_EQ(line_count(run.err), 2u) << run.err;
  EXPECT_EQ(run.err.substr(0, failure.size()), failure);
  const std::string summary = run.err.substr(failure.size());
  EXPECT_EQ(summary.rfind("nivrel-run: 4 of 5 files written in ", 0), 0u) << summary;
  EXPECT_EQ(summary.substr(summary.size() - std::strlen(" s; 1 failed\n")), " s; 1 failed\n") << summary;

  // One well-formed JSON object a line, for each file, failed or not.
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(run.out.substr(start, end - start));
  ASSERT_EQ(lines.size(), inputs.size()) << run.out;
  size_t failed = 0;
  std::vector<bool> seen(inputs.size());
  for (const auto& line : lines) {
    EXPECT_TRUE(JsonChecker(line).valid()) << line;
    // Lines come as files end; each names its place among the inputs.
    const size_t index = std::stoul(line.substr(std::strlen("{\"index\":")));
    ASSERT_LT(index, inputs.size()) << line;
    EXPECT_FALSE(seen[index]);
    seen[index] = true;
    EXPECT_EQ(line.rfind("{\"index\":" + std::to_string(index) + ",\"input\":\"" + inputs[index] + "\"", 0), 0u)
        << line;
    EXPECT_EQ(line.find("\"run\":{"), std::string::npos) << line;  // the plug-in's calls only with --trace
    if (line.find("\"outcome\":\"failed\"") != std::string::npos) {
      ++failed;
      EXPECT_NE(line.find("\"input\":\"" + dir.file("e.png") + "\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"width\":null"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find("\"outcome\":\"written\",\"error\":null"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(failed, 1u);
}

// A worker starts the plug-in for its next file while it writes the file
// before. That plug-in must see what one started for its run would: a GIMP
// folder and a cache folder of its own, there and empty (this one writes
// into its GIMP folder), and the whole run limit from when the run begins,
// however long the write before it took. A file that is no image gets no
// plug-in, and nothing is left running or in TMPDIR.
TEST(NivrelRunFiles, APlugInStartedAheadOfItsFileSeesWhatOneStartedForItWould) {
  ScratchDir dir;
  const cli::Picture small = picture_of(8, 6, 3);
  const cli::Picture noise = cli_test::noise_picture(256, 256, 3);  // more PNG than a pipe holds
  ASSERT_TRUE(cli_test::save_with_libvips(small, dir.file("a.png")));
  cli_test::write_file(dir.file("b.png"), "no image");
  ASSERT_TRUE(cli_test::save_with_libvips(noise, dir.file("c.png")));
  ASSERT_TRUE(cli_test::save_with_libvips(small, dir.file("d.png")));
  for (const char* folder : {"out", "tmp"}) ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.file("out/c.png").c_str(), 0600), 0);
  // Notes each start: its pid, then each of its folders and whether that is there and empty.
  make_script(dir.file("plugin"),
              "line=$$; for f in \"$GIMP2_DIRECTORY\" \"$XDG_CACHE_HOME\"; do "
              "[ -d \"$f\" ] && [ -z \"$(ls -A \"$f\")\" ] && s=fresh || s=stale; line=\"$line $f $s\"; done; "
              "echo \"$line\" >> \"$(dirname \"$0\")/starts\"; : > \"$GIMP2_DIRECTORY/left\"; "
              "exec " NIVREL_PLUGIN_PATH " \"$@\"");
  auto starts = [&] {
    std::vector<std::string> lines;
    std::istringstream text(cli_test::read_file(dir.file("starts")));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  };

  // c's output waits for this reader, which holds it until d's plug-in has
  // started, and then past the run limit.
  std::string got;
  std::thread reader([&] {
    const int fd = open(dir.file("out/c.png").c_str(), O_RDONLY);
    if (fd < 0) return;
    for (int i = 0; i < 2000 && starts().size() < 3; ++i) usleep(10'000);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    close(fd);
  });
  // No home: no kept conversion paths are seeded into the cache folders.
  Outcome run = run_program("/usr/bin/env", {"-u", "XDG_CACHE_HOME", "HOME=" + dir.file("no-home"),
                                             "TMPDIR=" + dir.file("tmp"), NIVREL_RUN_PATH, "--plugin",
                                             dir.file("plugin"), "-j", "1", "--run-limit", "2", "-o", dir.file("out"),
                                             dir.file("a.png"), dir.file("b.png"), dir.file("c.png"), dir.file("d.png")});
  if (got.empty()) {  // unblocks the reader if nivrel-run never opened the FIFO
    const int fd = open(dir.file("out/c.png").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  reader.join();

  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.rfind("nivrel-run: cannot read " + dir.file("b.png") + ": ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\nnivrel-run: 3 of 4 files written in "), std::string::npos) << run.err;
  EXPECT_EQ(read_rgba(dir.file("out/a.png")), filtered(small));
  EXPECT_EQ(read_rgba(dir.file("out/d.png")), filtered(small));
  cli_test::write_file(dir.file("got.png"), got);
  EXPECT_EQ(read_rgba(dir.file("got.png")), filtered(noise));

  // One start for each run, none for b; each with fresh folders, a GIMP folder that was written into never again.
  const std::vector<std::string> lines = starts();
  ASSERT_EQ(lines.size(), 3u) << cli_test::read_file(dir.file("starts"));
  std::set<std::string> gimp_folders;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    pid_t pid = 0;
    words >> pid;
    for (const char* purpose : {"gimp-directory", "plugin-cache"}) {
      std::string folder, state;
      words >> folder >> state;
      EXPECT_EQ(state, "fresh") << line;
      EXPECT_EQ(folder.rfind(dir.file("tmp") + "/nivrel-" + purpose + "-", 0), 0u) << line;
      if (purpose == std::string("gimp-directory")) gimp_folders.insert(folder);
    }
    EXPECT_NE(kill(pid, 0), 0) << line;  // gone, and reaped
  }
  EXPECT_EQ(gimp_folders.size(), 3u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
}

// The colour space of an ICC profile, from its header ("RGB ", "CMYK" ...).
std::string profile_space_of(const std::string& path) {
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (!image) return "unreadable";
  const void* data = nullptr;
  size_t size = 0;
  std::string space = "none";
  if (vips_image_get_typeof(image, VIPS_META_ICC_NAME) &&
      vips_image_get_blob(image, VIPS_META_ICC_NAME, &data, &size) == 0 && size >= 20)
    space.assign(static_cast<const char*>(data) + 16, 4);
  g_object_unref(image);
  return space;
}

// Non-RGB files are made sRGB through their own profile, and what is written
// carries a profile that describes it.
TEST(NivrelRunFiles, CmykAndLabFilesBecomeSrgbThroughTheirProfiles) {
  cli_test::use_libvips();
  ScratchDir dir;
  // Flat 16 x 16 patches of in-gamut sRGB colours, side by side. Through
  // CMYK and back they move by up to 8 steps (the two table sets of a CMYK
  // profile are not exact inverses); read as plain device values, by dozens.
  const Bytes patches = {200, 60, 50, 40, 120, 180, 230, 210, 90, 128, 128, 128};
  const int count = static_cast<int>(patches.size() / 3), side = 16;
  Bytes rgb;
  for (int y = 0; y < side; ++y)
    for (int p = 0; p < count; ++p)
      for (int x = 0; x < side; ++x) rgb.insert(rgb.end(), patches.begin() + 3 * p, patches.begin() + 3 * p + 3);
  VipsImage* srgb = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), side * count, side, 3, VIPS_FORMAT_UCHAR);
  ASSERT_NE(srgb, nullptr);
  VipsImage *cmyk = nullptr, *bare = nullptr, *lab = nullptr;
  ASSERT_EQ(vips_icc_transform(srgb, &cmyk, "cmyk", "input_profile", "srgb", "intent", VIPS_INTENT_RELATIVE, nullptr), 0);
  ASSERT_EQ(vips_copy(cmyk, &bare, nullptr), 0);
  vips_image_remove(bare, VIPS_META_ICC_NAME);
  ASSERT_EQ(vips_colourspace(srgb, &lab, VIPS_INTERPRETATION_LAB, nullptr), 0);
  ASSERT_EQ(vips_jpegsave(cmyk, dir.file("cmyk.jpg").c_str(), "Q", 100, nullptr), 0);
  ASSERT_EQ(vips_tiffsave(cmyk, dir.file("cmyk.tif").c_str(), nullptr), 0);
  ASSERT_EQ(vips_tiffsave(bare, dir.file("bare-cmyk.tif").c_str(), nullptr), 0);
  ASSERT_EQ(vips_tiffsave(lab, dir.file("lab.tif").c_str(), nullptr), 0);
  // RGB pixels that carry the CMYK profile: the profile is the fault, not the pixels.
  VipsImage* mislabelled = nullptr;
  ASSERT_EQ(vips_copy(srgb, &mislabelled, nullptr), 0);
  const void* cmyk_profile = nullptr;
  size_t cmyk_profile_size = 0;
  ASSERT_EQ(vips_image_get_blob(cmyk, VIPS_META_ICC_NAME, &cmyk_profile, &cmyk_profile_size), 0);
  vips_image_set_blob_copy(mislabelled, VIPS_META_ICC_NAME, cmyk_profile, cmyk_profile_size);
  ASSERT_EQ(vips_tiffsave(mislabelled, dir.file("mislabelled.tif").c_str(), nullptr), 0);
  g_object_unref(mislabelled);
  for (VipsImage* image : {srgb, cmyk, bare, lab}) g_object_unref(image);
  ASSERT_EQ(profile_space_of(dir.file("cmyk.tif")), "CMYK");
  ASSERT_EQ(profile_space_of(dir.file("bare-cmyk.tif")), "none");

  const struct {
    const char* file;
    const char* note;
    bool floats;  // Lab is float: worked on as float, written as 16 bits
  } cases[] = {
      {"cmyk.jpg", "it is CMYK; it was converted to sRGB through its colour profile", false},
      {"cmyk.tif", "it is CMYK; it was converted to sRGB through its colour profile", false},
      {"bare-cmyk.tif", "it is CMYK; it was converted to sRGB through a generic CMYK profile (it has none)", false},
      {"lab.tif", "it is CIELAB; it was converted to sRGB", true},
      {"mislabelled.tif", "its colour profile is for CMYK, not for its RGB pixels; not kept", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = dir.file(std::string(c.file) + ".png");
    Outcome run = nivrel_run({"-f", dir.file(c.file), out});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "nivrel-run: note: " + dir.file(c.file) + ": " + c.note + "\n" +
                           (c.floats ? "nivrel-run: note: " + out + ": its float samples are stored as 16 bits\n"
                                     : std::string()));
    const std::string space = profile_space_of(out);
    EXPECT_TRUE(space == "RGB " || space == "none") << space;
    // The output reads back cleanly, here and in nivrel-run.
    Outcome again = nivrel_run({"-f", out, dir.file("again.png")});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.err, "");
    const Bytes pixels = read_rgba(out);  // read back at 8 bits
    ASSERT_EQ(pixels.size(), size_t(side * count * side * 4));
    for (int p = 0; p < count; ++p) {
      const size_t centre = (size_t(side / 2) * side * count + size_t(p) * side + side / 2) * 4;
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(pixels[centre + k], patches[3 * p + k], 10) << "patch " << p << ", channel " << k;
    }
  }
}

// A small file cannot make its metadata cost more than the bound: 200
// zTXt chunks of 7.9 MB each, 1.5 MB in all, on a 4 x 4 picture.
TEST(NivrelRunFiles, MetadataBombsCostNoMoreThanTheBound) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("plain.png"), {4, 4, PNG_COLOR_TYPE_RGB, 8, false, Bytes(4 * 4 * 3, 7)}));
  const std::string packed = cli_test::zlib_packed(std::string(7'900'000, 'x'));
  std::string chunks;
  for (int i = 0; i < 200; ++i) chunks += cli_test::png_chunk("zTXt", "t" + std::to_string(i) + std::string("\0\0", 2) + packed);
  cli_test::write_file(dir.file("bomb.png"), cli_test::with_chunks(cli_test::read_file(dir.file("plain.png")), chunks));

  Outcome probe = run_program(NIVREL_MEMORY_PROBE, {dir.file("bomb.png")});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  ASSERT_EQ(probe.out.substr(0, 1), "\n") << "read as a picture";
  const long grown_kib = std::stol(probe.out.substr(1));
  if (!kAddressSanitizer) {
    EXPECT_LT(grown_kib, 256 << 10) << "the peak of virtual memory grew by " << grown_kib << " KiB";
  }

  Outcome run = nivrel_run({"-f", dir.file("bomb.png"), dir.file("out.png")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "nivrel-run: note: " + dir.file("bomb.png") +
                         ": its metadata is more than the 32 MiB kept of a file; left out: the text entries \"t4\", "
                         "\"t5\", \"t6\", \"t7\" and 192 more\n");
  std::optional<cli::Picture> out = read_back(dir.file("out.png"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->metadata.text.size(), 4u);
  EXPECT_EQ(out->metadata.text[3].keyword, "t3");
}

// Text from a file reaches the terminal escaped, Latin-1 comes out as the
// output needs it, and a malformed EXIF block is left out rather than written.
TEST(NivrelRunFiles, FileTextComesOutConvertedOrEscapedAndBadExifIsLeftOut) {
  cli_test::use_libvips();
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("plain.png"), {4, 4, PNG_COLOR_TYPE_RGB, 8, false, Bytes(4 * 4 * 3, 7)}));
  const std::string plain = cli_test::read_file(dir.file("plain.png"));
  const std::string forged = "a\n\x1b[2K\x1b]0;title\x07nivrel-run: 1 of 1 file written";
  cli_test::write_file(dir.file("latin1.png"),
                       cli_test::with_chunks(plain, cli_test::png_chunk("tEXt", std::string("Gr\xf6\xdf" "e\0K\xe4se", 10))));
  cli_test::write_file(dir.file("forged.png"),
                       cli_test::with_chunks(plain, cli_test::png_chunk("tEXt", forged + std::string("\0x", 2)) +
                                                        cli_test::png_chunk("tEXt", std::string("Title\0y", 7))));
  // A JPEG whose EXIF block has no byte-order mark.
  VipsImage* grey = nullptr;
  ASSERT_EQ(vips_black(&grey, 4, 4, "bands", 3, nullptr), 0);
  void* jpeg = nullptr;
  size_t jpeg_size = 0;
  ASSERT_EQ(vips_jpegsave_buffer(grey, &jpeg, &jpeg_size, nullptr), 0);
  g_object_unref(grey);
  std::string jpeg_bytes(static_cast<const char*>(jpeg), jpeg_size);
  g_free(jpeg);
  const std::string exif = std::string("Exif\0\0XX\0*\0\0\0\x08\0\0\0\0\0\0", 20);
  const std::string app1 = std::string("\xff\xe1", 2) + char((exif.size() + 2) >> 8) + char((exif.size() + 2) & 0xff) + exif;
  cli_test::write_file(dir.file("bad-exif.jpg"), jpeg_bytes.substr(0, 2) + app1 + jpeg_bytes.substr(2));

  const std::string escaped = "a\\n\\x1b[2K\\x1b]0;title\\x07nivrel-run: 1 of 1 file written";
  const struct {
    const char* in;
    const char* out;
    std::string err;  // after "nivrel-run: note: IN: "
    std::vector<cli::TextEntry> text;  // of the output, read back (PNG only)
  } cases[] = {
      {"latin1.png", "latin1-out.png", "", {{"Gr\xc3\xb6\xc3\x9f" "e", "K\xc3\xa4se"}}},
      {"latin1.png", "latin1-out.webp", "WebP cannot hold the text entry \"Gr\xc3\xb6\xc3\x9f" "e\"; not kept", {}},
      {"forged.png", "forged-out.png",
       "the keyword of its text entry \"" + escaped + "\" is not one a PNG file can hold; not kept", {{"Title", "y"}}},
      {"bad-exif.jpg", "bad-exif-out.png", "its EXIF block is malformed (it has no byte-order mark); not kept", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    Outcome run = nivrel_run({"-f", dir.file(c.in), dir.file(c.out)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const bool own_note = c.err.rfind("WebP", 0) != 0;
    const std::string who = own_note ? dir.file(c.in) : dir.file(c.out);
    EXPECT_EQ(run.err, c.err.empty() ? "" : "nivrel-run: note: " + who + ": " + c.err + "\n");
    Outcome again = nivrel_run({"-f", dir.file(c.out), dir.file("again.png")});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    if (std::string(c.out).find(".png") != std::string::npos) {
      std::optional<cli::Picture> out = read_back(dir.file(c.out));
      ASSERT_TRUE(out);
      EXPECT_EQ(out->metadata.text, c.text);
      EXPECT_TRUE(out->metadata.exif.empty());
    }
  }
  // PNG keywords are Latin-1 in the file (the text, not Latin-1 alone, goes to iTXt as UTF-8).
  EXPECT_NE(cli_test::read_file(dir.file("latin1-out.png")).find(std::string("iTXtGr\xf6\xdf" "e\0", 10)),
            std::string::npos);
}

// The standard output obeys --timeout and signals as a named output does:
// a reader that holds the pipe and never reads stalls nothing.
TEST(NivrelRunFiles, AStalledReaderOfTheStandardOutputCostsOnlyTheTimeLimit) {
  ScratchDir dir;
  const cli::Picture noise = cli_test::noise_picture(512, 512, 1);
  ASSERT_TRUE(cli_test::save_with_libvips(noise, dir.file("noise.png")));
  RunSetup stalled;
  stalled.stdout_to = RunSetup::Stdout::StalledPipe;
  {
    const auto start = std::chrono::steady_clock::now();
    Outcome run = Running(NIVREL_RUN_PATH, {"--timeout", "2", dir.file("noise.png"), "-"}, stalled).wait_at_most(20);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "nivrel-run: cannot write standard output: the reader took no more data in time (--timeout SECONDS "
              "waits longer)\n");
    EXPECT_GE(waited, 2.0);
    EXPECT_LT(waited, 20.0);
  }
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(cli::signal_name(number));
    Running run(NIVREL_RUN_PATH, {"--timeout", "600", dir.file("noise.png"), "-"}, stalled);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto start = std::chrono::steady_clock::now();
    kill(run.pid(), number);
    Outcome outcome = run.wait_at_most(20);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(outcome.exit_code, 128 + number);
    EXPECT_EQ(outcome.err, "nivrel-run: interrupted by " + cli::signal_name(number) +
                               "; the standard output was not written\n");
    EXPECT_LT(waited, 20.0);
  }
}

// write(), failing with EPIPE where the reader has gone instead of raising SIGPIPE.
ssize_t send_without_sigpipe(int fd, const void* data, size_t size) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const ssize_t written = write(fd, data, size);
  const int error = errno;
  timespec no_wait{};
  if (written < 0 && error == EPIPE) sigtimedwait(&pipe_signal, nullptr, &no_wait);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return written;
}

// A plug-in run longer than --timeout still leaves the reader of a FIFO the
// whole time limit from when the image is ready. The run lasts until the test
// releases it (the plug-in reports progress meanwhile, so no wait runs out).
TEST(NivrelRunFiles, TheTimeLimitForTheReaderStartsWhenTheImageIsReady) {
  ScratchDir dir;
  const cli::Picture noise = cli_test::noise_picture(384, 384, 7);
  ASSERT_TRUE(cli_test::save_with_libvips(noise, dir.file("noise.png")));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.file("release").c_str(), 0600), 0);
  ASSERT_EQ(setenv("NIVREL_TEST_RELEASE_FIFO", dir.file("release").c_str(), 1), 0);
  // Releases the run at once: what the held run must write.
  auto release = [&](double after_seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int fd;
    while ((fd = open(dir.file("release").c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd < 0) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(after_seconds));
    const bool sent = send_without_sigpipe(fd, "x", 1) == 1;
    close(fd);
    return sent;
  };
  std::thread quick([&] { release(0); });
  Outcome reference = nivrel_run({"--plugin", NIVREL_TEST_LIBGIMP_PLUGIN, dir.file("noise.png"), dir.file("ref.png")});
  quick.join();
  ASSERT_EQ(reference.exit_code, 0) << reference.err;

  std::string got;
  std::thread reader([&] {
    const int fd = open(dir.file("fifo").c_str(), O_RDONLY);  // returns once nivrel-run connects
    if (fd < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a pipe full by then
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  Running running(NIVREL_RUN_PATH, {"--timeout", "2", "--plugin", NIVREL_TEST_LIBGIMP_PLUGIN, dir.file("noise.png"),
                                    dir.file("fifo")});
  const bool released = release(3.0);  // the run held a second past the limit
  const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Outcome run = running.wait_at_most(60);
  if (run.exit_code != 0) {
    // Unblocks the reader if nivrel-run never connected.
    const int fd = open(dir.file("fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  reader.join();
  unsetenv("NIVREL_TEST_RELEASE_FIFO");
  ASSERT_TRUE(released) << run.err;
  EXPECT_GE(held, 3.0);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(got, cli_test::read_file(dir.file("ref.png")));
}

// An interrupt stops the batch where it is: no file is begun after it.
TEST(NivrelRunFiles, NoFileIsBegunAfterAnInterrupt) {
  ScratchDir dir;
  const cli::Picture picture = picture_of(256, 256, 3);
  for (const char* name : {"a.png", "b.png", "c.png"}) ASSERT_TRUE(cli_test::save_with_libvips(picture, dir.file(name)));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  Running run(NIVREL_RUN_PATH, {"-j", "1", "--tile", "2x2", "--report=json", "-o", dir.file("out"), dir.file("a.png"),
                                dir.file("b.png"), dir.file("c.png")});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(run.pid(), SIGTERM);
  Outcome outcome = run.wait_at_most(30);
  EXPECT_EQ(outcome.exit_code, 128 + SIGTERM);
  EXPECT_EQ(line_count(outcome.out), 1u) << outcome.out;  // the file in progress alone
  EXPECT_NE(outcome.err.find("nivrel-run: interrupted by SIGTERM; 0 files were written, 3 not\n"), std::string::npos)
      << outcome.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
}

// A folder the user may not write into (mode 555) is refused before any
// work, whoever runs the tests. Root may write anywhere, so there the program
// runs as nobody: from copies in the scratch folder, since the build may sit
// where nobody cannot enter (root's home is mode 700).
TEST(NivrelRunFiles, RefusesAnOutputFolderTheUserMayNotWriteInto) {
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const bool as_root = geteuid() == 0;
  std::string program = NIVREL_RUN_PATH, plugin = NIVREL_PLUGIN_PATH;
  if (as_root) {
    for (std::filesystem::path at = dir.path(); at != at.root_path(); at = at.parent_path()) {
      struct stat st {};
      if (stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
        GTEST_SKIP() << "nobody cannot enter " << at << ", where the scratch folder is (TMPDIR)";
    }
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("prog/bin"));
    fs::create_directories(dir.file("prog/lib/nivrel/gimp2"));
    const fs::path built_vips = fs::path(NIVREL_RUN_PATH).parent_path() / "nivrel-vips.so";
    fs::copy_file(NIVREL_RUN_PATH, program = dir.file("prog/bin/nivrel-run"));
    fs::copy_file(NIVREL_PLUGIN_PATH, plugin = dir.file("prog/lib/nivrel/gimp2/nivrel"));
    if (fs::exists(built_vips)) fs::copy_file(built_vips, dir.file("prog/lib/nivrel/nivrel-vips.so"));
    for (const auto& entry : fs::recursive_directory_iterator(dir.file("prog")))
      chmod(entry.path().c_str(), entry.is_directory() || entry.path().filename() != "nivrel-vips.so" ? 0755 : 0644);
    chmod(dir.file("prog").c_str(), 0755);
  }
  ASSERT_TRUE(cli_test::save_with_libvips(picture_of(4, 4, 3), dir.file("a.png")));
  ASSERT_TRUE(cli_test::save_with_libvips(picture_of(4, 4, 3), dir.file("b.png")));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir.file("out").c_str(), 0555), 0);  // whatever the umask
  chmod(dir.file("a.png").c_str(), 0644);
  chmod(dir.file("b.png").c_str(), 0644);
  if (!as_root && access(dir.file("out").c_str(), W_OK) == 0)
    GTEST_SKIP() << "this user may write into a folder of mode 555 (it holds CAP_DAC_OVERRIDE)";
  RunSetup nobody;
  nobody.user = as_root ? 65534 : 0;
  // The same program, where the folder may be written into: what the refusal holds back.
  ASSERT_EQ(mkdir(dir.file("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("open").c_str(), 0777), 0);
  Outcome allowed = Running(program, {"--plugin", plugin, "-o", dir.file("open"), dir.file("a.png"), dir.file("b.png")},
                            nobody).wait_at_most(60);
  ASSERT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(ScratchDir::entries_of(dir.file("open")), (std::vector<std::string>{"a.png", "b.png"}));

  Outcome run = Running(program, {"--plugin", plugin, "-o", dir.file("out"), dir.file("a.png"), dir.file("b.png")},
                        nobody).wait_at_most(60);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.err, "nivrel-run: cannot write into the folder " + dir.file("out") + ": Permission denied\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
}

// However many workers are asked for, no more run than the process's
// descriptors allow.
TEST(NivrelRunFiles, WorkersAreBoundedByTheDescriptorsAvailable) {
  ScratchDir dir;
  std::vector<std::string> args = {"-j", "100", "-o", dir.file("out")};
  for (int i = 0; i < 24; ++i) {
    const std::string name = dir.file("f" + std::to_string(i) + ".png");
    ASSERT_TRUE(cli_test::save_with_libvips(picture_of(8, 8, 3), name));
    args.push_back(name);
  }
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  RunSetup few;
  few.open_files = 96;
  Outcome run = nivrel_run(args, few);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ScratchDir::entries_of(dir.file("out")).size(), 24u);
}

// Memory that cannot be had, or an input that cannot be named, is one
// file's failure: the batch goes on, counts it, and leaves no temporary file.
TEST(NivrelRunFiles, AFileWithoutMemoryOrNameFailsAloneAndIsCounted) {
  if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit and AddressSanitizer's shadow memory exclude each other";
  ScratchDir dir;
  // 16384 x 16384 RGBA: 1 GiB of pixels, more than the program may have.
  ASSERT_TRUE(cli_test::write_blank_png(dir.file("huge.png"), 16384, 16384));
  ASSERT_TRUE(cli_test::save_with_libvips(picture_of(5, 4, 3), dir.file("small.png")));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  RunSetup tight;
  tight.address_space = rlim_t{768} << 20;
  // A budget past the address space lets the file begin, and run out.
  Outcome run = nivrel_run({"-j", "2", "--memory", "64G", "-o", dir.file("out"), dir.file("huge.png"),
                            dir.file("small.png")}, tight);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("nivrel-run: " + dir.file("huge.png") + ": not enough memory\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("nivrel-run: 1 of 2 files written in "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" s; 1 failed\n"), std::string::npos) << run.err;
  EXPECT_EQ(ScratchDir::entries_of(dir.file("out")), std::vector<std::string>{"small.png"});

  // Within the budget the address space gives, the same file is refused
  // before its pixels are decoded, with one line.
  ASSERT_EQ(mkdir(dir.file("out2").c_str(), 0755), 0);
  Outcome refused = nivrel_run({"-j", "2", "-o", dir.file("out2"), dir.file("huge.png"), dir.file("small.png")}, tight);
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("nivrel-run: cannot read " + dir.file("huge.png") +
                             ": it would need about 4.0 GiB of memory, more than the 768 MiB the run may use "
                             "(--memory SIZE)\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(ScratchDir::entries_of(dir.file("out2")), std::vector<std::string>{"small.png"});
  // The same for a file libvips reads: a TIFF whose header claims 16384 x 16384.
  const std::string tiff = std::string(NIVREL_CLI_FIXTURES) + "/cut-short.tif";
  Outcome tiff_refused = nivrel_run({tiff, dir.file("out2/t.png")}, tight);
  EXPECT_EQ(tiff_refused.exit_code, 1);
  EXPECT_EQ(tiff_refused.err, "nivrel-run: cannot read " + tiff +
                                  ": it would need about 4.0 GiB of memory, more than the 768 MiB the run may use "
                                  "(--memory SIZE)\n");

  const struct {
    std::vector<std::string> args;
    std::string error;
  } empty_names[] = {
      {{"", dir.file("x.png")}, "nivrel-run: cannot read \"\": No such file or directory\n"},
      {{"-o", dir.file("out"), "", dir.file("small.png")}, "nivrel-run: cannot read \"\": No such file or directory\n"},
  };
  for (const auto& c : empty_names) {
    Outcome named = nivrel_run(c.args);
    EXPECT_EQ(named.exit_code, 1) << named.err;
    EXPECT_EQ(named.err.substr(0, c.error.size()), c.error) << named.err;
    if (c.args.size() > 2) {
      EXPECT_NE(named.err.find(" s; 1 failed\n"), std::string::npos) << named.err;
    }
  }
}

TEST(NivrelRunFiles, OneBarForManyFilesAndEscapedNamesOnTheTerminal) {
  ScratchDir dir;
  const cli::Picture rgb = picture_of(8, 8, 3);
  const std::string hostile = dir.file("in\x1b[31m\x07.png");
  ASSERT_TRUE(cli_test::save_with_libvips(rgb, dir.file("a.png")));
  ASSERT_TRUE(cli_test::save_with_libvips(rgb, hostile));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);

  const std::string many = terminal_stderr({"-j", "2", "-o", dir.file("out"), dir.file("a.png"), hostile});
  EXPECT_NE(many.find("2/2 files"), std::string::npos) << many;
  EXPECT_NE(many.find("images/s"), std::string::npos) << many;
  EXPECT_EQ(many.find(dir.file("a.png")), std::string::npos) << "no file names on a bar of many: " << many;

  const std::string one = terminal_stderr({hostile, dir.file("out.png")});
  EXPECT_NE(one.find("in\\x1b[31m\\x07.png"), std::string::npos) << one;
  for (const std::string& drawn : {many, one}) {
    EXPECT_EQ(drawn.find("\x1b[31m"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find('\x07'), std::string::npos) << drawn;
    ASSERT_GE(drawn.size(), 2u);
    EXPECT_EQ(drawn.substr(drawn.size() - 2), "\r\n") << drawn;
  }
}

TEST(NivrelRunFiles, BothBuildsKeepSixteenBitsAndFloatAndAgreeToTheByte) {
  const bool gimp3 = nivrel_run({"--gimp", "3", "--query"}).exit_code == 0;
  std::vector<std::string> builds = {"2"};
  if (gimp3) builds.push_back("3");
  ScratchDir dir;
  // Three RGB pixels of 16 bits, big-endian as PNG stores them.
  const std::vector<uint16_t> samples = {0x1234, 0xabcd, 0x0101, 0xffff, 0x0000, 0x8000, 100, 200, 300};
  PngFixture wide{3, 1, PNG_COLOR_TYPE_RGB, 16, false, {}};
  for (uint16_t v : samples) wide.rows.insert(wide.rows.end(), {uint8_t(v >> 8), uint8_t(v)});
  ASSERT_TRUE(cli_test::write_png_file(dir.file("wide.png"), wide));
  std::vector<uint16_t> expected;
  for (size_t i = 0; i < samples.size(); i += 3) {
    const uint16_t r = samples[i], g = samples[i + 1], b = samples[i + 2];
    expected.insert(expected.end(), {r, g, b, uint16_t((std::max({r, g, b}) + std::min({r, g, b})) / 2)});
  }
  // A float TIFF as libvips writes one: linear light, kept as float by the
  // plug-in and stored as 16 bits, as the note says.
  cli_test::use_libvips();
  std::vector<float> linear = {0.0f, 0.5f, 1.0f, 0.25f, 0.0031f, 0.9f, 1.5f, -0.25f, 0.125f, 0.2f, 0.2f, 0.2f};
  VipsImage* float_image = vips_image_new_from_memory(linear.data(), linear.size() * sizeof(float), 4, 1, 3,
                                                      VIPS_FORMAT_FLOAT);
  ASSERT_NE(float_image, nullptr);
  VipsImage* scrgb = nullptr;
  ASSERT_EQ(vips_copy(float_image, &scrgb, "interpretation", VIPS_INTERPRETATION_scRGB, nullptr), 0);
  ASSERT_EQ(vips_image_write_to_file(scrgb, dir.file("float.tif").c_str(), nullptr), 0);
  g_object_unref(scrgb);
  g_object_unref(float_image);

  cli::ReadOptions precise;
  precise.high_precision = true;
  for (const std::string& build : builds) {
    SCOPED_TRACE("--gimp " + build);
    Outcome run = nivrel_run({"--gimp", build, dir.file("wide.png"), dir.file("wide-" + build + ".png")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::optional<cli::Picture> back = cli::read_picture(dir.file("wide-" + build + ".png"), precise).picture;
    ASSERT_TRUE(back);
    ASSERT_EQ(back->format, cli::SampleFormat::U16);
    ASSERT_EQ(back->bands, 4);
    std::vector<uint16_t> got(back->pixels.size() / 2);
    std::memcpy(got.data(), back->pixels.data(), back->pixels.size());
    EXPECT_EQ(got, expected);

    Outcome floats = nivrel_run({"--gimp", build, dir.file("float.tif"), dir.file("float-" + build + ".tif")});
    ASSERT_EQ(floats.exit_code, 0) << floats.err;
    EXPECT_EQ(floats.err, "nivrel-run: note: " + dir.file("float-" + build + ".tif") +
                              ": its float samples are stored as 16 bits\n");
  }
  // 32-bit integer samples go in at 16 bits, and the note says so.
  std::vector<uint32_t> deep = {0, 0x80000000u, 0xffffffffu};
  VipsImage* deep_image = vips_image_new_from_memory(deep.data(), deep.size() * 4, 1, 1, 3, VIPS_FORMAT_UINT);
  ASSERT_NE(deep_image, nullptr);
  ASSERT_EQ(vips_image_write_to_file(deep_image, dir.file("deep.tif").c_str(), nullptr), 0);
  g_object_unref(deep_image);
  Outcome reduced = nivrel_run({dir.file("deep.tif"), dir.file("deep-out.png")});
  ASSERT_EQ(reduced.exit_code, 0) << reduced.err;
  EXPECT_EQ(reduced.err, "nivrel-run: note: " + dir.file("deep.tif") + ": it has 32-bit samples; they were reduced to 16 bits\n");

  if (gimp3) {
    EXPECT_EQ(cli_test::read_file(dir.file("wide-2.png")), cli_test::read_file(dir.file("wide-3.png")));
    EXPECT_EQ(cli_test::read_file(dir.file("float-2.tif")), cli_test::read_file(dir.file("float-3.tif")));
  }

  // On 8-bit images both builds write the same bytes.
  if (!gimp3) return;
  ASSERT_TRUE(cli_test::save_with_libvips(picture_of(7, 5, 3), dir.file("eight.png")));
  ASSERT_EQ(nivrel_run({"--gimp", "2", dir.file("eight.png"), dir.file("two.png")}).exit_code, 0);
  ASSERT_EQ(nivrel_run({"--gimp", "3", dir.file("eight.png"), dir.file("three.png")}).exit_code, 0);
  EXPECT_EQ(cli_test::read_file(dir.file("two.png")), cli_test::read_file(dir.file("three.png")));
}


// --- The habits of other image tools: messages, overwriting, folders, quality ---

// A grey PNG file: nivrel-run notes that it made it RGB.
bool write_grey_png(const std::string& path) {
  return cli_test::write_png_file(path, {3, 2, PNG_COLOR_TYPE_GRAY, 8, false, Bytes{0, 50, 100, 150, 200, 250}});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

TEST(NivrelRunHabits, NotesSharedByManyFilesAreSummedUpAndQuietAndVerboseSayLessAndMore) {
  ScratchDir dir;
  std::vector<std::string> inputs;
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    ASSERT_TRUE(write_grey_png(dir.file(name)));
    inputs.push_back(dir.file(name));
  }
  const std::string grey = ": it is grey; it was made RGB for the filter";
  auto run_with = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-j", "1", "-o", dir.file("out")});
    args.insert(args.end(), inputs.begin(), inputs.end());
    return nivrel_run(args);
  };

  Outcome normal = run_with({});
  ASSERT_EQ(normal.exit_code, 0) << normal.err;
  std::vector<std::string> lines = lines_of(normal.err);
  ASSERT_EQ(lines.size(), 3u) << normal.err;
  EXPECT_EQ(lines[0], "nivrel-run: note: " + inputs[0] + grey);
  EXPECT_EQ(lines[1], "nivrel-run: note: 2 more files the same" + grey);
  EXPECT_EQ(lines[2].rfind("nivrel-run: 3 of 3 files written in ", 0), 0u) << lines[2];

  Outcome quiet = run_with({"-q"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
  // Errors still show.
  cli_test::write_file(dir.file("bad.png"), "");
  Outcome quiet_failure = nivrel_run({"-q", "-o", dir.file("out"), inputs[0], dir.file("bad.png")});
  EXPECT_EQ(quiet_failure.exit_code, 1);
  EXPECT_EQ(quiet_failure.err, "nivrel-run: cannot read " + dir.file("bad.png") + ": the file is empty\n");

  Outcome verbose = run_with({"-v"});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  lines = lines_of(verbose.err);
  ASSERT_EQ(lines.size(), 7u) << verbose.err;  // every note, a line a file, the summary
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(lines[2 * i], "nivrel-run: note: " + inputs[i] + grey);
    const std::string out = dir.file("out/") + std::string(1, char('a' + i)) + ".png";
    EXPECT_EQ(lines[2 * i + 1].rfind("nivrel-run: " + inputs[i] + " (PNG, " +
                                         std::to_string(std::filesystem::file_size(inputs[i])) +
                                         " B) 3x2 RGBA 8-bit -> " + out + " (PNG, " +
                                         std::to_string(std::filesystem::file_size(out)) + " B) in ",
                                     0),
              0u)
        << lines[2 * i + 1];
  }

  // On a terminal: -q draws nothing at all, -v its lines between the bar's.
  EXPECT_EQ(terminal_stderr({"-q", "-o", dir.file("out"), inputs[0], inputs[1]}), "");
  const std::string drawn = terminal_stderr({"-v", "-o", dir.file("out"), inputs[0], inputs[1]});
  EXPECT_NE(drawn.find("files ["), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("nivrel-run: " + inputs[1] + " (PNG, "), std::string::npos) << drawn;
}

TEST(NivrelRunHabits, InPlaceReplacesEachFileWholeAndNoClobberLeavesOutputsAlone) {
  ScratchDir dir;
  const cli::Picture rgb = picture_of(4, 3, 3);
  ASSERT_TRUE(cli_test::save_with_libvips(rgb, dir.file("a.png")));
  ASSERT_TRUE(cli_test::save_with_libvips(rgb, dir.file("b.tif")));
  ASSERT_TRUE(cli_test::save_with_libvips(rgb, dir.file("c.jpg")));
  const std::string jpeg = cli_test::read_file(dir.file("c.jpg"));
  struct stat before {};
  ASSERT_EQ(stat(dir.file("a.png").c_str(), &before), 0);

  Outcome run = nivrel_run({"--in-place", dir.file("a.png"), dir.file("b.tif"), dir.file("c.jpg")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "nivrel-run: cannot replace " + dir.file("c.jpg") +
                         " in place: JPEG cannot hold the alpha channel the filter makes (use -o DIR to write PNG "
                         "files elsewhere)\nnivrel-run: 2 of 3 files written in " +
                         lines_of(run.err).back().substr(lines_of(run.err).back().find(" in ") + 4) + "\n");
  EXPECT_EQ(read_rgba(dir.file("a.png")), filtered(rgb));
  EXPECT_EQ(read_rgba(dir.file("b.tif")), filtered(rgb));
  EXPECT_EQ(cli_test::read_file(dir.file("c.jpg")), jpeg);
  struct stat after {};
  ASSERT_EQ(stat(dir.file("a.png").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old, never the old one rewritten
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.png", "b.tif", "c.jpg"}));
  // A name whose extension says no format at all.
  cli_test::write_file(dir.file("d.xyz"), cli_test::read_file(dir.file("a.png")));
  Outcome unknown = nivrel_run({"--in-place", dir.file("d.xyz")});
  EXPECT_EQ(unknown.exit_code, 1);
  ASSERT_EQ(lines_of(unknown.err).size(), 2u) << unknown.err;
  EXPECT_EQ(lines_of(unknown.err)[0], "nivrel-run: cannot replace " + dir.file("d.xyz") +
                             " in place: its name has no extension of a format that holds alpha (use -o DIR to "
                             "write PNG files elsewhere)");
  std::filesystem::remove(dir.file("d.xyz"));

  // -n: an existing output keeps its bytes, and the file counts as skipped.
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  cli_test::write_file(dir.file("out/a.png"), "precious");
  Outcome kept = nivrel_run({"-n", "-o", dir.file("out"), dir.file("a.png"), dir.file("b.tif")});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(cli_test::read_file(dir.file("out/a.png")), "precious");
  EXPECT_TRUE(std::filesystem::exists(dir.file("out/b.tif")));
  EXPECT_NE(kept.err.find("nivrel-run: 1 of 2 files written in "), std::string::npos) << kept.err;
  EXPECT_NE(kept.err.find("; 1 skipped, their outputs existing (-n)\n"), std::string::npos) << kept.err;
  Outcome single = nivrel_run({"-n", dir.file("b.tif"), dir.file("out/a.png")});
  EXPECT_EQ(single.exit_code, 0);
  EXPECT_EQ(single.err, "nivrel-run: skipped: " + dir.file("out/a.png") + " exists (-n)\n");
  EXPECT_EQ(cli_test::read_file(dir.file("out/a.png")), "precious");
  // Without -n, a named OUT is replaced, as cp replaces it.
  ASSERT_EQ(nivrel_run({"-f", dir.file("b.tif"), dir.file("out/a.png")}).exit_code, 0);
  EXPECT_EQ(read_rgba(dir.file("out/a.png")), filtered(rgb));
}

TEST(NivrelRunHabits, FoldersAreWalkedWithRKeepingTheirTreeAndSkippedWithoutIt) {
  ScratchDir dir;
  const cli::Picture rgb = picture_of(3, 3, 3);
  for (const char* folder : {"sprites", "sprites/hero", "sprites/enemy", "sprites/.cache"})
    ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
  for (const char* file : {"sprites/hero/idle.png", "sprites/enemy/idle.png", "sprites/logo.tif", "sprites/.cache/x.png"})
    ASSERT_TRUE(cli_test::save_with_libvips(rgb, dir.file(file)));
  cli_test::write_file(dir.file("sprites/notes.txt"), "not an image");
  ASSERT_TRUE(cli_test::save_with_libvips(rgb, dir.file("single.png")));

  // A missing DIR is made; each file lands below the folder's own name.
  Outcome run = nivrel_run({"-r", "-o", dir.file("out/deep"), dir.file("sprites"), dir.file("single.png")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file("out")))
    if (entry.is_regular_file()) written.push_back(entry.path().lexically_relative(dir.file("out")).string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"deep/single.png", "deep/sprites/enemy/idle.png",
                                               "deep/sprites/hero/idle.png", "deep/sprites/logo.tif"}));
  EXPECT_EQ(read_rgba(dir.file("out/deep/sprites/hero/idle.png")), filtered(rgb));

  // Walked again into a DIR inside the folder, DIR itself is left out.
  Outcome inside = nivrel_run({"-r", "-o", dir.file("sprites/out"), dir.file("sprites")});
  ASSERT_EQ(inside.exit_code, 0) << inside.err;
  Outcome again = nivrel_run({"-r", "-n", "-o", dir.file("sprites/out"), dir.file("sprites")});
  EXPECT_NE(again.err.find("0 of 3 files written"), std::string::npos) << again.err;

  // Without -r a folder is skipped with one line, and the rest is done.
  Outcome skipped = nivrel_run({"-o", dir.file("flat"), dir.file("sprites"), dir.file("single.png")});
  ASSERT_EQ(skipped.exit_code, 0) << skipped.err;
  ASSERT_EQ(lines_of(skipped.err).size(), 2u) << skipped.err;
  EXPECT_EQ(lines_of(skipped.err)[0],
            "nivrel-run: skipping the folder " + dir.file("sprites") + " (-r works on the files in it)");
  EXPECT_TRUE(std::filesystem::exists(dir.file("flat/single.png")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("flat")), {}), 1);
}

// Outputs written beside their inputs are not taken for inputs when the same
// folder is walked again: nothing ends in the suffix twice.
TEST(NivrelRunHabits, AWalkWithSuffixLeavesOutTheOutputsOfAnEarlierRun) {
  ScratchDir dir;
  const cli::Picture rgb = picture_of(3, 3, 3);
  ASSERT_EQ(mkdir(dir.file("art").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("art/deep").c_str(), 0755), 0);
  // scan-a.jpg ends in the suffix too, but no output is a JPEG: it is an input.
  for (const char* file : {"art/logo.png", "art/deep/scan.jpg", "art/scan-a.jpg"})
    ASSERT_TRUE(cli_test::save_with_libvips(rgb, dir.file(file)));
  auto files = [&dir] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file("art")))
      if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(dir.file("art")).string());
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> expected = {"deep/scan-a.png", "deep/scan.jpg", "logo-a.png", "logo.png",
                                             "scan-a-a.png", "scan-a.jpg"};

  Outcome first = nivrel_run({"-r", "--suffix", "-a", dir.file("art")});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(files(), expected);
  ASSERT_EQ(lines_of(first.err).size(), 1u) << first.err;
  EXPECT_EQ(first.err.rfind("nivrel-run: 3 of 3 files written in ", 0), 0u) << first.err;

  const std::string logo = cli_test::read_file(dir.file("art/logo-a.png"));
  Outcome second = nivrel_run({"-r", "--suffix", "-a", dir.file("art")});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(files(), expected);
  ASSERT_EQ(lines_of(second.err).size(), 2u) << second.err;
  EXPECT_EQ(lines_of(second.err)[0],
            "nivrel-run: skipping 3 files whose names end in -a before the extension, as this command's outputs do "
            "(rename them to work on them)");
  EXPECT_EQ(lines_of(second.err)[1].rfind("nivrel-run: 3 of 3 files written in ", 0), 0u) << second.err;
  EXPECT_EQ(cli_test::read_file(dir.file("art/logo-a.png")), logo);
  EXPECT_EQ(read_rgba(dir.file("art/logo-a.png")), filtered(rgb));

  // Quiet says nothing of it.
  Outcome quiet = nivrel_run({"-q", "-r", "--suffix", "-a", dir.file("art")});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

TEST(NivrelRunHabits, StripLeavesOutMetadataButTheProfileUnlessAll) {
  cli::Picture in = picture_of(4, 4, 3);
  in.metadata.icc = cli_test::srgb_profile();
  in.metadata.exif = cli_test::exif_with_orientation(3);
  in.metadata.text = {{"Artist", "someone"}};
  in.metadata.x_pixels_per_mm = in.metadata.y_pixels_per_mm = 300 / 25.4;
  ScratchDir dir;
  const cli::EncodeOutcome encoded = cli::encode_picture(in, cli::FileFormat::Png);
  ASSERT_EQ(encoded.error, "");
  write_bytes(dir.file("in.png"), encoded.bytes);
  const struct {
    std::vector<std::string> options;
    bool icc, rest;
  } cases[] = {{{}, true, true}, {{"--strip"}, true, false}, {{"--strip=all"}, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-f", dir.file("in.png"), dir.file("out.png")});
    ASSERT_EQ(nivrel_run(args).exit_code, 0);
    std::optional<cli::Picture> back = read_back(dir.file("out.png"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->metadata.icc == in.metadata.icc, c.icc);
    EXPECT_EQ(back->metadata.icc.empty(), !c.icc);
    EXPECT_EQ(!back->metadata.exif.empty(), c.rest);
    EXPECT_EQ(back->metadata.orientation.has_value(), c.rest);
    EXPECT_EQ(!back->metadata.text.empty(), c.rest);
    EXPECT_EQ(back->pixels, filtered(in));
  }
}

// The image chunk of a WebP file: "VP8 " lossy, "VP8L" lossless.
std::string webp_coding(const std::string& bytes) {
  for (const char* chunk : {"VP8 ", "VP8L"})
    if (bytes.find(chunk) != std::string::npos) return chunk;
  return "";
}

TEST(NivrelRunHabits, QualityGivesLossyFilesWithExactAlphaAndALossyInputStaysLossy) {
  ScratchDir dir;
  const int side = 64;
  cli::Picture photo = picture_of(side, side, 3);
  ASSERT_TRUE(cli_test::save_with_libvips(photo, dir.file("lossy.webp[Q=80]")));
  ASSERT_TRUE(cli_test::save_with_libvips(photo, dir.file("exact.webp[lossless]")));
  ASSERT_EQ(webp_coding(cli_test::read_file(dir.file("lossy.webp"))), "VP8 ");

  // Lossy output: the alpha is the lightness of the colours as they were coded.
  ASSERT_EQ(nivrel_run({"-Q", "75", dir.file("exact.webp"), dir.file("q.webp")}).exit_code, 0);
  EXPECT_EQ(webp_coding(cli_test::read_file(dir.file("q.webp"))), "VP8 ");
  std::optional<cli::Picture> back = read_back(dir.file("q.webp"));
  ASSERT_TRUE(back);
  size_t exact_alpha = 0;
  for (size_t i = 0; i < back->pixels.size(); i += 4)
    exact_alpha += back->pixels[i + 3] == filtered(photo)[i + 3];
  EXPECT_EQ(exact_alpha, size_t(side * side));  // the alpha plane is coded losslessly

  // In folder mode a lossy WebP input stays lossy; --lossless and lossless inputs do not.
  ASSERT_EQ(nivrel_run({"-o", dir.file("out"), dir.file("lossy.webp"), dir.file("exact.webp")}).exit_code, 0);
  EXPECT_EQ(webp_coding(cli_test::read_file(dir.file("out/lossy.webp"))), "VP8 ");
  EXPECT_EQ(webp_coding(cli_test::read_file(dir.file("out/exact.webp"))), "VP8L");
  ASSERT_EQ(nivrel_run({"--lossless", "-o", dir.file("kept"), dir.file("lossy.webp")}).exit_code, 0);
  EXPECT_EQ(webp_coding(cli_test::read_file(dir.file("kept/lossy.webp"))), "VP8L");

  // PNG: lossless whatever -Q says, and the effort changes only the size.
  Outcome png = nivrel_run({"-Q", "50", "--png-effort", "9", dir.file("exact.webp"), dir.file("q.png")});
  ASSERT_EQ(png.exit_code, 0);
  EXPECT_EQ(png.err, "nivrel-run: note: " + dir.file("q.png") + ": PNG is lossless; -Q does not apply to it\n");
  ASSERT_EQ(nivrel_run({"--png-effort", "1", dir.file("exact.webp"), dir.file("fast.png")}).exit_code, 0);
  EXPECT_EQ(read_rgba(dir.file("q.png")), read_rgba(dir.file("fast.png")));
  EXPECT_LE(std::filesystem::file_size(dir.file("q.png")), std::filesystem::file_size(dir.file("fast.png")));
}

TEST(NivrelRunHabits, AnOutputManyTimesItsInputIsNoted) {
  ScratchDir dir;
  // Noise compresses badly losslessly and well as JPEG.
  const cli::Picture noise = cli_test::noise_picture(256, 256, 1);
  ASSERT_TRUE(cli_test::save_with_libvips(noise, dir.file("noise.jpg[Q=5]")));
  Outcome run = nivrel_run({dir.file("noise.jpg"), dir.file("noise.png")});
  ASSERT_EQ(run.exit_code, 0);
  const uint64_t in = std::filesystem::file_size(dir.file("noise.jpg")), out = std::filesystem::file_size(dir.file("noise.png"));
  ASSERT_GE(out / in, 4u);
  char times[16];
  std::snprintf(times, sizeof times, "%.0f", double(out) / double(in));
  EXPECT_EQ(run.err, "nivrel-run: note: " + dir.file("noise.png") + ": it is " + times +
                         " times its input's size (it is stored losslessly, its input lossy; -Q N gives a lossy WebP, "
                         "AVIF, HEIF or JPEG XL)\n");
}

TEST(NivrelRunHabits, LoadersForTrustedFilesOnlyWhenAskedFor) {
  ScratchDir dir;
  const cli::Picture rgb = picture_of(3, 2, 3);
  ASSERT_TRUE(cli_test::save_with_libvips(rgb, dir.file("in.ppm")));
  Outcome refused = nivrel_run({dir.file("in.ppm"), dir.file("out.png")});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "nivrel-run: cannot read " + dir.file("in.ppm") +
                             ": it is a PNM file, and libvips keeps its PNM reader for trusted files; --allow-untrusted "
                             "reads it if you trust this one\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
  Outcome allowed = nivrel_run({"--allow-untrusted", dir.file("in.ppm"), dir.file("out.png")});
  ASSERT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(read_rgba(dir.file("out.png")), filtered(rgb));
}


// Interrupted on a terminal 40 columns wide, the bar is erased before the last
// line, and never so wide that the "^C" the terminal echoes would wrap it.
TEST(NivrelRunHabits, AnInterruptErasesTheBar) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {8, 8, PNG_COLOR_TYPE_RGB, 8, false, Bytes(192, 40)}));
  make_script(dir.file("hangs"), "exec sleep 30");
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 40;
  size.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  const pid_t pid = spawn_on_terminal(master, slave, {"--plugin", dir.file("hangs"), dir.file("in.png"), dir.file("out.png")});
  ASSERT_GT(pid, 0);
  std::string drawn;
  char buffer[4096];
  while (drawn.find(" 25%") == std::string::npos) {  // read: the plug-in runs
    pollfd entry{master, POLLIN, 0};
    ASSERT_GT(poll(&entry, 1, 10000), 0) << drawn;
    const ssize_t n = read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    drawn.append(buffer, static_cast<size_t>(n));
  }
  kill(pid, SIGINT);
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) drawn.append(buffer, static_cast<size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 128 + SIGINT);
  const std::string last = "\r\x1b[Knivrel-run: interrupted by SIGINT; " + dir.file("out.png") + " was not written\r\n";
  ASSERT_GT(drawn.size(), last.size());
  EXPECT_EQ(drawn.substr(drawn.size() - last.size()), last) << drawn;
  for (size_t start = 0, end; (end = drawn.find("\x1b[K", start)) != std::string::npos; start = end + 3) {
    const std::string line = drawn.substr(start, end - start);
    const size_t from = line.rfind('\r');
    EXPECT_LE(line.size() - (from == std::string::npos ? 0 : from + 1), 37u) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
}

}  // namespace
