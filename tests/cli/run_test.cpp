// nivrel-run end to end: the real binary, the real plug-in, files on disk.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "host/cli/png_io.h"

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

Outcome run_program(const std::string& program, const std::vector<std::string>& args) {
  ScratchDir capture;
  const std::string out_path = capture.file("stdout"), err_path = capture.file("stderr");
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(words);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) return outcome;
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = cli_test::read_file(out_path);
  outcome.err = cli_test::read_file(err_path);
  return outcome;
}

Outcome nivrel_run(const std::vector<std::string>& args) { return run_program(NIVREL_RUN_PATH, args); }

Bytes read_rgba(const std::string& path) {
  cli::ReadResult result = cli::read_png(path);
  if (!result.image || result.image->format != host::PixelFormat::Rgba) return {};
  return result.image->pixels;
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
      // Gray layers are not RGB, so the filter leaves their pixels alone.
      {"gray", {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {0, 200}}, {0, 0, 0, 255, 200, 200, 200, 255}, "grayscale"},
      {"gray+alpha", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {200, 3}}, {200, 200, 200, 3}, "grayscale"},
      {"palette+tRNS", {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1}, palette, {0}},
       {200, 100, 50, 125, 10, 250, 90, 130}, nullptr},
      {"rgb 16-bit", {1, 1, PNG_COLOR_TYPE_RGB, 16, false, {0xc8, 0xc8, 0x64, 0x64, 0x32, 0x32}},
       {200, 100, 50, 125}, "16-bit"},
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
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string stderr_start;
  } cases[] = {
      {{dir.file("text.png"), out}, 1, "nivrel-run: cannot read " + dir.file("text.png") + ": not a PNG file\n"},
      {{dir.file("cut.png"), out}, 1, "nivrel-run: cannot read " + dir.file("cut.png") + ": truncated PNG file\n"},
      {{dir.file("none.png"), out}, 1,
       "nivrel-run: cannot read " + dir.file("none.png") + ": No such file or directory\n"},
      {{"--tile", "0x0", in, out}, 2, "nivrel-run: bad --tile value '0x0'"},
      {{in, out, "extra"}, 2, "nivrel-run: unexpected argument 'extra'"},
      {{"--select", "2,0,1,1", in, out}, 2, "nivrel-run: --select 2,0,1,1 lies outside the 2x2 image\n"},
      {{"--plugin", dir.file("no-plugin"), in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", "/bin/false", in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", "/bin/true", in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", dir.file("crashes"), in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{"--plugin", dir.file("hangs"), "--timeout", "1", in, out}, 1, "nivrel-run: the plug-in run failed: "},
      {{in, dir.file("empty")}, 1, "nivrel-run: cannot write " + dir.file("empty") + ": "},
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

  const std::string bar = terminal_stderr({"--tile", "2x2", in, out});
  EXPECT_EQ(bar.rfind("\rRemoving color... [", 0), 0u) << bar;
  const std::string last_line = "] 100%\r\n";  // the terminal turns \n into \r\n
  ASSERT_GE(bar.size(), last_line.size());
  EXPECT_EQ(bar.substr(bar.size() - last_line.size()), last_line) << bar;

  // A non-interactive run reports no progress, so no bar appears.
  EXPECT_EQ(terminal_stderr({"--mode", "noninteractive", in, out}), "");
  // Nor does one on a pipe or file, as every other test here shows.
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

TEST(NivrelRun, MovedExecutableUsesThePlugInBesideIt) {
  ScratchDir dir;
  const std::string moved = dir.file("nivrel-run");
  std::filesystem::copy_file(NIVREL_RUN_PATH, moved);
  make_script(dir.file("nivrel"), "touch \"$(dirname \"$0\")/ran\"; exit 3");

  Outcome run = run_program(moved, {"--query"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(std::filesystem::exists(dir.file("ran")));
}

TEST(NivrelRun, HelpAndVersionSucceed) {
  Outcome help = nivrel_run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: nivrel-run", 0), 0u);
  Outcome version = nivrel_run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("nivrel-run ", 0), 0u);
}

}  // namespace
