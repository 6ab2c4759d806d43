/*
 * Turns a path or standard input into an Input that can be read at any offset. open_input goes by
 * the file type: a regular file keeps its descriptor and is read on demand, while a pipe, FIFO or
 * device is drained into memory, bounded by the deadline, the cancel descriptor and the size
 * limit. read_at hides that difference from its callers, reader_of among them. Failures to open
 * come back as text, and an empty string means success.
 */
#include "files/input.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/memory_text.h"

namespace cli {
namespace {

// Reads all of a pipe, FIFO or device into `bytes`, waiting no longer than
// the deadline; "" or why not.
std::string read_whole(int fd, const ReadOptions& options, std::vector<uint8_t>& bytes) {
  using Clock = std::chrono::steady_clock;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    // Poll first: a FIFO that no writer has opened yet reads as empty.
    const auto now = Clock::now();
    if (now >= options.deadline) return "no data came in time (--timeout SECONDS waits longer)";
    // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout; a distant
    // deadline is cut to INT_MAX and the loop waits again.
    const long long ms = std::min<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(options.deadline - now).count(), INT_MAX);
    // poll skips a negative descriptor and leaves its revents at 0.
    pollfd entries[2] = {{fd, POLLIN, 0}, {options.cancel_fd, POLLIN, 0}};
    int ready = poll(entries, 2, static_cast<int>(ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::strerror(errno);
    if (entries[1].revents != 0) return "interrupted";
    if (ready == 0) continue;
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n == 0) return "";
      if (n < 0 && errno == EINTR) continue;
      // Drained for now: back to poll for more data, a cancel or the deadline.
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return std::strerror(errno);
      // Checked before the insert, so `bytes` never grows past the limit.
      if (bytes.size() + static_cast<size_t>(n) > options.max_input_bytes)
        return "more than " + memory_text(options.max_input_bytes) + " of input";
      bytes.insert(bytes.end(), buffer.data(), buffer.data() + n);
    }
  }
}

}  // namespace

std::string open_input(const std::string& path, const ReadOptions& options, Input& input) {
  // O_NONBLOCK: opening a FIFO does not wait for its writer; the wait comes
  // later, bounded by the deadline.
  host::UniqueFd opened(path == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                    : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened) return std::strerror(errno);
  struct stat st {};
  if (fstat(opened.get(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (isatty(opened.get())) return "refusing to read an image from a terminal";
  if (S_ISREG(st.st_mode)) {
    // Only a file opened here was given O_NONBLOCK; a duplicate of standard input shares its flags
    // with the original descriptor.
    if (path != "-") fcntl(opened.get(), F_SETFL, fcntl(opened.get(), F_GETFL) & ~O_NONBLOCK);
    input.file = std::move(opened);
    input.size = static_cast<uint64_t>(st.st_size);
    return "";
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  std::string error = read_whole(opened.get(), options, *bytes);
  if (!error.empty()) return error;
  if (bytes->empty()) return "empty input";
  input.size = bytes->size();
  input.bytes = std::move(bytes);
  return "";
}

bool read_at(const Input& input, uint64_t offset, uint8_t* into, size_t size) {
  // Subtracts so that a huge offset cannot wrap: of 100 bytes, 20 at offset 90 fail because 20 >
  // 10.
  if (offset > input.size || size > input.size - offset) return false;
  if (input.bytes) {
    std::memcpy(into, input.bytes->data() + offset, size);
    return true;
  }
  while (size > 0) {
    ssize_t n = pread(input.file.get(), into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file is now shorter than its size at opening.
    if (n <= 0) return false;
    into += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

ReadAtFunction reader_of(const Input& input) {
  return [&input](uint64_t offset, uint8_t* into, size_t size) { return read_at(input, offset, into, size); };
}

std::optional<std::vector<uint8_t>> whole_input(const Input& input) {
  if (input.size > kMaxInputBytes) return std::nullopt;
  if (input.bytes) return *input.bytes;
  std::vector<uint8_t> file(static_cast<size_t>(input.size));
  if (!read_at(input, 0, file.data(), file.size())) return std::nullopt;
  return file;
}

}  // namespace cli
