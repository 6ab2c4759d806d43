// A stand-in plug-in for the process tests. It is started like a plug-in
// (program -gimp <read fd> <write fd> <mode> 0) and the mode says what it
// does; whatever it reports goes back through its write pipe.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool read_exact(int fd, void* into, size_t size) {
  auto* bytes = static_cast<uint8_t*>(into);
  while (size > 0) {
    ssize_t got = read(fd, bytes, size);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void write_all(int fd, const void* data, size_t size) {
  auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written <= 0) std::exit(10);
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

void write_text(int fd, const std::string& text) { write_all(fd, text.data(), text.size()); }

std::string starts(const std::string& mode, const char* prefix) {
  return mode.rfind(prefix, 0) == 0 ? mode.substr(std::strlen(prefix)) : std::string();
}

// Every argument, one a line.
void report_arguments(int out, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) write_text(out, std::string(argv[i]) + "\n");
}

// The two pipe descriptors, then every open descriptor and what it points
// at, one a line.
void report_descriptors(int in, int out) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) std::exit(11);
  std::string listing = "pipes " + std::to_string(in) + " " + std::to_string(out) + "\n";
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
    char target[512] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    listing += std::string(entry->d_name) + " " + (length > 0 ? target : "?") + "\n";
  }
  closedir(dir);
  write_text(out, listing);
}

// Frames of [u32 length][bytes], each sent straight back, until end of input.
void echo(int in, int out) {
  uint32_t length = 0;
  std::vector<uint8_t> frame;
  while (read_exact(in, &length, sizeof length)) {
    frame.resize(length);
    if (!read_exact(in, frame.data(), frame.size())) std::exit(12);
    write_all(out, frame.data(), frame.size());
  }
}

void report_environment(int out) {
  const char* names[] = {"NIVREL_TEST_INHERITED", "NIVREL_TEST_REPLACED", "NIVREL_TEST_NEW"};
  for (const char* name : names) {
    const char* value = getenv(name);
    write_text(out, std::string(name) + "=" + (value ? value : "(unset)") + "\n");
  }
  int replaced = 0;
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "NIVREL_TEST_REPLACED=", 21) == 0) ++replaced;
  write_text(out, "entries of NIVREL_TEST_REPLACED: " + std::to_string(replaced) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const int in = std::atoi(argv[2]);
  const int out = std::atoi(argv[3]);
  const std::string mode = argv[4];

  if (mode == "args") {
    report_arguments(out, argc, argv);
  } else if (mode == "fds") {
    report_descriptors(in, out);
  } else if (mode == "echo") {
    echo(in, out);
  } else if (mode == "env") {
    report_environment(out);
  } else if (mode == "silent") {
    for (;;) pause();
  } else if (mode == "group") {
    write_text(out, std::to_string(getpid()) + " " + std::to_string(getpgrp()) + "\n");
  } else if (mode == "fork_and_exit" || mode == "fork_and_stay") {
    // A child that keeps the pipes open and outlives this process; its pid
    // goes out first, as four bytes.
    const pid_t child = fork();
    if (child < 0) return 5;
    if (child == 0) {
      for (;;) pause();
    }
    const int32_t pid = child;
    write_all(out, &pid, sizeof pid);
    if (mode == "fork_and_stay") {
      for (;;) pause();
    }
    return 6;
  } else if (auto gap = starts(mode, "trickle:"); !gap.empty()) {
    // The start of a PROC_RUN whose name never ends, one byte at a time.
    const uint8_t head[] = {0, 0, 0, 5, 0, 1, 0, 0};
    for (uint8_t byte : head) write_all(out, &byte, 1);
    for (;;) {
      usleep(static_cast<useconds_t>(std::atoi(gap.c_str())) * 1000);
      write_all(out, "n", 1);
    }
  } else if (auto lines = starts(mode, "stderr:"); !lines.empty()) {
    // Many small writes, as a program's diagnostics come, then one on
    // stdout. Failed writes are ignored, as a program ignores them.
    for (int i = 0, count = std::atoi(lines.c_str()); i < count; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
      (void)ignored;
    }
    ssize_t ignored = write(STDOUT_FILENO, "on stdout\n", 10);
    (void)ignored;
  } else if (mode == "sigpipe") {
    // A write to a pipe nobody reads: the default disposition ends the program.
    int ends[2];
    if (pipe(ends) != 0) return 5;
    close(ends[0]);
    ssize_t ignored = write(ends[1], "x", 1);
    (void)ignored;
    return 7;
  } else if (auto bytes = starts(mode, "stderr_bytes:"); !bytes.empty()) {
    // Writes that many bytes to stderr and tells how many it took.
    const std::string block(1 << 16, 'e');
    long long taken = 0;
    for (long long left = std::atoll(bytes.c_str()); left > 0;) {
      const ssize_t n = write(STDERR_FILENO, block.data(), std::min<long long>(left, block.size()));
      if (n <= 0) break;
      taken += n;
      left -= n;
    }
    write_text(out, std::to_string(taken));
  } else if (auto code = starts(mode, "exit:"); !code.empty()) {
    return std::atoi(code.c_str());
  } else if (auto number = starts(mode, "signal:"); !number.empty()) {
    raise(std::atoi(number.c_str()));
    return 3;
  } else {
    return 4;
  }
  return 0;
}
