#include "cli/progress_bar.h"

#include <cmath>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

size_t code_points(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xc0) != 0x80;
  return count;
}

TEST(RenderBar, ShowsNameActivityBarPercentAndTimesWithinTheWidth) {
  cli::BarState one;
  one.name = "photo.png";
  one.activity = "Removing color...";
  one.fraction = 0.5;
  one.elapsed_seconds = 65;
  one.remaining_seconds = 3725;
  cli::BarState many;
  many.files_total = 40;
  many.files_done = 10;
  many.files_failed = 2;
  many.fraction = 0.999;  // never rounds up to a finished look
  many.elapsed_seconds = 4;
  cli::BarState hostile = one;
  hostile.name = "a\x1b[2Jb\r\xff.png";
  hostile.activity = "\x07label\xc2\x9b";
  const struct {
    const cli::BarState& state;
    int columns;
    std::string line;
  } cases[] = {
      {one, 80, "photo.png  Removing color... [##########..........]  50%  1:05  ~1:02:05 left"},
      // Narrower: first the estimate goes, then the activity, the time, and the name is cut short.
      {one, 50, "photo.png [############............]  50%  1:05"},
      {one, 40, "photo.png [#######.......]  50%  1:05"},
      {one, 27, "photo... [####....]  50%"},
      {one, 22, "pho [####....]  50%"},
      {one, 12, " 50%"},
      {many, 80, "10/40 files, 2 failed  2.5 images/s [###########################.]  99%  0:04"},
      // No control byte of the name or the label reaches the terminal.
      {hostile, 60, "a\\x1b[2Jb\\r\\xff.png [############............]  50%  1:05"},
      {hostile, 90, "a\\x1b[2Jb\\r\\xff.png  \\x07label\\u{009b} [##########..........]  50%  1:05  ~1:02:05 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = cli::render_bar(c.state, c.columns);
    EXPECT_EQ(line, c.line);
    // Room at the end for the "^C" a terminal echoes: the line never wraps, so it can be erased.
    EXPECT_LE(code_points(line) + 3, static_cast<size_t>(c.columns));
  }
}

TEST(RenderBar, FormatsDurationsAndClampsFractions) {
  EXPECT_EQ(cli::format_duration(0), "0:00");
  EXPECT_EQ(cli::format_duration(59.9), "0:59");
  EXPECT_EQ(cli::format_duration(3600), "1:00:00");
  EXPECT_EQ(cli::format_duration(-5), "0:00");
  cli::BarState state;
  for (double fraction : {-1.0, std::nan(""), 7.0}) {
    state.fraction = fraction;
    const std::string line = cli::render_bar(state, 30);
    EXPECT_EQ(line, fraction > 1 ? "[##############] 100%  0:00" : "[..............]   0%  0:00") << fraction;
  }
}

TEST(FileFraction, StagesFollowEachOtherAndStayInTheirShare) {
  double last = 0;
  for (cli::Stage stage : {cli::Stage::Reading, cli::Stage::Filtering, cli::Stage::Writing})
    for (double f : {0.0, 0.5, 1.0}) {
      const double now = cli::file_fraction(stage, f);
      EXPECT_GE(now, last);
      last = now;
    }
  EXPECT_EQ(cli::file_fraction(cli::Stage::Writing, 1.0), 1.0);
  EXPECT_EQ(cli::file_fraction(cli::Stage::Reading, std::nan("")), 0.0);
}

// A pseudo-terminal: the display draws on `slave`, the test reads `master`.
struct Pty {
  int master = -1, slave = -1;
  Pty(int columns) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) master = slave = -1;
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  void resize(int columns) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    ioctl(slave, TIOCSWINSZ, &size);
  }
  std::string drain() {
    std::string text;
    char buffer[4096];
    pollfd entry{master, POLLIN, 0};
    while (poll(&entry, 1, 50) > 0) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
};

// The lines drawn, each without the carriage return and erase sequences around it.
std::vector<std::string> drawn_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\x1b[K") == 0) {
      i += 2;
    } else if (text[i] == '\r' || text[i] == '\n') {
      if (!current.empty()) lines.push_back(current);
      current.clear();
    } else {
      current += text[i];
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

TEST(ProgressDisplay, DrawsOnATerminalWithinItsWidthAlsoAfterAResize) {
  Pty pty(60);
  ASSERT_GE(pty.master, 0);
  {
    cli::ProgressDisplay display(pty.slave, 1);
    ASSERT_TRUE(display.enabled());
    display.begin_file(0, "in\x1b[31m.png");
    display.update(0, cli::Stage::Filtering, 0.5, "Removing color...");
    std::string first = pty.drain();
    for (const auto& line : drawn_lines(first)) EXPECT_LT(code_points(line), 60u) << line;
    EXPECT_NE(first.find("in\\x1b[31m.png"), std::string::npos) << first;
    EXPECT_EQ(first.find("\x1b[31m"), std::string::npos);

    pty.resize(30);
    display.update(0, cli::Stage::Writing, 0.5);
    std::string second = pty.drain();
    ASSERT_FALSE(drawn_lines(second).empty());
    for (const auto& line : drawn_lines(second)) EXPECT_LT(code_points(line), 30u) << line;
    display.finish(true);
  }
  const std::string end = pty.drain();
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.back(), '\n');
  EXPECT_NE(end.find("100%"), std::string::npos) << end;
}

TEST(ProgressDisplay, AFailedRunErasesItsLineAndANonTerminalGetsNothing) {
  Pty pty(80);
  ASSERT_GE(pty.master, 0);
  {
    cli::ProgressDisplay display(pty.slave, 3);
    display.begin_file(0, "a.png");
    display.end_file(0, false);
  }  // not finished: erased
  const std::string text = pty.drain();
  EXPECT_NE(text.find("1/3 files, 1 failed"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "\r\x1b[K");

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  {
    cli::ProgressDisplay display(pipe_ends[1], 1);
    EXPECT_FALSE(display.enabled());
    display.begin_file(0, "a.png");
    display.finish(true);
  }
  close(pipe_ends[1]);
  char byte;
  EXPECT_EQ(read(pipe_ends[0], &byte, 1), 0);
  close(pipe_ends[0]);
}


// The share of the bar a file takes follows its pixels; until a file is read,
// its size in bytes at the pixels a byte has given so far.
TEST(ProgressDisplay, FilesWeighTheirPixels) {
  Pty pty(100);
  ASSERT_GE(pty.master, 0);
  cli::ProgressDisplay display(pty.slave, 3);
  display.set_file_sizes({1000, 1000, 98000});
  auto last_line = [&] {
    const std::vector<std::string> lines = drawn_lines(pty.drain());
    return lines.empty() ? std::string() : lines.back();
  };
  display.begin_file(0, "a.png");
  display.set_pixels(0, 1000);
  display.end_file(0, true);
  EXPECT_NE(last_line().find("]   1%"), std::string::npos);  // one file of three, but a hundredth of the bytes
  display.begin_file(1, "b.png");
  display.set_pixels(1, 99000);  // 50 pixels a byte so far: the last file weighs 4.9 million
  display.end_file(1, true);
  EXPECT_NE(last_line().find("]   2%"), std::string::npos);
  display.begin_file(2, "c.png");
  display.set_pixels(2, 100);  // known now: it weighs almost nothing
  display.update(2, cli::Stage::Filtering, 0);  // a new stage is always drawn
  EXPECT_NE(last_line().find("]  99%"), std::string::npos);
  display.finish(false);
}

}  // namespace
