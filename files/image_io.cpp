#include "files/image_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/exif_facts.h"
#include "files/heif/heif_reader.h"
#include "files/metadata.h"
#include "files/own_directory.h"
#include "files/input.h"
#include "files/png/png_chunks.h"
#include "files/png/png_encoder.h"
#include "files/jpeg/jpeg_reader.h"
#include "files/png/png_reader.h"
#include "files/vips_module.h"
#include "files/webp/webp_reader.h"

namespace cli {
namespace {

// libvips, loaded once on first need. (dlopen's handles are process-wide.)
class LibvipsModule {
 public:
  static LibvipsModule& instance() {
    static LibvipsModule module;
    return module;
  }
  void set_argv0(const char* argv0) { argv0_ = argv0 ? argv0 : "nivrel-run"; }
  void set_threads(int threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_ = threads;
    if (module_) module_->set_threads(threads);
  }
  // The module, started; nullptr with `error` set when it cannot be had.
  const VipsModule* get(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!module_ && error_.empty()) load();
    error = error_;
    return module_;
  }

 private:
  void load() {
    std::string tried;
    for (const std::string& path : vips_module_candidates()) {
      tried += (tried.empty() ? "" : ", ") + path;
      if (access(path.c_str(), R_OK) != 0) continue;
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* why = dlerror();
        error_ = "cannot load " + path + ": " + (why ? why : "dlopen failed");
        return;
      }
      auto entry = reinterpret_cast<VipsModuleEntry>(dlsym(handle, kVipsModuleEntry));
      const VipsModule* module = entry ? entry() : nullptr;
      if (!module || module->abi != kVipsModuleAbi) {
        error_ = path + " is not the libvips module of this nivrel-run";
        return;
      }
      std::string why;
      if (!module->start(argv0_.c_str(), why)) {
        error_ = "libvips did not start: " + why;
        return;
      }
      if (threads_ > 0) module->set_threads(threads_);
      module_ = module;  // kept loaded for the life of the process
      return;
    }
    error_ = "this needs libvips, and its module was not found (looked at " + tried + ")";
  }

  std::mutex mutex_;
  std::string argv0_ = "nivrel-run";
  int threads_ = 0;
  const VipsModule* module_ = nullptr;
  std::string error_;
};

// The pixels a JPEG's frame header claims, found by stepping over the
// segments before it where they lie (comments and metadata are not read);
// nullopt when there is no frame header to be found that way.
std::optional<uint64_t> jpeg_frame_pixels(const Input& input) {
  uint64_t at = 2;  // past SOI
  uint8_t segment[4];
  while (read_at(input, at, segment, sizeof segment) && segment[0] == 0xff) {
    if (segment[1] == 0xff) {  // a fill byte
      ++at;
      continue;
    }
    const uint8_t marker = segment[1];
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    uint8_t size[5];
    if (frame && read_at(input, at + 4, size, sizeof size))
      return uint64_t(size[1] << 8 | size[2]) * uint64_t(size[3] << 8 | size[4]);
    const unsigned length = unsigned(segment[2]) << 8 | segment[3];
    if (frame || marker == 0xda || marker == 0xd9 || length < 2) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
}

// Whether a RIFF file is of WEBP form.
bool webp_form(const Input& input) {
  uint8_t form[4];
  return read_at(input, 8, form, sizeof form) && std::memcmp(form, "WEBP", 4) == 0;
}

// The pixels a WebP file's header claims; nullopt when its first bytes do not tell.
std::optional<uint64_t> webp_pixels(const Input& input) {
  uint8_t head[64];
  const size_t have = size_t(std::min<uint64_t>(sizeof head, input.size));
  return read_at(input, 0, head, have) ? webp_header_pixels(head, have) : std::nullopt;
}

// The input without the chunks a scan left out, in memory.
void leave_out_chunks(Input& input, const std::vector<PngChunkSpan>& left_out) {
  auto kept = std::make_shared<std::vector<uint8_t>>();
  uint64_t from = 0;
  auto copy_to = [&](uint64_t end) {
    const size_t at = kept->size();
    kept->resize(at + static_cast<size_t>(end - from));
    if (!read_at(input, from, kept->data() + at, static_cast<size_t>(end - from))) kept->resize(at);
  };
  for (const PngChunkSpan& span : left_out) {
    copy_to(span.offset);
    from = span.offset + span.size;
  }
  copy_to(input.size);
  input.file.reset();
  input.size = kept->size();
  input.bytes = std::move(kept);
}

// The common PNG file without libvips; nullopt leaves the file to
// libvips. The reader wants the whole file in memory: about the size of the
// pixels it holds, and gone before the run.
std::optional<ReadOutcome> read_plain_png_input(const Input& input, const ReadOptions& options,
                                               const ProgressFunction& progress) {
  std::optional<std::vector<uint8_t>> file = whole_input(input);
  return file ? read_plain_png(*file, options, progress) : std::nullopt;
}

// A direct reader of one format (read_plain_png and the like).
using DirectReader = std::function<std::optional<ReadOutcome>(
    std::vector<uint8_t>& file, const ReadOptions& options, const ProgressFunction& progress, const HandOver* hand_over)>;

// The common JPEG, WebP or HEIF file through its own library, likewise.
std::optional<ReadOutcome> read_direct_input(const Input& input, const ReadOptions& options,
                                             const ProgressFunction& progress, const DirectReader& reader) {
  std::optional<std::vector<uint8_t>> file = whole_input(input);
  return file ? reader(*file, options, progress, nullptr) : std::nullopt;
}

// The same on a thread of its own, which hands the picture over once its
// header and first rows are in and goes on decoding into `rows`. Until then
// the caller waits; a reader that gives up or finishes before, gives its
// outcome as ever.
std::optional<ReadOutcome> read_early(const Input& input, const ReadOptions& options, const ProgressFunction& progress,
                                      DirectReader reader, std::shared_ptr<RowSink>& rows) {
  std::optional<std::vector<uint8_t>> file = whole_input(input);
  if (!file) return std::nullopt;
  struct Meeting {
    std::mutex mutex;
    std::condition_variable met;
    bool done = false;  // the outcome is in, handed over or final
    std::optional<ReadOutcome> outcome;
    std::shared_ptr<RowSink> rows;
    std::exception_ptr thrown;
  };
  auto meeting = std::make_shared<Meeting>();
  std::thread decoder([meeting, file = std::move(*file), options, progress, reader]() mutable {
    RowSink* handed = nullptr;
    const HandOver hand_over = [&](ReadOutcome& outcome, int first_rows) -> RowSink& {
      Picture& picture = *outcome.picture;
      std::shared_ptr<RowSink> feed = options.early(picture, first_rows);
      handed = feed.get();
      std::lock_guard<std::mutex> lock(meeting->mutex);
      meeting->outcome = std::move(outcome);
      meeting->rows = std::move(feed);
      meeting->done = true;
      meeting->met.notify_all();
      return *handed;
    };
    std::optional<ReadOutcome> outcome;
    std::exception_ptr thrown;
    try {
      outcome = reader(file, options, progress, &hand_over);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (handed) {
      if (thrown) handed->finish(false);
      return;
    }
    std::lock_guard<std::mutex> lock(meeting->mutex);
    meeting->outcome = std::move(outcome);
    meeting->thrown = thrown;
    meeting->done = true;
    meeting->met.notify_all();
  });
  std::unique_lock<std::mutex> lock(meeting->mutex);
  meeting->met.wait(lock, [&] { return meeting->done; });
  if (!meeting->rows) {
    lock.unlock();
    decoder.join();
    if (meeting->thrown) std::rethrow_exception(meeting->thrown);
    return std::move(meeting->outcome);
  }
  meeting->rows->adopt(std::move(decoder));
  rows = std::move(meeting->rows);
  return std::move(meeting->outcome);
}

}  // namespace

ReadOutcome read_picture(const std::string& path, const ReadOptions& options, const ProgressFunction& progress) {
  ReadOutcome failed;
  Input input;
  if (std::string error = open_input(path, options, input); !error.empty()) {
    failed.error = std::move(error);
    return failed;
  }
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  uint8_t signature[8] = {};
  std::optional<PngScan> png;
  if (read_at(input, 0, signature, sizeof signature) && std::memcmp(signature, kPngSignature, 8) == 0) {
    png = scan_png_chunks(reader_of(input), input.size, options.max_metadata_bytes);
    if (!png->error.empty()) {
      failed.error = std::move(png->error);
      return failed;
    }
    if (!png->left_out.empty()) leave_out_chunks(input, png->left_out);
    // Sizes past the bounds are refused by the readers, in their words.
    const uint64_t pixels = uint64_t{png->width} * png->height;
    if (options.admit && png->width <= uint32_t(kMaxSide) && png->height <= uint32_t(kMaxSide) &&
        pixels <= options.max_pixels)
      if (std::string refused = options.admit(pixels, options.high_precision && png->bit_depth == 16 ? 2 : 1);
          !refused.empty()) {
        failed.error = std::move(refused);
        return failed;
      }
  }
  ReadOutcome read;
  std::optional<ReadOutcome> direct;
  std::shared_ptr<RowSink> rows;
  // Only a regular file: a read again, should the early one fail, finds it as it was.
  const bool early = options.early && input.file;
  if (png && options.direct_png)
    direct = early ? read_early(input, options, progress, read_plain_png, rows)
                   : read_plain_png_input(input, options, progress);
  // A JPEG or WebP is admitted by its header's size before any reader takes
  // the whole file into memory.
  auto refused_by_header = [&](std::optional<uint64_t> (*header_pixels)(const Input&)) -> std::string {
    if (!options.admit) return "";
    const std::optional<uint64_t> pixels = header_pixels(input);
    return pixels && *pixels > 0 && *pixels <= options.max_pixels ? options.admit(*pixels, 1) : "";
  };
  auto read_with = [&](const DirectReader& reader) {
    return early ? read_early(input, options, progress, reader, rows)
                 : read_direct_input(input, options, progress, reader);
  };
  const bool own_reader = options.direct_png && !options.page;
  const bool jpeg = signature[0] == 0xff && signature[1] == 0xd8 && signature[2] == 0xff;
  const bool webp = std::memcmp(signature, "RIFF", 4) == 0 && webp_form(input);
  const bool heif = std::memcmp(signature + 4, "ftyp", 4) == 0;
  if (jpeg || webp)
    if (std::string refused = refused_by_header(jpeg ? jpeg_frame_pixels : webp_pixels); !refused.empty()) {
      failed.error = std::move(refused);
      return failed;
    }
  if (jpeg && own_reader) direct = read_with(read_plain_jpeg);
  if (webp && own_reader) direct = read_with(read_plain_webp);
  if (heif && own_reader) direct = read_with(read_plain_heif);
  if (direct) {
    read = std::move(*direct);
    if (!read.picture) return read;
  } else {
    std::string error;
    const VipsModule* module = LibvipsModule::instance().get(error);
    if (!module) {
      failed.error = error;
      return failed;
    }
    read = module->read(input.view(), options, progress);
    if (!read.picture) return read;
  }
  // Whichever reader it was, what is kept of the metadata is decided here.
  Metadata& metadata = read.picture->metadata;
  if (png) {
    if (png->exif) {
      metadata.exif = std::move(*png->exif);
      metadata.orientation = exif_facts(metadata.exif).orientation;
    }
    metadata.text = std::move(png->text);
    read.notes.insert(read.notes.end(), png->notes.begin(), png->notes.end());
  }
  settle_metadata(metadata, options.max_metadata_bytes, read.notes);
  read.rows = std::move(rows);
  return read;
}

bool reduce_float_to_16_bits(Picture& picture) {
  if (picture.format != SampleFormat::F32) return false;
  const size_t samples = picture.pixels.size() / sizeof(float);
  host::PixelBytes wide(samples * sizeof(uint16_t));
  for (size_t i = 0; i < samples; ++i) {
    float value;
    std::memcpy(&value, picture.pixels.data() + i * sizeof(float), sizeof value);
    double v = value >= 0 ? std::min<double>(value, 1.0) : 0.0;  // NaN too
    const bool colour = !picture.has_alpha() || (i + 1) % picture.bands != 0;
    if (colour && picture.linear) v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    const uint16_t stored = static_cast<uint16_t>(v * 65535 + 0.5);
    std::memcpy(wide.data() + i * sizeof stored, &stored, sizeof stored);
  }
  picture.pixels = std::move(wide);
  picture.format = SampleFormat::U16;
  picture.linear = false;
  return true;
}

bool is_lossy_capable(FileFormat format) { return format != FileFormat::Png && format != FileFormat::Tiff; }

EncodeOutcome encode_picture(const Picture& original, FileFormat format, const EncodeSettings& settings,
                             const ProgressFunction& progress) {
  EncodeOutcome outcome;
  Picture reduced;
  if (original.format == SampleFormat::F32) {
    reduced = original;
    reduce_float_to_16_bits(reduced);
    outcome.notes.push_back("its float samples are stored as 16 bits");
  }
  const Picture& picture = original.format == SampleFormat::F32 ? reduced : original;
  if (format == FileFormat::Png) {
    PngEncodeResult encoded = encode_png(picture, [&outcome](const uint8_t* data, size_t size) {
      outcome.bytes.insert(outcome.bytes.end(), data, data + size);
      return true;
    });
    if (!encoded.ok()) {
      outcome.bytes.clear();
      outcome.error = encoded.error;
    } else if (progress) {
      progress(1.0);
    }
    return outcome;
  }
  std::string error;
  const VipsModule* module = LibvipsModule::instance().get(error);
  if (!module) {
    outcome.error = error;
    return outcome;
  }
  EncodeOutcome encoded = module->encode(picture, format, settings, progress);
  if (!encoded.error.empty()) return encoded;
  encoded.notes.insert(encoded.notes.begin(), outcome.notes.begin(), outcome.notes.end());
  return encoded;
}

std::vector<std::string> vips_module_candidates() {
  std::vector<std::string> candidates;
  const std::string own = own_directory();
  if (!own.empty()) candidates.push_back(from_own_directory(own, NIVREL_INSTALLED_VIPS_MODULE));
  // Only a nivrel-run (or test) inside the build folder reaches into it.
  const std::string build = NIVREL_BUILD_ROOT;
  if (!own.empty() && (own == build || own.rfind(build + "/", 0) == 0))
    candidates.push_back(NIVREL_BUILT_VIPS_MODULE);
  return candidates;
}

void start_image_library_when_needed(const char* argv0) { LibvipsModule::instance().set_argv0(argv0); }

bool start_image_library(const char* argv0, std::string& error) {
  start_image_library_when_needed(argv0);
  return load_image_library(error);
}

bool load_image_library(std::string& error) { return LibvipsModule::instance().get(error) != nullptr; }

void set_image_threads(int threads) { LibvipsModule::instance().set_threads(std::max(1, threads)); }

}  // namespace cli
