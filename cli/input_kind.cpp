/*
 * Tells an image's format from at most 64 leading bytes, without decoding it. inspect_input reads
 * them from a regular file and has format_of_head match them against known signatures; only a
 * PNG's header fields and a WebP's chunks are looked at further. A failure on the way is no error:
 * the caller gets what was learned so far.
 */
#include "cli/input_kind.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/process.h"

namespace cli {
namespace {

// The size is checked first, so a short head is never read past its end. The length is passed in
// because some signatures contain zero bytes.
bool starts(const uint8_t* head, size_t size, const char* magic, size_t length, size_t at = 0) {
  return size >= at + length && std::memcmp(head + at, magic, length) == 0;
}

// The top byte is widened before its shift, as 128 or more shifted by 24 would not fit an int.
uint32_t little32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t big32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// A WebP file's image chunk: "VP8 " is lossy, "VP8L" lossless; an extended
// file ("VP8X") lists others first (ICCP, ANIM, ALPH ...), walked here.
bool webp_is_lossy(int fd, uint64_t size) {
  uint64_t offset = 12;
  for (int chunks = 0; chunks < 64 && offset + 8 <= size; ++chunks) {
    uint8_t header[8];
    if (pread(fd, header, sizeof header, static_cast<off_t>(offset)) != sizeof header) return false;
    if (std::memcmp(header, "VP8 ", 4) == 0) return true;
    if (std::memcmp(header, "VP8L", 4) == 0) return false;
    if (std::memcmp(header, "ANMF", 4) == 0) {
      // Steps into the frame, not over it, so the next header read is that of the frame's first
      // chunk.
      offset += 8 + 16;  // a frame's own header, then its chunks
      continue;
    }
    const uint64_t length = little32(header + 4);
    // Chunks are padded to an even length: a length of 5 moves on by 14. The 64-bit sum cannot
    // wrap for a 32-bit length.
    offset += 8 + length + (length & 1);
  }
  return false;
}

}  // namespace

std::string format_of_head(const uint8_t* head, size_t size) {
  if (starts(head, size, "\x89PNG\r\n\x1a\n", 8)) return "PNG";
  if (starts(head, size, "\xff\xd8\xff", 3)) return "JPEG";
  if (starts(head, size, "GIF8", 4)) return "GIF";
  if (starts(head, size, "II*\0", 4) || starts(head, size, "MM\0*", 4)) return "TIFF";
  if (starts(head, size, "RIFF", 4) && starts(head, size, "WEBP", 4, 8)) return "WebP";
  if (starts(head, size, "\xff\x0a", 2) || starts(head, size, "\0\0\0\x0cJXL ", 8)) return "JPEG XL";
  if (starts(head, size, "ftyp", 4, 4)) {
    if (starts(head, size, "avif", 4, 8) || starts(head, size, "avis", 4, 8)) return "AVIF";
    return "HEIF";
  }
  if (starts(head, size, "BM", 2)) return "BMP";
  if (size >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return "PNM";
  if (starts(head, size, "%PDF", 4)) return "PDF";
  if (starts(head, size, "<?xml", 5) || starts(head, size, "<svg", 4)) return "SVG";
  return "";
}

InputKind inspect_input(const std::string& path) {
  InputKind kind;
  // Opening a FIFO would let its writer start and then see its reader gone.
  struct stat named {};
  if (path == "-" || stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return kind;
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  // Checked again on the open descriptor, since the name may lead to something else by now;
  // O_NONBLOCK keeps the open from waiting on a FIFO.
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kind;
  kind.bytes = static_cast<uint64_t>(st.st_size);
  uint8_t head[64];
  const ssize_t n = pread(fd.get(), head, sizeof head, 0);
  if (n <= 0) return kind;
  kind.format = format_of_head(head, static_cast<size_t>(n));
  // The bit depth is byte 24, so 25 bytes must have been read.
  if (kind.format == "PNG" && starts(head, static_cast<size_t>(n), "IHDR", 4, 12) && n >= 25) {
    kind.width = big32(head + 16);
    kind.height = big32(head + 20);
    kind.bit_depth = head[24];
  }
  kind.lossy = kind.format == "JPEG" || (kind.format == "WebP" && webp_is_lossy(fd.get(), kind.bytes));
  return kind;
}

}  // namespace cli
