// nivrel-run's batches, memory and output files, end to end: the faults
// that lost images or hung a run, each shown on the real binary.
#include <fcntl.h>
#include <malloc.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include "tests/files/fixtures.h"
#include "cli/memory_budget.h"

namespace {

using cli_test::ScratchDir;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int exit_code = -1;  // 128 + signal when killed; -2 when it outlasted its time
  std::string out, err;
  double seconds = 0;  // the time actually waited for it
};

struct RunSetup {
  std::vector<int> closed_fds;  // closed in the program before it starts
  double time_limit = 300;      // killed after this many seconds
  std::function<bool()> before_exec;  // in the child, last; false: it cannot be done
};

// nivrel-run started with `args`, stdin from /dev/null, stdout and stderr caught in files.
class Running {
 public:
  explicit Running(const std::vector<std::string>& args, const RunSetup& setup = {})
      : setup_(setup), started_(Clock::now()) {
    std::vector<std::string> words = {NIVREL_RUN_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string out_path = capture_.file("out"), err_path = capture_.file("err");
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(125);
      for (int fd : setup.closed_fds) close(fd);
      if (setup.before_exec && !setup.before_exec()) _exit(125);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool ended() {
    siginfo_t info{};
    return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // Waits for the end, killing a program that outlasts its time limit.
  Outcome wait() {
    Outcome outcome;
    int status = 0;
    const auto end = started_ + std::chrono::duration<double>(setup_.time_limit);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        outcome.exit_code = -2;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    if (outcome.exit_code != -2)
      outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = cli_test::read_file(capture_.file("out"));
    outcome.err = cli_test::read_file(capture_.file("err"));
    return outcome;
  }

 private:
  ScratchDir capture_;
  RunSetup setup_;
  Clock::time_point started_;
  pid_t pid_ = -1;
};

Outcome nivrel_run(const std::vector<std::string>& args, const RunSetup& setup = {}) {
  return Running(args, setup).wait();
}

cli::Picture grey_picture(int width, int height, uint8_t value) {
  cli::Picture picture;
  picture.width = width;
  picture.height = height;
  picture.bands = 3;
  picture.pixels.assign(size_t(width) * size_t(height) * 3, value);
  return picture;
}

// A blank RGBA PNG whose zlib checksum is wrong: its rows decode, and the
// damage shows only after the last of them (the chunk's own CRC is sound).
bool write_png_with_bad_zlib_checksum(const std::string& path, int width, int height) {
  if (!cli_test::write_blank_png(path, width, height)) return false;
  std::string file = cli_test::read_file(path);
  const size_t idat = 8 + 25, end = file.size() - 12;  // after the header chunk; before IEND
  if (file.compare(idat + 4, 4, "IDAT") != 0) return false;
  file[end - 5] ^= 1;  // the Adler-32's last byte
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(file.data() + idat + 4), uInt(end - 4 - idat - 4));
  for (int i = 0; i < 4; ++i) file[end - 4 + i] = char(crc >> (24 - 8 * i));
  cli_test::write_file(path, file);
  return true;
}

// A JPEG with `comment_bytes` of comments before its frame.
bool write_jpeg_with_comments(const std::string& path, const cli::Picture& picture, size_t comment_bytes) {
  if (!cli_test::save_with_libvips(picture, path)) return false;
  const std::string jpeg = cli_test::read_file(path);
  std::string comments;
  for (size_t left = comment_bytes; left > 0;) {
    const size_t size = std::min<size_t>(left, 65533);
    comments += std::string("\xff\xfe", 2) + char((size + 2) >> 8) + char((size + 2) & 0xff) + std::string(size, 'c');
    left -= size;
  }
  cli_test::write_file(path, jpeg.substr(0, 2) + comments + jpeg.substr(2));
  return true;
}

// A file whose rows fail to decode once its run has begun is read again
// whole. It gave its memory back and takes the worker's turn again first:
// taken the other way round, it held memory the worker's other lane waited
// for while holding the turn, and the batch hung for ever.
TEST(NivrelRunBatchFaults, AFileReadAgainCannotHangTheBatch) {
  ScratchDir dir;
  ASSERT_TRUE(write_png_with_bad_zlib_checksum(dir.file("a.png"), 3001, 2003));
  ASSERT_TRUE(write_jpeg_with_comments(dir.file("b.jpg"), grey_picture(2000, 1500, 90), 20 << 20));
  RunSetup setup;
  setup.time_limit = 60;  // a run that ends does so in about a second
  const Outcome run =
      nivrel_run({"-j", "1", "--memory", "200M", "-o", dir.file("out"), dir.file("a.png"), dir.file("b.jpg")}, setup);
  ASSERT_NE(run.exit_code, -2) << "still running after " << run.seconds << " s";
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("out/a.png")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("out/b.png")));
}

// -v lines and each file's notes come in the order the files were named,
// as the report does, whichever file ends first: here the small last one,
// on a worker of its own, long before the big first one.
TEST(NivrelRunBatchFaults, FilesAreToldInTheOrderNamedWhicheverEndsFirst) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::save_with_libvips(cli_test::noise_picture(2500, 2500, 1), dir.file("big.png")));
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(3, 2, 7), dir.file("small.png")));
  for (const char* report : {"", "--report=json"}) {
    SCOPED_TRACE(report);
    std::vector<std::string> args = {"-v", "-j", "2", "-o", dir.file("out"), dir.file("big.png"), dir.file("small.png")};
    if (*report) args.insert(args.begin(), report);
    const Outcome run = nivrel_run(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const size_t big = run.err.find("nivrel-run: " + dir.file("big.png") + " (PNG");
    const size_t small = run.err.find("nivrel-run: " + dir.file("small.png") + " (PNG");
    ASSERT_NE(big, std::string::npos) << run.err;
    ASSERT_NE(small, std::string::npos) << run.err;
    EXPECT_LT(big, small) << run.err;
    if (*report) {
      EXPECT_EQ(run.out.find("{\"index\":0,"), 0u) << run.out;
      EXPECT_NE(run.out.find("\n{\"index\":1,"), std::string::npos) << run.out;
    }
  }
}

// `nivrel-run *.png` in a folder of two pictures names IN and OUT: an
// existing OUT other than IN is replaced only with -f. IN = OUT, a device,
// and an OUT that is IN under another name (a hard link) need none.
TEST(NivrelRunBatchFaults, AnExistingOutputOtherThanTheInputIsReplacedOnlyWithForce) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(3, 2, 50), dir.file("a.png")));
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(3, 2, 200), dir.file("b.png")));
  const std::string a = dir.file("a.png"), b = dir.file("b.png");
  const std::string picture_b = cli_test::read_file(b);
  const Outcome refused = nivrel_run({a, b});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "nivrel-run: refusing to replace the existing file " + b +
                             " (-f replaces it; for several files, -o DIR writes new ones and --in-place replaces "
                             "each)\n");
  EXPECT_EQ(cli_test::read_file(b), picture_b);
  const Outcome skipped = nivrel_run({"-n", a, b});
  EXPECT_EQ(skipped.exit_code, 0) << skipped.err;
  EXPECT_EQ(cli_test::read_file(b), picture_b);
  ASSERT_EQ(link(a.c_str(), dir.file("a-too.png").c_str()), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {a, dir.file("a-too.png")}, {"-fq", a, b}, {"--force", a, b}, {a, a}, {a, "/dev/null", "--format", "png"},
           {a, dir.file("new.png")}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Outcome run = nivrel_run(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_NE(cli_test::read_file(b), picture_b);
  EXPECT_EQ(nivrel_run({"-f", "-n", a, b}).err,
            "nivrel-run: -f and -n cannot be given together; nivrel-run --help shows the usage\n");
}

// Runs the program without the power to pass over permission bits (as root
// too), so a folder's mode holds for it as it holds for any user.
bool without_permission_override() {
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && getuid() == 0) return false;
  return true;
}

// IN = OUT in a folder nobody may write into, the file itself writable: it
// cannot be replaced through a new file beside it, and it is never written
// into (a failed write would leave it broken), so the run is refused
// before any work and the file is as it was, on its own inode.
TEST(NivrelRunBatchFaults, AnOutputThatCannotBeReplacedWholeIsRefusedAndNeverWrittenInto) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0755), 0);
  const std::string image = dir.file("locked/image.png");
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(40, 30, 99), image));
  ASSERT_EQ(symlink(image.c_str(), dir.file("link.png").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  ASSERT_EQ(symlink(image.c_str(), dir.file("out/link.png").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("src").c_str(), 0755), 0);
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(4, 3, 10), dir.file("src/link.png")));
  const std::string before = cli_test::read_file(image);
  struct stat was {};
  ASSERT_EQ(stat(image.c_str(), &was), 0);
  ASSERT_EQ(chmod(dir.file("locked").c_str(), 0555), 0);
  RunSetup setup;
  setup.before_exec = without_permission_override;
  const std::string why = ": it can only be replaced through a new file beside it, and the folder " +
                          dir.file("locked") + " cannot be written into (Permission denied)\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{image, image}, "nivrel-run: cannot write " + image + why},
      {{"-f", dir.file("link.png"), dir.file("link.png")}, "nivrel-run: cannot write " + dir.file("link.png") + why},
      {{"--in-place", image}, "nivrel-run: cannot write into the folder " + dir.file("locked") + ": Permission denied\n"},
      // A batch's output that is a link into that folder: refused before any file is begun.
      {{"-o", dir.file("out"), dir.file("src/link.png")}, "nivrel-run: cannot write " + dir.file("out/link.png") + why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome run = nivrel_run(c.args, setup);
    if (run.exit_code == 125) GTEST_SKIP() << "the permission override cannot be given up here (no CAP_SETPCAP)";
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.err);
    struct stat is {};
    ASSERT_EQ(stat(image.c_str(), &is), 0);
    EXPECT_EQ(is.st_ino, was.st_ino);
    EXPECT_EQ(cli_test::read_file(image), before);
    EXPECT_EQ(cli_test::ScratchDir::entries_of(dir.file("locked")), std::vector<std::string>{"image.png"});
  }
  // -n leaves such a file alone, as any existing output.
  const Outcome kept = nivrel_run({"-n", image, image}, setup);
  EXPECT_EQ(kept.exit_code, 0);
  EXPECT_EQ(kept.err, "nivrel-run: skipped: " + image + " exists (-n)\n");
  EXPECT_EQ(cli_test::read_file(image), before);
  chmod(dir.file("locked").c_str(), 0755);
}

// Closed standard descriptors are opened on /dev/null at the start, so no
// pipe of the program takes their numbers: an image for a closed stdout
// is refused in so many words, and files are written as ever.
TEST(NivrelRunBatchFaults, ClosedStandardDescriptorsAreNeitherTakenNorWrittenInto) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(3, 2, 50), dir.file("a.png")));
  RunSetup closed_stdout;
  closed_stdout.closed_fds = {1};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{dir.file("a.png"), "-"}, {"--report=json", dir.file("a.png"), dir.file("r.png")}}) {
    const Outcome run = nivrel_run(args, closed_stdout);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "nivrel-run: standard output is closed; nothing was written\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("r.png")));
  RunSetup closed_all;
  closed_all.closed_fds = {0, 1, 2};
  const Outcome run = nivrel_run({dir.file("a.png"), dir.file("b.png")}, closed_all);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("b.png")));
  RunSetup closed_stderr;  // its lines go to /dev/null, never into a pipe of the program's own
  closed_stderr.closed_fds = {2};
  const Outcome told = nivrel_run({"-v", "-o", dir.file("told"), dir.file("a.png"), dir.file("b.png")}, closed_stderr);
  EXPECT_EQ(told.exit_code, 0);
  EXPECT_EQ(cli_test::ScratchDir::entries_of(dir.file("told")), (std::vector<std::string>{"a.png", "b.png"}));
  closed_stdout.closed_fds = {0, 1};
  const Outcome batch = nivrel_run({"-o", dir.file("out"), dir.file("a.png"), dir.file("b.png")}, closed_stdout);
  EXPECT_EQ(batch.exit_code, 0) << batch.err;
  EXPECT_EQ(cli_test::ScratchDir::entries_of(dir.file("out")), (std::vector<std::string>{"a.png", "b.png"}));
}

// A run killed while it writes leaves its temporary file, named so that a
// person can tell whose it is; the next run leaves that file alone (it may
// belong to another nivrel-run at work) and writes its own.
TEST(NivrelRunBatchFaults, ATemporaryLeftByAKilledRunIsNamedForNivrelRunAndLeftAlone) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::save_with_libvips(cli_test::noise_picture(3000, 3000, 3), dir.file("in.png")));
  std::string left;
  {
    Running run({"--png-effort", "9", dir.file("in.png"), dir.file("out.png")});
    while (left.empty() && !run.ended()) {
      for (const std::string& name : dir.entries())
        if (name.rfind(".out.png.", 0) == 0) left = name;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(left.empty()) << "the run ended before its temporary file was seen";
    kill(run.pid(), SIGKILL);
  }
  EXPECT_TRUE(std::regex_match(left, std::regex(R"(\.out\.png\.nivrel-[A-Za-z0-9]{6})"))) << left;
  const Outcome again = nivrel_run({"-f", dir.file("in.png"), dir.file("out.png")});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{left, "in.png", "out.png"}));
}

// A picture of `pages` pages of 4x3 each, as libvips writes many-page files.
bool save_pages_with_libvips(int pages, const std::string& target) {
  cli_test::use_libvips();
  const cli::Picture picture = grey_picture(4, 3 * pages, 120);
  VipsImage* image = vips_image_new_from_memory(picture.pixels.data(), picture.pixels.size(), 4, 3 * pages, 3,
                                                VIPS_FORMAT_UCHAR);
  if (!image) return false;
  vips_image_set_int(image, "page-height", 3);
  const int status = vips_image_write_to_file(image, target.c_str(), nullptr);
  g_object_unref(image);
  return status == 0;
}

bool save_uint_tiff(const std::string& target) {
  cli_test::use_libvips();
  const std::vector<uint32_t> samples = {70000, 5, 4000000000u, 1, 2, 3};
  VipsImage* image = vips_image_new_from_memory(samples.data(), samples.size() * sizeof(uint32_t), 2, 1, 3,
                                                VIPS_FORMAT_UINT);
  if (!image) return false;
  const int status = vips_image_write_to_file(image, target.c_str(), nullptr);
  g_object_unref(image);
  return status == 0;
}

bool save_float_tiff(const std::string& target) {
  cli_test::use_libvips();
  const std::vector<float> samples = {2.0f, 8.0f, 0.5f, 0.25f, 1.0f, 0.0f};
  VipsImage* image = vips_image_new_from_memory(samples.data(), samples.size() * sizeof(float), 2, 1, 3,
                                                VIPS_FORMAT_FLOAT);
  if (!image) return false;
  const int status = vips_image_write_to_file(image, target.c_str(), nullptr);
  g_object_unref(image);
  return status == 0;
}

// --in-place never replaces a file by a result that keeps less of it:
// pages past the first (a TIFF's; the same note stands for a WebP's frames), or float samples beyond 16 bits and 0 to 1. The
// file is left as it was and fails, also when it is named as its own OUT;
// another named OUT still gets the result, with the note.
TEST(NivrelRunBatchFaults, InPlaceRefusesAResultThatLosesPagesPrecisionOrRange) {
  ScratchDir dir;
  ASSERT_TRUE(save_pages_with_libvips(3, dir.file("pages.tif")));
  ASSERT_TRUE(save_float_tiff(dir.file("float.tif")));
  ASSERT_TRUE(save_uint_tiff(dir.file("wide.tif")));
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(4, 3, 120), dir.file("plain.tif")));
  const std::string kept = "); it is left as it was (-o DIR writes the result elsewhere)\n";
  const struct {
    const char* file;
    std::string loss;
  } cases[] = {
      {"pages.tif", "it has 3 pages; the first is used"},
      {"float.tif", "its float samples would be stored as 16 bits, held to 0 to 1"},
      {"wide.tif", "it has 32-bit samples; they were reduced to 16 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file), before = cli_test::read_file(path);
    const Outcome run = nivrel_run({"-q", "--in-place", path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "nivrel-run: cannot replace " + path +
                           " in place, as its result would lose what the file holds (" + c.loss + kept);
    EXPECT_EQ(cli_test::read_file(path), before);
    // IN IN replaces the input as --in-place does, and is refused alike.
    const Outcome same = nivrel_run({"-q", path, path});
    EXPECT_EQ(same.exit_code, 1);
    EXPECT_EQ(same.err, run.err);
    EXPECT_EQ(cli_test::read_file(path), before);
    const Outcome named = nivrel_run({"-f", path, dir.file("named.tif")});
    EXPECT_EQ(named.exit_code, 0) << named.err;
    EXPECT_NE(named.err.find("note: "), std::string::npos) << named.err;
  }
  const std::string plain = cli_test::read_file(dir.file("plain.tif"));
  const Outcome run = nivrel_run({"-q", "--in-place", dir.file("plain.tif"), dir.file("pages.tif")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(cli_test::read_file(dir.file("plain.tif")), plain);  // the others are still done
}

// A file's input bytes are admitted with its pixels, before any reader
// takes the whole file into memory: a JPEG of few pixels and many bytes of
// comments needs its bytes beside the budget, and asks for them before
// the file is read whole (the heap then holds less than a tenth of it).
TEST(NivrelRunBatchFaults, AFilesInputBytesAreAdmittedWithItsPixelsBeforeItIsReadWhole) {
  ScratchDir dir;
  const std::string jpeg = dir.file("comments.jpg");
  ASSERT_TRUE(write_jpeg_with_comments(jpeg, grey_picture(64, 48, 90), 40 << 20));
  const uint64_t bytes = std::filesystem::file_size(jpeg);
  const uint64_t needed = cli::memory_needed(64 * 48, 1) + bytes;
  const Outcome refused = nivrel_run({"-q", "--memory", "64M", "-o", dir.file("out"), jpeg});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "nivrel-run: cannot read " + jpeg + ": it would need about " + cli::memory_text(needed) +
                             " of memory, more than the 64 MiB the run may use (--memory SIZE)\n");

  cli_test::use_libvips();
  cli::ReadOptions options;
  size_t heap_at_admission = 0;
  int admissions = 0;
  auto heap = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  options.admit = [&](uint64_t pixels, int) {
    if (admissions++ == 0) heap_at_admission = heap();
    EXPECT_EQ(pixels, 64u * 48u);
    return std::string();
  };
  const size_t heap_before = heap();
  const cli::ReadOutcome read = cli::read_picture(jpeg, options);
  ASSERT_TRUE(read.picture) << read.error;
  ASSERT_GE(admissions, 1);
  EXPECT_LT(heap_at_admission, heap_before + bytes / 10);
}

// Output names have one slash between their parts, whether -o DIR ends in
// one or not, for the files a walked folder holds at its top too.
TEST(NivrelRunBatchFaults, OutputNamesHaveNoDoubleSlash) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(3, 2, 50), dir.file("tree/a.png")));
  for (const std::string& out : {dir.file("out"), dir.file("out/")}) {
    SCOPED_TRACE(out);
    const Outcome run = nivrel_run({"-q", "--report=json", "-r", "-o", out, dir.file("tree")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("\"output\":\"" + dir.file("out/tree/a.png") + "\""), std::string::npos) << run.out;
  }
}

// An output many times its input's size is the rule for JPEG to PNG: the
// note says so once a run, and for each file only with -v.
TEST(NivrelRunBatchFaults, TheGrowthNoteIsSaidOnceARunAndForEachFileOnlyWithVerbose) {
  ScratchDir dir;
  std::vector<std::string> inputs;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    ASSERT_TRUE(cli_test::save_with_libvips(cli_test::noise_picture(200, 200, 9), dir.file(std::string(name) + "[Q=40]")));
    inputs.push_back(dir.file(name));
  }
  auto growth_notes = [](const std::string& err) {
    size_t count = 0;
    for (size_t at = err.find("times its input's size"); at != std::string::npos;
         at = err.find("times its input's size", at + 1))
      ++count;
    return count;
  };
  std::vector<std::string> args = {"-o", dir.file("out")};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const Outcome normal = nivrel_run(args);
  ASSERT_EQ(normal.exit_code, 0) << normal.err;
  EXPECT_EQ(growth_notes(normal.err), 1u) << normal.err;
  EXPECT_EQ(normal.err.find("more files the same"), std::string::npos) << normal.err;
  args.insert(args.begin(), "-v");
  const Outcome verbose = nivrel_run(args);
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_EQ(growth_notes(verbose.err), 3u) << verbose.err;
}

// What names an output, followed as the kernel would: -n takes a dangling
// link for an existing output (writing through it would make the file it
// names), and two outputs that meet through a chain of dangling links are
// refused before any work.
TEST(NivrelRunBatchFaults, LinksAtOutputsAreTakenAsTheFilesTheyName) {
  ScratchDir dir;
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(3, 2, 50), dir.file("a.png")));
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(3, 2, 60), dir.file("c.png")));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  ASSERT_EQ(symlink("hop.png", dir.file("out/a.png").c_str()), 0);
  ASSERT_EQ(symlink("hop2.png", dir.file("out/hop.png").c_str()), 0);
  ASSERT_EQ(symlink("c.png", dir.file("out/hop2.png").c_str()), 0);  // out/a.png -> hop.png -> hop2.png -> c.png, missing

  const Outcome kept = nivrel_run({"-n", "-o", dir.file("out"), dir.file("a.png")});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_NE(kept.err.find("0 of 1 file written in "), std::string::npos) << kept.err;
  EXPECT_NE(kept.err.find("; 1 skipped, their outputs existing (-n)\n"), std::string::npos) << kept.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/c.png")));

  const Outcome met = nivrel_run({"-o", dir.file("out"), dir.file("a.png"), dir.file("c.png")});
  EXPECT_EQ(met.exit_code, 2);
  EXPECT_EQ(met.err, "nivrel-run: " + dir.file("a.png") + " and " + dir.file("c.png") + " would both be written to " +
                         dir.file("out/c.png") + " (-r keeps each folder's tree under DIR)\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/c.png")));
}

// With -r and --suffix, files named like this command's outputs are left
// out; a file whose whole name is the suffix is no output of any file.
TEST(NivrelRunBatchFaults, AFileNamedAsTheSuffixAloneIsWorkedOn) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("art").c_str(), 0755), 0);
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(3, 2, 50), dir.file("art/-a.png")));
  ASSERT_TRUE(cli_test::save_with_libvips(grey_picture(3, 2, 50), dir.file("art/b-a.png")));
  const Outcome run = nivrel_run({"-q", "-r", "--suffix", "-a", dir.file("art")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(cli_test::ScratchDir::entries_of(dir.file("art")),
            (std::vector<std::string>{"-a-a.png", "-a.png", "b-a.png"}));
}

}  // namespace
