// nivrel-run's image reader against arbitrary files (every format libvips
// reads for it); what it reads must come back unchanged through the PNG writer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/image_io.h"
#include "files/metadata.h"

namespace {

// A file in memory, reached by path as nivrel-run reaches its files.
struct MemoryFile {
  int fd = memfd_create("nivrel-fuzz", 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  bool fill(const uint8_t* data, size_t size) const {
    return fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
  }
};

// EXIF is compared as kept; an orientation of 1 is the same as none.
bool same_metadata(const cli::Metadata& a, const cli::Metadata& b) {
  const bool exif_kept = b.exif == a.exif || (a.exif.empty() && a.orientation &&
                                               b.exif == cli::exif_holding_orientation(*a.orientation));
  return a.icc == b.icc && exif_kept && a.xmp == b.xmp && a.text == b.text &&
         a.orientation.value_or(1) == b.orientation.value_or(1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  std::string error;
  if (!cli::start_image_library((*argv)[0], error)) std::abort();
  cli::set_image_threads(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile input;
  if (!input.fill(data, size)) std::abort();
  cli::ReadOptions options;
  // Lossless WebP and others rightly hold tens of megapixels in a few dozen
  // bytes; under the sanitizers the round trip of one such input takes over a
  // minute and finds nothing a small picture would not. At this bound the
  // slowest input takes about a second.
  options.max_pixels = uint64_t{1} << 18;
  options.high_precision = data[0] & 1;  // the first byte is part of the file too; it picks the precision
  cli::ReadOutcome read = cli::read_picture(input.path, options);
  if (!read.picture || read.picture->format == cli::SampleFormat::F32) return 0;  // PNG holds no floats
  const cli::Picture& picture = *read.picture;

  cli::EncodeOutcome encoded = cli::encode_picture(picture, cli::FileFormat::Png);
  if (!encoded.error.empty()) std::abort();
  static MemoryFile output;
  if (!output.fill(encoded.bytes.data(), encoded.bytes.size())) std::abort();
  cli::ReadOutcome back = cli::read_picture(output.path, options);
  // The first read may convert and leave out, and says so in its notes; what
  // it kept the writer must keep whole, so the second read has nothing to
  // change or leave out. A note there is a fault, as is any difference.
  const char* fault = nullptr;
  if (!back.picture)
    fault = "the written file does not read";
  else if (back.picture->width != picture.width || back.picture->height != picture.height ||
           back.picture->bands != picture.bands || back.picture->format != picture.format)
    fault = "the picture's shape changed";
  else if (back.picture->pixels != picture.pixels)
    fault = "the pixels changed";
  else if (!back.notes.empty())
    fault = "the written file needed a note";
  else if (!same_metadata(back.picture->metadata, picture.metadata))
    fault = "the metadata changed";
  if (fault) {
    std::fprintf(stderr, "image_fuzz: %s (%s)\n", fault,
                 back.picture ? (back.notes.empty() ? "" : back.notes[0].c_str()) : back.error.c_str());
    std::abort();
  }
  return 0;
}
