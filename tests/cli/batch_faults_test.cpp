// nivrel-run's batches, memory and output files, end to end: the faults
// that lost images or hung a run, each shown on the real binary.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include "fixtures.h"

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
  std::string working_folder;   // "" for the test's own
};

// nivrel-run with `args`, stdin from /dev/null, stdout and stderr caught in files.
Outcome nivrel_run(const std::vector<std::string>& args, const RunSetup& setup = {}) {
  ScratchDir capture;
  const std::string out_path = capture.file("out"), err_path = capture.file("err");
  std::vector<std::string> words = {NIVREL_RUN_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const auto started = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(125);
    if (!setup.working_folder.empty() && chdir(setup.working_folder.c_str()) != 0) _exit(125);
    for (int fd : setup.closed_fds) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  int status = 0;
  const auto end = started + std::chrono::duration<double>(setup.time_limit);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      outcome.exit_code = -2;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (outcome.exit_code != -2) outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = cli_test::read_file(out_path);
  outcome.err = cli_test::read_file(err_path);
  return outcome;
}

bool save_with_libvips(const cli::Picture& picture, const std::string& target) {
  cli_test::use_libvips();
  VipsImage* image = vips_image_new_from_memory(picture.pixels.data(), picture.pixels.size(), picture.width,
                                                picture.height, picture.bands, VIPS_FORMAT_UCHAR);
  if (!image) return false;
  const int status = vips_image_write_to_file(image, target.c_str(), nullptr);
  g_object_unref(image);
  return status == 0;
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
  if (!save_with_libvips(picture, path)) return false;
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
  ASSERT_TRUE(save_with_libvips(cli_test::noise_picture(2500, 2500, 1), dir.file("big.png")));
  ASSERT_TRUE(save_with_libvips(grey_picture(3, 2, 7), dir.file("small.png")));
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

}  // namespace
