#include "host/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/process_watch.h"

namespace host {
namespace {

using std::chrono::milliseconds;

// The stand-in plug-in; the mode argument picks what it does.
const char kChild[] = NIVREL_PROCESS_TEST_CHILD;

// The default of ten seconds only stops a hung child from blocking the run; tests about time
// limits pass a short one of their own.
LaunchOptions child(const std::string& mode, milliseconds limit = milliseconds(10'000)) {
  LaunchOptions options;
  options.program = kChild;
  options.mode = mode;
  options.time_limit = limit;
  return options;
}

// Everything the child writes until it closes its pipe.
std::string read_until_closed(PluginProcess& process) {
  std::string text;
  for (;;) {
    uint8_t byte;
    try {
      // The length of the report is unknown, so it is read one byte at a time; a larger read could
      // meet the closed pipe with the last bytes only partly filling its request.
      process.read(&byte, 1);
    } catch (const ChannelError& e) {
      // A timeout is passed on, so a hung child fails the test instead of looking like one that
      // wrote a short report and closed its pipe.
      if (e.timed_out()) throw;
      return text;
    }
    text.push_back(static_cast<char>(byte));
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // getline drops the newline, and a final newline adds no empty entry: "a\nb\n" gives two lines
  // and empty text gives none.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// True when this process has no child left, running or zombie.
bool no_children_left() {
  int status;
  // With WNOHANG, waitpid returns 0 while a child still runs and a pid when it finds a zombie, so
  // only -1 with ECHILD means there are none. It looks at children of the whole test process, not
  // just those of the current test.
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Signal 0 delivers nothing and only tests whether the pid exists. A zombie still exists, so for a
// direct child true means it has been reaped as well as ended.
bool pid_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

std::vector<uint8_t> pattern(size_t size, unsigned seed) {
  std::vector<uint8_t> bytes(size);
  // i * 31 alone repeats every 256 bytes modulo 256; the i / 251 term shifts later blocks so that
  // misplaced data shows up. With seed 5, byte 0 is 5, byte 1 is 36, and byte 256 is 6 rather than
  // 5 again.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed + i / 251);
  return bytes;
}

// The length goes out in the machine's own byte order, which is how the child's echo mode reads
// it. The child returns only the payload, so callers must not expect a length in the answer.
void send_frame(PluginProcess& process, const std::vector<uint8_t>& payload) {
  uint32_t length = static_cast<uint32_t>(payload.size());
  process.write(reinterpret_cast<const uint8_t*>(&length), sizeof length);
  process.write(payload);
}

TEST(PluginProcessStart, PassesTheSixArgumentsOfAPlugin) {
  PluginProcess process = PluginProcess::start(child("args"));
  std::vector<std::string> argv = lines_of(read_until_closed(process));

  // The size has to be asserted, not just expected, because the lines below index the vector.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], kChild);
  EXPECT_EQ(argv[1], "-gimp");
  for (const std::string& fd : {argv[2], argv[3]})
    EXPECT_TRUE(!fd.empty() && fd.find_first_not_of("0123456789") == std::string::npos) << fd;
  EXPECT_NE(argv[2], argv[3]);
  EXPECT_EQ(argv[4], "args");
  EXPECT_EQ(argv[5], "0");
  EXPECT_TRUE(process.finish().clean());
}

TEST(PluginProcessStart, HandsTheChildOnlyItsPipeEndsAndStdio) {
  // Descriptors the host opened without close-on-exec must not reach the
  // child, below its pipe ends or far above them.
  UniqueFd stray_file(open("/dev/null", O_RDONLY));
  int stray_pipe[2];
  ASSERT_EQ(pipe(stray_pipe), 0);
  UniqueFd stray_read(stray_pipe[0]), stray_write(stray_pipe[1]);
  // F_DUPFD takes the lowest free descriptor from 900 up and leaves close-on-exec off, so this
  // copy would reach the child unless the launch shuts it out. The assertion below fails if the
  // process may not open descriptors that high.
  UniqueFd stray_high(fcntl(stray_file.get(), F_DUPFD, 900));
  ASSERT_GE(stray_high.get(), 900);

  // The host's own stdin is a pipe here, as in a shell pipeline: the child
  // must get /dev/null, not the host's input.
  int input_pipe[2];
  ASSERT_EQ(pipe(input_pipe), 0);
  UniqueFd input_write(input_pipe[1]);
  // The saved copy is close-on-exec so that it is not a stray itself, and starts at 3 so that it
  // cannot occupy a standard descriptor.
  UniqueFd saved_stdin(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_EQ(dup2(input_pipe[0], STDIN_FILENO), STDIN_FILENO);
  close(input_pipe[0]);
  // An exception from start() is swallowed and leaves this empty. That way stdin is restored
  // first, and only then does the assertion below leave the test.
  std::optional<PluginProcess> started;
  try {
    started.emplace(PluginProcess::start(child("fds")));
  } catch (...) {
  }
  if (saved_stdin) dup2(saved_stdin.get(), STDIN_FILENO);
  else close(STDIN_FILENO);
  ASSERT_TRUE(started);
  PluginProcess& process = *started;
  const std::string listing = read_until_closed(process);
  std::vector<std::string> lines = lines_of(listing);
  ASSERT_FALSE(lines.empty());

  std::istringstream header(lines[0]);
  std::string word, read_fd, write_fd;
  header >> word >> read_fd >> write_fd;
  std::map<std::string, std::string> open_fds;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto space = lines[i].find(' ');
    open_fds[lines[i].substr(0, space)] = lines[i].substr(space + 1);
  }

  std::vector<std::string> numbers;
  for (const auto& entry : open_fds) numbers.push_back(entry.first);
  std::vector<std::string> expected = {"0", "1", "2", read_fd, write_fd};
  // The map orders its keys as strings, so the expected numbers are sorted as strings too: "10"
  // comes before "2". Comparing whole lists catches a missing descriptor as well as an extra one.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(numbers, expected) << listing;
  EXPECT_EQ(open_fds["0"], "/dev/null");
  // rfind with position 0 is a prefix test; Linux shows a pipe's descriptor link as "pipe:"
  // followed by an inode number.
  EXPECT_EQ(open_fds[read_fd].rfind("pipe:", 0), 0u);
  EXPECT_EQ(open_fds[write_fd].rfind("pipe:", 0), 0u);
  EXPECT_TRUE(process.finish().clean());
}

TEST(PluginProcessStart, ReportsAProgramThatCannotRunAsStartError) {
  char dir_template[] = "/tmp/nivrel-process-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string not_executable = dir + "/plugin";
  // Mode 0644 has no execute bit for anyone, so the exec is refused even when the tests run as
  // root.
  UniqueFd file(open(not_executable.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  ASSERT_EQ(write(file.get(), "#!/bin/sh\n", 10), 10);
  file.reset();

  struct Case {
    const char* name;
    LaunchOptions options;
    const char* reason;
  };
  LaunchOptions bad_environment = child("env");
  // An environment entry is split at its first equals sign, so this one would reach the child as
  // NAME with the value "WITH_EQUALS=x".
  bad_environment.environment = {{"NAME=WITH_EQUALS", "x"}};
  const Case cases[] = {
      {"missing program", child("args"), "No such file or directory"},
      {"not executable", child("args"), "Permission denied"},
      {"bad environment name", bad_environment, "invalid environment variable"},
  };
  // The array is const, so it is copied to let the first two cases take paths that are known only
  // once the temporary directory exists.
  std::vector<Case> table(std::begin(cases), std::end(cases));
  table[0].options.program = dir + "/missing";
  table[1].options.program = not_executable;

  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    try {
      PluginProcess::start(c.options);
      ADD_FAILURE() << "started";
    } catch (const StartError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    // When start() throws, the caller has no object through which to reap anything, so start()
    // itself must leave no child behind.
    EXPECT_TRUE(no_children_left());
  }
  unlink(not_executable.c_str());
  rmdir(dir.c_str());
}

TEST(PluginProcessStart, SetsEnvironmentOverridesOnTopOfTheHosts) {
  setenv("NIVREL_TEST_INHERITED", "from host", 1);
  setenv("NIVREL_TEST_REPLACED", "from host", 1);
  unsetenv("NIVREL_TEST_NEW");

  LaunchOptions options = child("env");
  // The repeated name checks that the last value wins. getenv returns a single match and would
  // hide a duplicate, so the child also counts the raw entries, and that count must be 1.
  options.environment = {{"NIVREL_TEST_REPLACED", "first"}, {"NIVREL_TEST_NEW", "new"}, {"NIVREL_TEST_REPLACED", "last"}};
  PluginProcess process = PluginProcess::start(options);
  std::vector<std::string> expected = {
      "NIVREL_TEST_INHERITED=from host",
      "NIVREL_TEST_REPLACED=last",
      "NIVREL_TEST_NEW=new",
      "entries of NIVREL_TEST_REPLACED: 1",
  };
  EXPECT_EQ(lines_of(read_until_closed(process)), expected);
  EXPECT_TRUE(process.finish().clean());

  unsetenv("NIVREL_TEST_INHERITED");
  unsetenv("NIVREL_TEST_REPLACED");
}

TEST(PluginProcessPipes, CarryFramesOfEverySizeBothWays) {
  PluginProcess process = PluginProcess::start(child("echo"));
  // Sizes around the host's read buffer and well past a pipe's capacity.
  for (size_t size : {size_t{1}, size_t{16384}, size_t{65535}, size_t{65537}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> sent = pattern(size, static_cast<unsigned>(size));
    // The whole frame can be written before anything is read because the child takes in a full
    // frame before it answers; otherwise both sides could block on full pipes.
    send_frame(process, sent);

    // Uneven pieces, so answers are served partly from the buffer, partly not.
    std::vector<uint8_t> received(size);
    size_t done = 0;
    // For size 65537 the reads take 1, 4095, 61441 and 0 bytes; for size 1 they take 1, 0, 0 and
    // 0. A read of zero bytes must therefore return without waiting. The last piece equals the
    // full size, so the loop always completes the frame.
    for (size_t piece : {size_t{1}, size_t{4095}, size_t{70000}, size}) {
      size_t take = std::min(piece, size - done);
      process.read(received.data() + done, take);
      done += take;
    }
    EXPECT_EQ(received, sent);
  }

  // Whole messages through the codec.
  wire2::TileData tile;
  tile.drawable_id = 7;
  tile.tile_num = 3;
  tile.bpp = 4;
  tile.width = 64;
  tile.height = 64;
  tile.pixels = pattern(64 * 64 * 4, 5);
  const wire2::Message message = wire2::tile_data(tile);
  // The echo carries no length, so receive() has to find the end of the message from its own
  // content. Repeating it shows that one message leaves nothing behind to upset the next.
  for (int round = 0; round < 3; ++round) {
    send_frame(process, wire2::encode(message));
    EXPECT_EQ(process.receive(wire2::DecodeLimits{}), message);
  }
  EXPECT_TRUE(process.finish().clean());  // the child leaves at end of input
}

TEST(PluginProcessOutput, CapturesStderrAndStdoutUpToTheLimit) {
  auto child_output = [](int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + "\n";
    return text + "on stdout\n";
  };
  struct Case {
    int lines;
    size_t limit;
  };
  // The last case writes far more than a pipe holds: a child writing to an
  // unread pipe would hang and be killed instead of exiting.
  for (Case c : {Case{3, 1 << 20}, Case{1000, 100}, Case{200'000, 1024}}) {
    SCOPED_TRACE(c.lines);
    LaunchOptions options = child("stderr:" + std::to_string(c.lines));
    options.stderr_limit = c.limit;
    PluginProcess process = PluginProcess::start(options);
    EXPECT_TRUE(process.finish().clean());
    // The text is compared after finish(), when the child has ended and can add no more to it.
    EXPECT_EQ(process.stderr_text(), child_output(c.lines).substr(0, c.limit));
  }
  // The file behind the plug-in's stderr cannot grow past its size (the
  // limit plus 64 KiB here), however much the plug-in writes.
  LaunchOptions options = child("stderr_bytes:" + std::to_string(8 << 20));
  options.stderr_limit = 1024;
  PluginProcess process = PluginProcess::start(options);
  const std::string taken = read_until_closed(process);
  // The child stops at the first write that fails and still reports its count. A clean exit shows
  // that reaching the size limit gave it an error and did not end it by a signal.
  EXPECT_TRUE(process.finish().clean());
  EXPECT_LE(std::stoll(taken), 1024 + (64 << 10)) << taken;
}

TEST(PluginProcessExit, ReportsExitStatusAndSignal) {
  struct Case {
    const char* mode;
    ExitStatus::Kind kind;
    int code;
    int signal;
    const char* description;
  };
  const Case cases[] = {
      {"exit:0", ExitStatus::Kind::Exited, 0, 0, "exit status 0"},
      {"exit:3", ExitStatus::Kind::Exited, 3, 0, "exit status 3"},
      {"signal:15", ExitStatus::Kind::Signaled, 0, SIGTERM, "killed by signal 15 (Terminated)"},
      // The host ignores SIGPIPE; the plug-in gets the default back.
      {"sigpipe", ExitStatus::Kind::Signaled, 0, SIGPIPE, "killed by signal 13 (Broken pipe)"},
  };
  struct sigaction ignore {}, before {};
  // An ignored signal stays ignored across exec, so this must be set before start(). If the launch
  // did not restore the default, the "sigpipe" child would survive its write and exit with status
  // 7.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    PluginProcess process = PluginProcess::start(child(c.mode));
    ExitStatus status = process.finish();
    EXPECT_EQ(status.kind, c.kind);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_EQ(status.describe(), c.description);
    EXPECT_EQ(status.clean(), std::string(c.mode) == "exit:0");
  }
  sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(ExitStatus{}.describe(), "still running");
}

TEST(PluginProcessTimeLimit, ASilentChildTimesOutAndFinishKillsIt) {
  PluginProcess process = PluginProcess::start(child("silent", milliseconds(300)));
  uint8_t byte;
  try {
    process.read(&byte, 1);
    ADD_FAILURE() << "read returned";
  } catch (const ChannelError& e) {
    EXPECT_TRUE(e.timed_out());
    EXPECT_STREQ(e.what(), "the plug-in did not answer within 0.3 s");
  }

  ExitStatus status = process.finish();  // the child ignores its closed pipe
  EXPECT_EQ(status.kind, ExitStatus::Kind::Signaled);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_EQ(status.describe(), "killed by signal 9 (Killed)");
  // The system hands out an exit status only once, so later calls to finish() or kill() must
  // repeat the stored result instead of waiting again.
  EXPECT_EQ(process.finish().describe(), status.describe());
  EXPECT_EQ(process.kill().describe(), status.describe());
  EXPECT_TRUE(pid_gone(process.pid()));
}

TEST(PluginProcessTimeLimit, AWriteNobodyReadsTimesOut) {
  {
    PluginProcess process = PluginProcess::start(child("silent", milliseconds(300)));
    std::vector<uint8_t> more_than_a_pipe_holds(1 << 20);
    try {
      // The silent child never reads, so the write gets stuck once the pipe is full and only the
      // time limit can end it.
      process.write(more_than_a_pipe_holds);
      ADD_FAILURE() << "write returned";
    } catch (const ChannelError& e) {
      EXPECT_TRUE(e.timed_out());
    }
  }
  EXPECT_TRUE(no_children_left());  // the destructor killed and reaped it
}

TEST(PluginProcessClosedPipe, IsReportedWithoutRaisingSigpipe) {
  // With SIGPIPE at its default a single raised SIGPIPE ends this test run.
  struct sigaction default_action {}, previous {};
  default_action.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &default_action, &previous), 0);

  PluginProcess process = PluginProcess::start(child("exit:0"));
  uint8_t byte;
  try {
    // Reading first waits until the child's end is closed, so the write that follows is sure to
    // meet a pipe without a reader.
    process.read(&byte, 1);
    ADD_FAILURE() << "read returned";
  } catch (const ChannelError& e) {
    EXPECT_FALSE(e.timed_out());
    EXPECT_STREQ(e.what(), "the plug-in closed its pipe");
  }
  try {
    process.write(std::vector<uint8_t>(1 << 20));
    ADD_FAILURE() << "write returned";
  } catch (const ChannelError& e) {
    EXPECT_FALSE(e.timed_out());
    EXPECT_STREQ(e.what(), "the plug-in closed its pipe");
  }

  // Nothing is left behind: no pending SIGPIPE, and the thread's mask is as it was.
  sigset_t pending, mask;
  sigpending(&pending);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  // A SIGPIPE that was merely blocked during the write would still be pending here, and would
  // strike once it was unblocked.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  EXPECT_TRUE(process.finish().clean());
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(PluginProcessLifetime, MovingKeepsTheChildAndReplacingKillsTheOldOne) {
  pid_t echo_pid, silent_pid;
  {
    PluginProcess process = PluginProcess::start(child("silent"));
    silent_pid = process.pid();
    PluginProcess echo = PluginProcess::start(child("echo"));
    echo_pid = echo.pid();

    // The silent child ignores a closed pipe, so the assignment has to kill it, and reap it before
    // returning, for the next check to hold.
    process = std::move(echo);
    EXPECT_TRUE(pid_gone(silent_pid));
    PluginProcess moved(std::move(process));
    EXPECT_EQ(moved.pid(), echo_pid);

    const std::vector<uint8_t> sent = pattern(100, 1);
    send_frame(moved, sent);
    std::vector<uint8_t> received(sent.size());
    moved.read(received.data(), received.size());
    EXPECT_EQ(received, sent);
  }
  // Three objects have been destroyed by now, two of them moved from. The echo above had to work
  // while those two still existed, and only the object that ended up owning the child ends it.
  EXPECT_TRUE(pid_gone(echo_pid));
  EXPECT_TRUE(no_children_left());
}

TEST(PluginProcessGroup, TheChildLeadsAGroupOfItsOwn) {
  PluginProcess process = PluginProcess::start(child("group"));
  const std::string ids = read_until_closed(process);
  // The child prints its pid and its group id; both equal to the pid means that it leads the
  // group. The next check shows the host is outside it, so a signal to that group does not hit the
  // tests.
  EXPECT_EQ(ids, std::to_string(process.pid()) + " " + std::to_string(process.pid()) + "\n");
  EXPECT_NE(getpgrp(), process.pid());
  EXPECT_TRUE(process.finish().clean());
}

TEST(PluginProcessGroup, TheChildsExitIsNoticedThoughItsOwnChildHoldsThePipe) {
  const struct {
    const char* mode;
    bool exits;  // or is stopped by the host
    bool use_pidfd;
  } cases[] = {{"fork_and_exit", true, true},
               {"fork_and_stay", false, true},
               {"fork_and_exit", true, false},
               {"fork_and_stay", false, false}};
  // The grandchild inherits the pipe's write end, so the child's exit brings no end of input. The
  // host has to notice the exit itself, and both ways of doing so, by pidfd and by polling, are
  // tried.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.use_pidfd ? ", pidfd" : ", polling"));
    LaunchOptions options = child(c.mode, milliseconds(20'000));
    options.use_pidfd = c.use_pidfd;
    PluginProcess process = PluginProcess::start(options);
    int32_t grandchild = 0;
    process.read(reinterpret_cast<uint8_t*>(&grandchild), sizeof grandchild);
    // A pid of zero or below would mean a process group to kill(), so the value is checked before
    // it is used.
    ASSERT_GT(grandchild, 0);
    if (c.exits) {
      const auto start = Clock::now();
      uint8_t byte;
      try {
        process.read(&byte, 1);
        ADD_FAILURE() << "read returned";
      } catch (const ChannelError& e) {
        EXPECT_EQ(e.reason(), ChannelError::Reason::Closed);
        EXPECT_STREQ(e.what(), "the plug-in closed its pipe");
      }
      EXPECT_LT(seconds_since(start), 10.0);  // not the 20 s of the time limit
      // Ended as soon as the exit is seen, not only once the child is reaped.
      EXPECT_TRUE(ended_soon(grandchild)) << "grandchild " << grandchild << " outlived its parent's exit";
      EXPECT_EQ(process.finish().describe(), "exit status 6");
    } else {
      EXPECT_EQ(process.kill().describe(), "killed by signal 9 (Killed)");
    }
    // The grandchild is not a child of this process, so no_children_left() cannot see it and its
    // pid has to be checked directly.
    EXPECT_TRUE(ended_soon(grandchild)) << "grandchild " << grandchild << " still runs";
  }
  EXPECT_TRUE(no_children_left());
}

TEST(PluginProcessTimeLimit, EachLimitEndsTheWaitItBounds) {
  // Measured by the time actually waited.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  UniqueFd cancel_read(ends[0]), cancel_write(ends[1]);
  const struct {
    const char* what;
    const char* mode;
    milliseconds wait_limit, run_limit;
    bool cancel;
    ChannelError::Reason reason;
    const char* message;
    double waited;  // seconds, at least
  } cases[] = {
      // A message trickled out a byte at a time: each byte comes within the
      // wait limit, the whole message does not.
      {"trickle", "trickle:100", milliseconds(600), milliseconds(60'000), false, ChannelError::Reason::WaitLimit,
       "the plug-in did not answer within 0.6 s", 0.6},
      {"run limit", "silent", milliseconds(20'000), milliseconds(400), false, ChannelError::Reason::RunLimit,
       "the plug-in ran longer than its limit of 0.4 s", 0.4},
      {"cancelled", "silent", milliseconds(20'000), milliseconds(60'000), true, ChannelError::Reason::Cancelled,
       "the wait for the plug-in was cancelled", 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LaunchOptions options = child(c.mode, c.wait_limit);
    options.run_limit = c.run_limit;
    options.cancel_fd = cancel_read.get();
    const auto start = Clock::now();  // the run limit counts from the start
    PluginProcess process = PluginProcess::start(options);
    // The thread uses this iteration's variables by reference and must be joined before the
    // iteration ends. The handlers below also catch ProtocolError, since an exception escaping
    // past a joinable thread would terminate the program.
    std::thread interrupter([&] {
      if (!c.cancel) return;
      std::this_thread::sleep_for(milliseconds(300));
      ASSERT_EQ(write(cancel_write.get(), "x", 1), 1);
    });
    try {
      process.receive(wire2::DecodeLimits{});
      ADD_FAILURE() << "a message came";
    } catch (const ChannelError& e) {
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const wire2::ProtocolError& e) {
      ADD_FAILURE() << e.what();
    }
    interrupter.join();
    const double waited = seconds_since(start);
    EXPECT_GE(waited, c.waited);
    // The 5 s of slack allows for a slow machine yet stays well below the other limit in each
    // case, so the wrong limit cannot pass for the right one.
    EXPECT_LT(waited, c.waited + 5.0);

    // finish() waits no longer once cancelled.
    const auto finishing = Clock::now();
    // None of these children ever exits by itself with status 0, so a clean status here would be
    // wrong in each case.
    EXPECT_FALSE(process.finish().clean());
    if (c.cancel) {
      EXPECT_LT(seconds_since(finishing), 5.0);
    }
  }
  EXPECT_TRUE(cancel_requested(cancel_read.get()));
  // -1 stands for having no cancel descriptor and must count as not cancelled.
  EXPECT_FALSE(cancel_requested(-1));
}

}  // namespace
}  // namespace host
