// nivrel-run end to end: the real binary, the real plug-in, files on disk.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "host/cli/interrupt.h"
#include "host/cli/image_io.h"

extern char** environ;

namespace {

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
  enum class Stdout { File, Pipe, ClosedPipe } stdout_to = Stdout::File;
  rlim_t address_space = RLIM_INFINITY;  // RLIMIT_AS of the program
  bool stderr_closed = false;            // a pipe nobody reads, instead of a file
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
    pid_ = fork();
    if (pid_ == 0) {
      int in = open(setup.stdin_path.c_str(), O_RDONLY);
      int out = out_pipe[1] >= 0 ? out_pipe[1] : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = err_pipe[1] >= 0 ? err_pipe[1] : open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(125);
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
  }
  pid_t pid() const { return pid_; }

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
};

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const RunSetup& setup = {}) {
  return Running(program, args, setup).wait();
}

Outcome nivrel_run(const std::vector<std::string>& args, const RunSetup& setup = {}) {
  return run_program(NIVREL_RUN_PATH, args, setup);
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
      args.insert(args.end(), {"--tile", "3x1", dir.file("in.png"), dir.file("out.png")});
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
      {"rgb 16-bit", {1, 1, PNG_COLOR_TYPE_RGB, 16, false, {0xc8, 0xc8, 0x64, 0x64, 0x32, 0x32}},
       {200, 100, 50, 125}, "in.png: it has 16-bit samples; they were reduced to 8 bits\n"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), c.fixture));
    Outcome run = nivrel_run({dir.file("in.png"), dir.file("out.png")});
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
       "nivrel-run: cannot read " + dir.file("text.png") + ": not an image in a format nivrel-run reads\n"},
      {{dir.file("cut.png"), out}, 1,
       "nivrel-run: cannot read " + dir.file("cut.png") + ": damaged or truncated file (not enough data)\n"},
      {{dir.file("none.png"), out}, 1,
       "nivrel-run: cannot read " + dir.file("none.png") + ": No such file or directory\n"},
      {{"--tile", "0x0", in, out}, 2, "nivrel-run: bad --tile value '0x0'"},
      {{in, out, "extra"}, 2, "nivrel-run: unexpected argument 'extra'"},
      {{"--select", "2,0,1,1", in, out}, 1, "nivrel-run: --select 2,0,1,1 lies outside the 2x2 image\n"},
      {{"--select", "0,2,1,1", in, out}, 1, "nivrel-run: --select 0,2,1,1 lies outside the 2x2 image\n"},
      {{"--select", "0,0,1,0", in, out}, 2,
       "nivrel-run: bad --select value '0,0,1,0': expected X,Y,W,H with X,Y >= 0 and W,H >= 1\n"},
      {{"--plugin", NIVREL_TEST_LIBGIMP_PLUGIN, in, out}, 1, "nivrel-run: plug_in_nivrel returned CALLING_ERROR\n"},
      {{"--plugin", dir.file("no-plugin"), in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", "/bin/false", in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", "/bin/true", in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", dir.file("crashes"), in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", dir.file("hangs"), "--timeout", "1", in, out}, 1,
       "nivrel-run: the plug-in run failed: the plug-in did not answer within 1 s\n"},
      {{in, dir.file("empty")}, 1, "nivrel-run: cannot write " + dir.file("empty") + ": it is a folder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_start);
    cli_test::write_file(out, "precious bytes");
    const std::vector<std::string> before = dir.entries();
    Outcome run = nivrel_run(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err.rfind(c.stderr_start, 0), 0u) << run.err;
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
    EXPECT_EQ(cli_test::read_file(out), "precious bytes");
    EXPECT_EQ(dir.entries(), before);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("empty")));
}

// Runs nivrel-run with stderr on a pseudo-terminal; returns what it drew there.
std::string terminal_stderr(const std::vector<std::string>& args) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  std::vector<std::string> words = {NIVREL_RUN_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(words);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, NIVREL_RUN_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(slave);
  std::string drawn;
  if (spawned == 0) {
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
    const std::string bar = terminal_stderr({"--mode", mode, "--tile", "2x2", in, out});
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

TEST(NivrelRun, ReportGoesToStdout) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {1, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3}}));
  Outcome text = nivrel_run({"--report", dir.file("in.png"), dir.file("out.png")});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("plug_in_nivrel"), std::string::npos) << text.out;

  Outcome json = nivrel_run({"--report=json", dir.file("in.png"), dir.file("out.png")});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{", 0), 0u) << json.out;
}

// An installed nivrel-run runs the plug-in from its own prefix, GIMP 2.10's
// first, and never falls back on the build tree it came from.
TEST(NivrelRun, InstalledExecutableUsesThePlugInOfItsPrefix) {
  const struct {
    std::vector<std::string> installed;  // series whose plug-in is installed
    std::string ran;                     // "" when none may run
  } cases[] = {
      {{"gimp2", "gimp3"}, "gimp2"},
      {{"gimp3"}, "gimp3"},
      {{}, ""},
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

    Outcome run = run_program(moved, {"--query"});
    EXPECT_EQ(run.exit_code, 1);
    for (const char* series : {"gimp2", "gimp3"}) {
      EXPECT_EQ(std::filesystem::exists(prefix.file(std::string("ran-") + series)), c.ran == series) << series;
    }
    if (c.ran.empty()) {
      EXPECT_EQ(run.err, "nivrel-run: no plug-in found (looked at " + prefix.file("bin/../lib/nivrel/gimp2/nivrel") +
                             ", " + prefix.file("bin/../lib/nivrel/gimp3/nivrel") + "; use --plugin PATH)\n");
    }
  }
}

TEST(NivrelRun, HelpAndVersionSucceed) {
  Outcome help = nivrel_run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: nivrel-run", 0), 0u);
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
  EXPECT_EQ(run.err, "nivrel-run: cannot read " + fifo + ": no data came in time\n");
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
  const struct {
    const char* file;
    const char* error;  // nullptr: any one-line error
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
      {"huge-header.ppm", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string in = std::string(NIVREL_CLI_FIXTURES) + "/" + c.file;
    Outcome probe = run_program(NIVREL_MEMORY_PROBE, {in});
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
    EXPECT_LT(grown_kib, 16 << 10) << "the peak of virtual memory grew by " << grown_kib << " KiB";
  }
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
    Running run(NIVREL_RUN_PATH, {"--plugin", dir.file("plugin"), dir.file("in.png"), dir.file("out.png")});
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

  Running run(NIVREL_RUN_PATH, {dir.file("in.png"), dir.file("out.png")});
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

}  // namespace
