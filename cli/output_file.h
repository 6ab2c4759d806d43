// The file nivrel-run writes its image to: whole or not at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "host/process.h"

namespace cli {

struct OutputOptions {
  // Waiting for a FIFO's reader, or for a slow reader to take the bytes, ends here.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int cancel_fd = -1;  // once readable, every wait gives up (e.g. an InterruptGuard's fd)
};

// How the bytes reach the output path.
enum class OutputKind {
  Replace,  // a regular file (or a link to one): a temporary file beside it is renamed over it
  Create,   // no file yet: a temporary file beside the name is renamed to it
  Direct,   // a device, FIFO or pipe: written into, as a redirection would
};

// Why an existing regular file at `path` (a link to one included) cannot be
// replaced through a temporary file beside it: the folder that holds it
// cannot be written into. "" when it can, or when no regular file is there.
// Such a file is never written into: a failed write would leave it broken.
std::string replacement_refusal(const std::string& path);

struct OutputOpenResult;

// Opens the output path the way a shell's redirection would: links are
// followed by the kernel, so its protections for links apply, and what the
// path names is written to only if the caller may write to it. Nothing
// visible changes before commit(), except that a dangling link gets the file
// it points to created (and removed again if the write is given up).
// Destroying the object before commit() removes the temporary file.
class OutputFile {
 public:
  static OutputOpenResult open(const std::string& path, const OutputOptions& options = {});
  // The standard output, written into as it is (a pipe, or the file the
  // shell opened: replacing that by name would leave the shell's descriptor
  // on the old one), with the same bounded waits as a FIFO. `fd` stands for
  // it in tests.
  static OutputOpenResult standard_output(const OutputOptions& options = {}, int fd = 1);

  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  OutputKind kind() const { return kind_; }
  // Moves the end of every later wait (e.g. to give the reader a full time limit once the image is ready).
  void set_deadline(std::chrono::steady_clock::time_point deadline) { options_.deadline = deadline; }
  // Appends bytes; false on failure, error() says why. Nothing more is written after a failure.
  bool write(const void* data, size_t size);
  // Bytes written so far.
  uint64_t size() const { return size_; }
  // Whether what is written goes into a temporary file, which cut_back can shorten.
  bool can_cut_back() const { return kind_ != OutputKind::Direct; }
  // Shortens the temporary file to its first `size` bytes, where the next
  // write goes; false on failure (then nothing more is written).
  bool cut_back(uint64_t size);
  // Makes the bytes written so far the file's content: synced and renamed
  // into place, or flushed to the device. False on failure, error() says why.
  bool commit();
  const std::string& error() const { return error_; }
  // The temporary file's name while it exists ("" when written directly).
  const std::string& temporary_path() const { return temporary_path_; }

 private:
  OutputFile() = default;
  // The steps of open(), each "" or why the path cannot be written:
  // a name with no file yet, in a folder that may be written into;
  std::string open_new_name(const std::string& path);
  // the file a dangling link names, made (its descriptor, or -1 with `error`);
  int create_link_target(const std::string& path, std::string& error);
  // what the path names, opened: a regular file to replace whole, or a device or FIFO.
  std::string open_existing(const std::string& path, host::UniqueFd target, bool is_link);
  // The temporary file, or the direct output connected (and emptied); false on failure.
  bool open_destination();
  bool open_temporary();
  bool open_fifo_when_read();
  bool write_directly(const uint8_t* data, size_t size);
  bool fail(const std::string& what);
  void discard();

  OutputKind kind_ = OutputKind::Direct;
  OutputOptions options_;
  host::UniqueFd target_;   // the opened output (Replace, Direct once connected)
  host::UniqueFd folder_;   // the folder holding the name to replace or create
  std::string name_;        // that name, within folder_
  std::string folder_path_; // for messages and the temporary's path
  std::string fifo_path_;   // a FIFO whose reader has not come yet
  host::UniqueFd temporary_;
  std::string temporary_name_;
  std::string temporary_path_;
  struct stat_identity {
    dev_t device = 0;
    ino_t inode = 0;
  } replaced_;
  mode_t replaced_mode_ = 0;
  uid_t replaced_owner_ = 0;
  gid_t replaced_group_ = 0;
  bool created_target_ = false;  // a dangling link's target, made by open()
  bool truncated_ = false;       // Direct on a regular file: emptied at the first write
  uint64_t size_ = 0;
  bool failed_ = false;
  bool committed_ = false;
  bool standard_ = false;        // the standard output
  bool socket_ = false;          // written with send(), which need not block
  bool small_writes_ = false;    // a blocking pipe or device: a page at a time, once it polls writable
  std::string error_;
};

struct OutputOpenResult {
  std::optional<OutputFile> file;
  std::string error;  // one line, why the path cannot be written
};

}  // namespace cli
