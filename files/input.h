// The bytes of an image file as the readers get them: a regular file through
// its descriptor, anything else (a pipe, FIFO or device) read whole first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/picture_io.h"
#include "files/unique_fd.h"

namespace cli {

// An opened input: a regular file's descriptor (read from its first byte),
// or all the bytes a pipe, FIFO or device gave.
struct InputData {
  int fd = -1;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint64_t size = 0;
};

// Reads `size` bytes at `offset` of the file; false past its end.
using ReadAtFunction = std::function<bool(uint64_t offset, uint8_t* into, size_t size)>;

// Where the bytes come from: a regular file, read through its descriptor,
// or everything a pipe, FIFO or device gave.
struct Input {
  host::UniqueFd file;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint64_t size = 0;
  InputData view() const { return {file.get(), bytes, size}; }
};

// Opens `path` ("-": standard input) as an input; "" or why not.
std::string open_input(const std::string& path, const ReadOptions& options, Input& input);
// The bytes at `offset` of the input; false past its end.
bool read_at(const Input& input, uint64_t offset, uint8_t* into, size_t size);
// read_at for `input`, which must outlive it.
ReadAtFunction reader_of(const Input& input);
// The whole input in memory; nullopt past kMaxInputBytes or when it cannot be read.
std::optional<std::vector<uint8_t>> whole_input(const Input& input);

}  // namespace cli
