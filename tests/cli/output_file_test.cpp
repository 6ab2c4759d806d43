/*
 * Exercises writing an output through open, write and commit against real files, links, FIFOs,
 * devices and a terminal in scratch folders. Many tests go through write_whole, which turns the
 * first failing step into a string, so one comparison checks both the message and the stage it
 * came from. Others hold the opened file themselves, to look at it between steps or to drop it
 * without commit(). Folder listings before and after catch temporary files left behind. Error
 * messages are compared word for word, so rewording one means changing it here too.
 */
#include "cli/output_file.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/files/fixtures.h"

namespace {

using cli::OutputFile;
using cli::OutputKind;
using cli_test::ScratchDir;
using Clock = std::chrono::steady_clock;

// Any bytes would do, as nothing here decodes them; they only have to differ from the "old"
// content that replaced files start with.
const std::string kImage = "new image bytes";

// Gives an empty string on success, otherwise the failed step and its error. An open error comes
// from the result, since there is no file to ask yet; later ones come from the file. The file is
// destroyed on return, so a failed write or commit also puts the clean-up of an uncommitted output
// to the test.
std::string write_whole(const std::string& path, const cli::OutputOptions& options = {}) {
  cli::OutputOpenResult opened = OutputFile::open(path, options);
  if (!opened.file) return "open: " + opened.error;
  if (!opened.file->write(kImage.data(), kImage.size())) return "write: " + opened.file->error();
  if (!opened.file->commit()) return "commit: " + opened.file->error();
  return "";
}

// lstat reports a symbolic link itself rather than what it leads to. The result is not checked: st
// starts zeroed, so a missing path shows mode 0 and fails the callers' type checks.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// readlink adds no terminating zero, so the string is built from the returned length. A path that
// is missing or no longer a link gives an empty string, which fails the comparison with the
// expected target.
std::string link_target(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

TEST(OutputFile, ReplacesARegularFileKeepingOnlyItsPermissionBits) {
  // The nine rwx bits survive, the set-id and sticky bits do not: 06755 loses 06000 and ends as
  // 0755, 01777 loses 01000 and ends as 0777.
  const struct {
    mode_t before, after;
  } cases[] = {{0640, 0640}, {0604, 0604}, {06755, 0755}, {01777, 0777}};
  ScratchDir dir;
  const std::string out = dir.file("out.png");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before));
    cli_test::write_file(out, "old");
    // Root keeps another user's file that user's; anyone else's replacement is their own.
    const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
    // The owner is changed before the mode because chown can clear set-id bits; the other way
    // round, 06755 could start out as 0755 and prove nothing. A group of -1 leaves the group
    // alone.
    ASSERT_EQ(chown(out.c_str(), owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(out.c_str(), c.before), 0);
    // The old file still exists while its replacement is being written, so the two cannot share an
    // inode number and the inequality below is reliable.
    const ino_t old_inode = lstat_of(out).st_ino;
    ASSERT_EQ(write_whole(out), "");
    EXPECT_EQ(cli_test::read_file(out), kImage);
    EXPECT_EQ(lstat_of(out).st_mode & 07777, c.after);
    EXPECT_EQ(lstat_of(out).st_uid, owner);
    EXPECT_NE(lstat_of(out).st_ino, old_inode);  // a new file, renamed into place
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
  }
}

TEST(OutputFile, ANewFileGetsWhatTheUmaskAllows) {
  ScratchDir dir;
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test. With 027, a file asked for with 0666 loses group write and all access for others, which
  // leaves 0640.
  const mode_t old_umask = umask(027);
  const std::string result = write_whole(dir.file("new.png"));
  umask(old_umask);
  ASSERT_EQ(result, "");
  EXPECT_EQ(lstat_of(dir.file("new.png")).st_mode & 07777, 0640u);
  EXPECT_EQ(cli_test::read_file(dir.file("new.png")), kImage);
}

TEST(OutputFile, TheTemporaryFileLivesBesideWhatItReplacesAndGoesWhenAbandoned) {
  ScratchDir dir, elsewhere;
  cli_test::write_file(elsewhere.file("real.png"), "old");
  // The target is an absolute path because it lies in the other scratch folder; this separates the
  // folder of the link from the folder of the file.
  ASSERT_EQ(symlink(elsewhere.file("real.png").c_str(), dir.file("link.png").c_str()), 0);
  // The kind is decided by what stands at the end of the path: nothing there means Create, a link
  // to an existing file means Replace.
  const struct {
    std::string path, folder;
    OutputKind kind;
  } cases[] = {
      {dir.file("new.png"), dir.path(), OutputKind::Create},
      {dir.file("link.png"), elsewhere.path(), OutputKind::Replace},  // the folder the link leads to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = dir.entries(), before_elsewhere = elsewhere.entries();
    {
      cli::OutputOpenResult opened = OutputFile::open(c.path);
      ASSERT_TRUE(opened.file) << opened.error;
      EXPECT_EQ(opened.file->kind(), c.kind);
      ASSERT_TRUE(opened.file->write("partial", 7));
      const std::string temporary = opened.file->temporary_path();
      EXPECT_EQ(temporary.substr(0, temporary.rfind('/')), c.folder);
      // The file is still open here, so this also requires write() to have passed its bytes to the
      // kernel instead of holding them in a buffer.
      EXPECT_EQ(cli_test::read_file(temporary), "partial");
    }  // abandoned without commit()
    EXPECT_EQ(dir.entries(), before);
    EXPECT_EQ(elsewhere.entries(), before_elsewhere);
  }
  EXPECT_EQ(cli_test::read_file(elsewhere.file("real.png")), "old");
}

// The first loop ends each file in a failure, so old.png is untouched and new.png absent when the
// second loop starts. The second cuts back, writes on and commits. Both names are used so that
// creating and replacing are each covered.
TEST(OutputFile, ATemporaryFileIsCutBackToWhereTheNextWriteGoes) {
  ScratchDir dir;
  cli_test::write_file(dir.file("old.png"), "old");
  for (const std::string name : {"new.png", "old.png"}) {
    SCOPED_TRACE(name);
    cli::OutputOpenResult opened = OutputFile::open(dir.file(name));
    ASSERT_TRUE(opened.file) << opened.error;
    OutputFile& file = *opened.file;
    ASSERT_TRUE(file.can_cut_back());
    EXPECT_TRUE(file.cut_back(0));  // nothing written yet
    ASSERT_TRUE(file.write("head block-1 block-2", 20));
    // 20 bytes were written, so 21 is the first length that is out of range.
    EXPECT_FALSE(file.cut_back(21));
    EXPECT_EQ(file.error(), "cut back past the end");
    EXPECT_FALSE(file.write("x", 1));  // nothing more after a failure
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old.png"}));
  EXPECT_EQ(cli_test::read_file(dir.file("old.png")), "old");

  for (const std::string name : {"new.png", "old.png"}) {
    SCOPED_TRACE(name);
    cli::OutputOpenResult opened = OutputFile::open(dir.file(name));
    ASSERT_TRUE(opened.file) << opened.error;
    OutputFile& file = *opened.file;
    ASSERT_TRUE(file.write("head block-1 block-2", 20));
    // Byte 12 is the end of "head block-1" (4 + 1 + 7). The 8 bytes of " block-2" are dropped, and
    // the next write must continue at 12, without leaving a gap or the old tail.
    ASSERT_TRUE(file.cut_back(12));
    EXPECT_EQ(file.size(), 12u);
    EXPECT_EQ(cli_test::read_file(file.temporary_path()), "head block-1");
    ASSERT_TRUE(file.write(" BLOCK-2", 8));
    ASSERT_TRUE(file.commit()) << file.error();
    // After commit() the file stands under its final name. The read below shows that the refused
    // cut did not shorten it.
    EXPECT_FALSE(file.cut_back(0));
    EXPECT_EQ(file.error(), "cut back after commit");
    EXPECT_EQ(cli_test::read_file(dir.file(name)), "head block-1 BLOCK-2");
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.png", "old.png"}));

  // What is written directly cannot be taken back.
  cli::OutputOpenResult null = OutputFile::open("/dev/null");
  ASSERT_TRUE(null.file) << null.error;
  EXPECT_FALSE(null.file->can_cut_back());
  ASSERT_TRUE(null.file->write("abc", 3));
  // Length 0 is within the 3 bytes written, so the refusal is about the kind of output and not
  // about the range.
  EXPECT_FALSE(null.file->cut_back(0));
  EXPECT_EQ(null.file->error(), "cannot cut back what was written directly");
}

TEST(OutputFile, NamesAsLongAsTheFolderAllowsAreWritten) {
  ScratchDir dir;
  // 255 bytes is the longest name; the last has a two-byte character where its temporary name is cut.
  const std::string names[] = {std::string(248, 'a'), std::string(255, 'b'),
                               std::string(246, 'c') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"};
  // The names are 248, 255 and 246 + 4 * 2 = 254 bytes long, so adding even 8 bytes to make a
  // temporary name would pass the limit each time (248 + 8 = 256). Each is removed at the end of
  // its round, so the listing holds one name at a time.
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_EQ(write_whole(dir.file(name)), "");
    EXPECT_EQ(cli_test::read_file(dir.file(name)), kImage);
    cli_test::write_file(dir.file(name), "old");
    ASSERT_EQ(write_whole(dir.file(name)), "");  // a replacement too
    EXPECT_EQ(cli_test::read_file(dir.file(name)), kImage);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
    ASSERT_EQ(unlink(dir.file(name).c_str()), 0);
  }
}

TEST(OutputFile, FollowsLinksTheWayTheKernelDoes) {
  ScratchDir dir;
  cli_test::write_file(dir.file("real.png"), "old");
  // Relative targets count from the folder that holds the link, not from the working folder of the
  // test, so following them the wrong way would miss real.png and made.png.
  ASSERT_EQ(symlink("real.png", dir.file("link.png").c_str()), 0);
  ASSERT_EQ(symlink("made.png", dir.file("dangling.png").c_str()), 0);

  ASSERT_EQ(write_whole(dir.file("link.png")), "");
  EXPECT_EQ(link_target(dir.file("link.png")), "real.png");
  EXPECT_EQ(cli_test::read_file(dir.file("real.png")), kImage);

  // A dangling link is made real where it points, and stays a link.
  ASSERT_EQ(write_whole(dir.file("dangling.png")), "");
  EXPECT_EQ(link_target(dir.file("dangling.png")), "made.png");
  EXPECT_EQ(cli_test::read_file(dir.file("made.png")), kImage);

  // Given up, it dangles again.
  ASSERT_EQ(symlink("later.png", dir.file("given-up.png").c_str()), 0);
  {
    cli::OutputOpenResult opened = OutputFile::open(dir.file("given-up.png"));
    ASSERT_TRUE(opened.file) << opened.error;
    ASSERT_TRUE(opened.file->write("partial", 7));
  }
  struct stat st {};
  // lstat has to fail: not even an empty placeholder may remain where the link points.
  EXPECT_NE(lstat(dir.file("later.png").c_str(), &st), 0);
  EXPECT_EQ(link_target(dir.file("given-up.png")), "later.png");
}

TEST(OutputFile, RefusesWhatCannotHoldAnImageAndChangesNothing) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("loop-b", dir.file("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", dir.file("loop-b").c_str()), 0);
  ASSERT_EQ(symlink("missing/out.png", dir.file("into-nowhere").c_str()), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir.file("socket");
  // sun_path is a small fixed array, so an overlong scratch path must stop the test before the
  // copy. string::copy adds no terminating zero; the strict comparison leaves room for one, and
  // the zeroed struct supplies it.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int master = -1, slave = -1;
  char terminal[256] = "";
  // openpty puts the path of a real terminal into `terminal`. Whatever is written to that path can
  // be read from master, which is how the end of the test looks for stray output.
  ASSERT_EQ(openpty(&master, &slave, terminal, nullptr, nullptr), 0);

  const struct {
    std::string path, error;
  } cases[] = {
      {dir.file("folder"), "open: it is a folder"},
      {dir.file("loop-a"), "open: it is a loop of symbolic links"},
      {dir.file("into-nowhere"), "open: it is a symbolic link into a folder that does not exist"},
      {dir.file("missing/out.png"), "open: the folder " + dir.file("missing") + " does not exist"},
      {dir.file("socket"), "open: it is a socket, which cannot be written as a file"},
      {terminal, "open: refusing to write an image to a terminal"},
      {"", "open: no file name"},
  };
  // Taken once all the fixtures exist, so each refusal is compared with the same listing.
  const auto before = dir.entries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The expected texts begin with "open: ", so the refusal has to come before any byte is
    // written.
    EXPECT_EQ(write_whole(c.path), c.error);
    EXPECT_EQ(dir.entries(), before);
  }
  EXPECT_TRUE(S_ISSOCK(lstat_of(socket_path).st_mode));
  char drawn[64];
  // Without O_NONBLOCK the read below would wait for output that is not supposed to come.
  fcntl(master, F_SETFL, O_NONBLOCK);
  EXPECT_LT(read(master, drawn, sizeof drawn), 0);  // nothing reached the terminal
  close(sock);
  close(master);
  close(slave);
}

// What write_whole(path) says when run as `uid` (in a child, when that is another user).
std::string write_whole_as(uid_t uid, const std::string& path) {
  if (uid == geteuid()) return write_whole(path);
  int result[2];
  if (pipe(result) != 0) return "pipe failed";
  // A child does the work because a process that gives up root through setuid cannot take it back,
  // and the later tests need it.
  pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    // The group is changed first: once the user ID is given up, the process may no longer change
    // its group.
    std::string said = setgid(uid) == 0 && setuid(uid) == 0 ? write_whole(path) : "cannot become the other user";
    ssize_t ignored = write(result[1], said.data(), said.size());
    (void)ignored;
    // A plain exit would run the exit handlers copied from the parent and could print its buffered
    // output a second time.
    _exit(0);
  }
  // The parent's own copy of the write end must go, or the read loop would wait forever for an end
  // of file.
  close(result[1]);
  std::string said;
  char buffer[256];
  ssize_t n;
  while ((n = read(result[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
  close(result[0]);
  waitpid(child, nullptr, 0);
  return said;
}

// The folder may be written, the file may not: it must not be replaced by rename.
TEST(OutputFile, RefusesAFileItMayNotWrite) {
  ScratchDir dir;
  const uid_t writer = geteuid() == 0 ? 65534 : geteuid();  // root may write any file: test as nobody
  // Lets user 65534 create and rename files in a folder that root made, so the expected refusal
  // can only be due to the file's 0444.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  cli_test::write_file(dir.file("read-only.png"), "old");
  ASSERT_EQ(chmod(dir.file("read-only.png").c_str(), 0444), 0);
  EXPECT_EQ(write_whole_as(writer, dir.file("read-only.png")), "open: Permission denied");
  EXPECT_EQ(cli_test::read_file(dir.file("read-only.png")), "old");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"read-only.png"});
}

// Reads everything from a FIFO on a thread, like a downstream program.
class FifoReader {
 public:
  // The thread keeps `this` and writes through it, so the object must stay where it was built; the
  // test constructs it in place with optional::emplace.
  explicit FifoReader(const std::string& path)
      : thread_([this, path] { got_ = cli_test::read_file(path); }) {}
  // Must be called once before destruction, because destroying a thread that was not joined ends
  // the program. got_ may be read only after the join, when the thread has finished with it.
  std::string join() {
    thread_.join();
    return got_;
  }

 private:
  // Declared before thread_, so it is constructed before the thread that assigns it can start.
  std::string got_;
  std::thread thread_;
};

TEST(OutputFile, WritesIntoDevicesAndFifosAndLeavesThemWhatTheyAre) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // The reader may come before the output is opened, or only once it is written.
  for (bool reader_first : {true, false}) {
    SCOPED_TRACE(reader_first ? "reader first" : "reader last");
    std::optional<FifoReader> reader;
    if (reader_first) reader.emplace(fifo);
    // The 20 seconds are only a bound, so that a missing reader fails the test instead of hanging
    // it.
    cli::OutputOpenResult opened = OutputFile::open(fifo, {Clock::now() + std::chrono::seconds(20)});
    ASSERT_TRUE(opened.file) << opened.error;
    EXPECT_EQ(opened.file->kind(), OutputKind::Direct);
    // In this round open() has already returned without a reader, so waiting for one falls to the
    // write.
    if (!reader_first) reader.emplace(fifo);
    ASSERT_TRUE(opened.file->write(kImage.data(), kImage.size())) << opened.file->error();
    ASSERT_TRUE(opened.file->commit()) << opened.file->error();
    // The reader sees the end of the data only when the last writer is closed, and this closes
    // ours at the latest; it has to come before join().
    opened.file.reset();
    EXPECT_EQ(reader->join(), kImage);
    EXPECT_TRUE(S_ISFIFO(lstat_of(fifo).st_mode));
  }

  // Making a device node takes root's rights, so other users check the existing /dev/null instead.
  if (geteuid() != 0) {
    std::fprintf(stderr, "note: not root, so no device node is made; /dev/null stands in\n");
    EXPECT_EQ(write_whole("/dev/null"), "");
    EXPECT_TRUE(S_ISCHR(lstat_of("/dev/null").st_mode));
    return;
  }
  const std::string device = dir.file("null");
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  EXPECT_EQ(write_whole(device), "");
  const struct stat st = lstat_of(device);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // A rename over the node would leave a regular file, so both the type and the device number must
  // be unchanged.
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fifo", "null"}));
}

TEST(OutputFile, AFifoNobodyReadsTimesOutAtTheDeadline) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto wait = std::chrono::milliseconds(300);
  const auto start = Clock::now();
  EXPECT_EQ(write_whole(fifo, {start + wait}),
            "write: nobody opened the FIFO for reading in time (--timeout SECONDS waits longer)");
  // Only the lower bound is checked, so a slow machine cannot fail the test. The "write: " above
  // shows that open() itself succeeded with no reader.
  EXPECT_GE(Clock::now() - start, wait);
  EXPECT_TRUE(S_ISFIFO(lstat_of(fifo).st_mode));

  // A reader that stops taking bytes: the pipe fills, and the wait ends at the deadline too.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  cli::OutputOpenResult opened = OutputFile::open(fifo, {Clock::now() + wait});
  ASSERT_TRUE(opened.file) << opened.error;
  // 4 << 20 is 4194304 bytes, far more than a pipe holds by default, so the write cannot finish
  // while the reader takes nothing.
  const std::string lots(4 << 20, 'x');
  const auto filling = Clock::now();
  EXPECT_FALSE(opened.file->write(lots.data(), lots.size()));
  EXPECT_EQ(opened.file->error(), "the reader took no more data in time (--timeout SECONDS waits longer)");
  // The deadline was set before open(), the clock here started after it, so part of the 300 ms may
  // already be gone; half of it, 150 ms, still shows a real wait.
  EXPECT_GE(Clock::now() - filling, wait / 2);
  close(reader);
}

TEST(OutputFile, ACancelDescriptorEndsEveryWait) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int cancel[2];
  ASSERT_EQ(pipe(cancel), 0);
  // The byte is there before the first call and serves both, so the code under test has to notice
  // it without reading it. With the deadline 30 seconds away, the interruption can only come from
  // this descriptor.
  ASSERT_EQ(write(cancel[1], "x", 1), 1);
  const cli::OutputOptions options{Clock::now() + std::chrono::seconds(30), cancel[0]};
  EXPECT_EQ(write_whole(fifo, options), "write: interrupted");
  // A regular file has nothing to wait for, yet the write must obey the descriptor as well and
  // leave no out.png.
  EXPECT_EQ(write_whole(dir.file("out.png"), options), "write: interrupted");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"fifo"});
  close(cancel[0]);
  close(cancel[1]);
}

// The kernel refuses to follow a link that another user planted in a sticky,
// world-writable folder; so must nivrel-run's output.
TEST(OutputFile, ObeysTheKernelsProtectionForLinksInStickyFolders) {
  const char* knob = "/proc/sys/fs/protected_symlinks";
  std::string was;
  std::getline(std::ifstream(knob), was);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  if (was != "1") {
    // The write can fail quietly, in a container for instance, so the value is read back before
    // the test relies on it.
    std::ofstream(knob) << "1";
    std::string now;
    std::getline(std::ifstream(knob), now);
    if (now != "1") GTEST_SKIP() << "cannot turn on fs.protected_symlinks here";
  }
  // The setting is machine-wide. A destructor puts it back even when a failed ASSERT leaves the
  // test early.
  struct Restore {
    std::string value;
    const char* knob;
    ~Restore() {
      if (value != "1") std::ofstream(knob) << value;
    }
  } restore{was, knob};

  ScratchDir dir, victim_dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const std::string victim = victim_dir.file("victim");
  cli_test::write_file(victim, "precious");
  const std::string planted = dir.file("out.png");
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  // lchown changes the link itself, where chown would follow it to the victim. The kernel lets a
  // link through when it belongs to the follower or to the folder's owner, both root here, so it
  // has to be someone else's.
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);  // now another user's link

  EXPECT_EQ(write_whole(planted), "open: Permission denied");
  EXPECT_EQ(cli_test::read_file(victim), "precious");
  EXPECT_EQ(link_target(planted), victim);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
}

}  // namespace

namespace {

// What happens at the path while the image is made wins: a file put there by
// someone else is kept, and an interrupt after the last byte still stops the
// rename. Nothing of ours is left behind.
TEST(OutputFile, CommitKeepsWhatOthersPutThereAndObeysALateInterrupt) {
  ScratchDir dir;
  int cancel[2];
  ASSERT_EQ(pipe(cancel), 0);
  // The interrupted case must stay last: its byte remains in the shared pipe and would interrupt
  // any case after it.
  const struct {
    const char* name;
    bool exists;                       // a file at the path before open()
    // Called between the last write and commit(), in place of the other program or the user.
    std::function<void(const std::string&)> meanwhile;
    std::string error;
    std::string left;                  // the path's content afterwards ("": none)
  } cases[] = {
      {"replaced", true,
       [&](const std::string& path) {
         // Written under a second name and renamed over the path, so that a different file stands
         // there; rewriting the path in place would keep the same inode.
         cli_test::write_file(path + ".theirs", "theirs");
         ASSERT_EQ(rename((path + ".theirs").c_str(), path.c_str()), 0);
       },
       "it was replaced while the image was being made", "theirs"},
      {"created", false, [](const std::string& path) { cli_test::write_file(path, "theirs"); },
       "it was created by someone else while the image was being made", "theirs"},
      {"interrupted", false, [&](const std::string&) { ASSERT_EQ(write(cancel[1], "x", 1), 1); }, "interrupted", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".png");
    if (c.exists) cli_test::write_file(path, "old");
    cli::OutputOpenResult opened = OutputFile::open(path, {Clock::time_point::max(), cancel[0]});
    ASSERT_TRUE(opened.file) << opened.error;
    ASSERT_TRUE(opened.file->write(kImage.data(), kImage.size())) << opened.file->error();
    c.meanwhile(path);
    EXPECT_FALSE(opened.file->commit());
    EXPECT_EQ(opened.file->error(), c.error);
    // Gives the file up, so that its temporary is gone before the folder is looked at.
    opened.file.reset();
    EXPECT_EQ(cli_test::read_file(path), c.left);
    // An empty `left` stands for no file, which the content alone could not tell from an empty
    // one.
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, !c.left.empty());
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"created.png", "replaced.png"}));
  close(cancel[0]);
  close(cancel[1]);
}

}  // namespace
