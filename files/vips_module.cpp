// nivrel-run's libvips side, built as a module of its own (nivrel-vips.so)
// that nivrel-run loads only when a file needs it.
#include "files/vips_module.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>
#include <vips/vips.h>
#include <webp/decode.h>

#include "files/metadata.h"
#include "files/printable.h"

namespace cli {
namespace {

struct ObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, ObjectUnref>;
using SourcePtr = std::unique_ptr<VipsSource, ObjectUnref>;
using OperationPtr = std::unique_ptr<VipsOperation, ObjectUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// libvips' last error as one line, and the error buffer cleared.
std::string library_error() {
  std::unique_ptr<char, GFree> text(vips_error_buffer_copy());
  std::string line = text ? text.get() : "";
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line.empty() ? "libvips failed" : host::printable(line);  // it may quote the file
}

// libvips reports some damage, such as a PNG file cut short or a bad
// checksum, only as a logged warning and carries on with grey pixels. The
// warnings are kept here instead of reaching stderr; reads that see one are
// repeated alone, so that the warning is known to be theirs. (libvips'
// logging is process-wide, so this is too.)
struct LibraryWarnings {
  std::mutex mutex;
  uint64_t count = 0;
  std::string first;  // the first since expect_first()
  bool first_pending = false;
  std::shared_mutex reads;  // shared: a read in progress; exclusive: a read that must be alone

  static LibraryWarnings& instance() {
    static LibraryWarnings warnings;
    return warnings;
  }
  static void log(const char*, GLogLevelFlags, const char* message, void*) {
    LibraryWarnings& w = instance();
    std::lock_guard<std::mutex> lock(w.mutex);
    ++w.count;
    if (w.first_pending) w.first = message ? message : "";
    w.first_pending = false;
  }
  void expect_first() {
    std::lock_guard<std::mutex> lock(mutex);
    first.clear();
    first_pending = true;
  }
  uint64_t seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
  std::string first_message() {
    std::lock_guard<std::mutex> lock(mutex);
    return host::printable(first);  // it may quote the file (a profile's name, a chunk's text)
  }
};

bool has_property(VipsOperation* op, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(op), name) != nullptr;
}

std::vector<uint8_t> blob_field(VipsImage* image, const char* name) {
  const void* data = nullptr;
  size_t size = 0;
  if (vips_image_get_typeof(image, name) == 0 || vips_image_get_blob(image, name, &data, &size) != 0)
    return {};
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

void set_blob_field(VipsImage* image, const char* name, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) vips_image_set_blob_copy(image, name, bytes.data(), bytes.size());
}

constexpr char kExifHeader[] = "Exif\0\0";  // what libvips' EXIF fields start with
constexpr size_t kExifHeaderSize = 6;
constexpr const char* kTextPrefix = "png-comment-";

// The colour space an ICC profile describes, from its header ("RGB ", "GRAY", "CMYK" ...).
std::string profile_space(const std::vector<uint8_t>& icc) {
  if (icc.size() < 20) return "";
  return std::string(reinterpret_cast<const char*>(icc.data()) + 16, 4);
}

// A profile header's colour space, for a note ("CMYK", "GRAY", "Lab").
std::string printable_space(std::string space) {
  while (!space.empty() && space.back() == ' ') space.pop_back();
  for (char& c : space)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '?';
  return space.empty() ? "an unnamed colour space" : space;
}

// An image's colour space as a person names it.
std::string space_name(VipsInterpretation type) {
  switch (type) {
    case VIPS_INTERPRETATION_CMYK: return "CMYK";
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABQ:
    case VIPS_INTERPRETATION_LABS: return "CIELAB";
    case VIPS_INTERPRETATION_LCH: return "CIE LCh";
    case VIPS_INTERPRETATION_CMC: return "CMC";
    case VIPS_INTERPRETATION_XYZ: return "CIE XYZ";
    case VIPS_INTERPRETATION_YXY: return "CIE Yxy";
    case VIPS_INTERPRETATION_HSV: return "HSV";
    default: {
      const char* nick = vips_enum_nick(VIPS_TYPE_INTERPRETATION, type);
      return nick ? nick : "an unknown colour space";
    }
  }
}

Metadata metadata_of(VipsImage* image) {
  Metadata m;
  m.icc = blob_field(image, VIPS_META_ICC_NAME);
  m.exif = blob_field(image, VIPS_META_EXIF_NAME);
  if (m.exif.size() >= kExifHeaderSize && std::memcmp(m.exif.data(), kExifHeader, kExifHeaderSize) == 0)
    m.exif.erase(m.exif.begin(), m.exif.begin() + kExifHeaderSize);
  m.xmp = blob_field(image, VIPS_META_XMP_NAME);
  m.x_pixels_per_mm = image->Xres;
  m.y_pixels_per_mm = image->Yres;
  int orientation = 0;
  if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) &&
      vips_image_get_int(image, VIPS_META_ORIENTATION, &orientation) == 0 && orientation >= 1 &&
      orientation <= 8)
    m.orientation = orientation;

  // Text entries are named png-comment-INDEX-KEYWORD; keep the file's order.
  std::map<long, TextEntry> text;
  vips_image_map(
      image,
      [](VipsImage* im, const char* field, GValue*, void* a) -> void* {
        auto& entries = *static_cast<std::map<long, TextEntry>*>(a);
        if (std::strncmp(field, kTextPrefix, std::strlen(kTextPrefix)) != 0) return nullptr;
        const char* rest = field + std::strlen(kTextPrefix);
        char* end = nullptr;
        long index = std::strtol(rest, &end, 10);
        const char* value = nullptr;
        if (end == rest || *end != '-' || vips_image_get_string(im, field, &value) != 0) return nullptr;
        entries[index] = TextEntry{end + 1, value ? value : ""};
        return nullptr;
      },
      &text);
  for (auto& [index, entry] : text) m.text.push_back(std::move(entry));
  return m;
}

// Calls `progress` as libvips computes `image` or anything made from it.
class EvalProgress {
 public:
  EvalProgress(VipsImage* image, const ProgressFunction& progress) : progress_(progress) {
    if (!progress_) return;
    vips_image_set_progress(image, TRUE);
    image_ = image;
    handler_ = g_signal_connect(image, "eval", G_CALLBACK(on_eval), this);
  }
  ~EvalProgress() {
    if (image_) g_signal_handler_disconnect(image_, handler_);
  }
  EvalProgress(const EvalProgress&) = delete;
  EvalProgress& operator=(const EvalProgress&) = delete;

 private:
  static void on_eval(VipsImage*, VipsProgress* p, void* self) {
    static_cast<EvalProgress*>(self)->progress_(p->percent / 100.0);
  }
  const ProgressFunction& progress_;
  VipsImage* image_ = nullptr;
  gulong handler_ = 0;
};

// Takes the rows libvips computes, in order, into `pixels`. The whole canvas (`canvas_bytes`) is made only
// once the first few MiB of rows came: a file cut short, claiming a large picture, fails before costing
// what it claims.
struct RowSink {
  static constexpr size_t kFirstRowsBytes = 8 << 20;

  host::PixelBytes& pixels;
  size_t row_bytes;
  size_t canvas_bytes;
  std::string error;

  static int write(VipsRegion* region, VipsRect* area, void* self) {
    auto& sink = *static_cast<RowSink*>(self);
    try {
      sink.take(region, *area);
      return 0;
    } catch (const std::bad_alloc&) {
      sink.error = "out of memory";
      return -1;
    }
  }
  void take(VipsRegion* region, const VipsRect& area) {
    const size_t end = size_t(area.top + area.height) * row_bytes;
    if (end > pixels.size()) {
      if (pixels.size() >= kFirstRowsBytes) pixels.reserve(canvas_bytes);
      pixels.resize(end);
    }
    for (int y = 0; y < area.height; ++y)
      std::memcpy(pixels.data() + size_t(area.top + y) * row_bytes,
                  VIPS_REGION_ADDR(region, area.left, area.top + y), row_bytes);
  }
};

struct Loaded {
  ImagePtr image;
  std::string error;
};

// `from` is a VipsSource for a source loader, a VipsBlob for a buffer loader.
Loaded load(void* from, const char* loader, std::optional<int> page) {
  OperationPtr op(vips_operation_new(loader));
  if (!op) return {nullptr, library_error()};
  g_object_set(op.get(), has_property(op.get(), "source") ? "source" : "buffer", from, nullptr);
  if (has_property(op.get(), "access")) g_object_set(op.get(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  // A damaged file is an error, not a partly grey picture.
  if (has_property(op.get(), "fail_on")) g_object_set(op.get(), "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  if (page && has_property(op.get(), "page")) g_object_set(op.get(), "page", *page, nullptr);
  if (vips_object_build(VIPS_OBJECT(op.get())) != 0) {
    vips_object_unref_outputs(VIPS_OBJECT(op.get()));
    return {nullptr, library_error()};
  }
  VipsImage* out = nullptr;
  g_object_get(op.get(), "out", &out, nullptr);
  return {ImagePtr(out), ""};
}

// Deflate packs at most 1032 bytes into one, so a PNG file smaller than that
// share of its rows cannot hold them: refused before its canvas is made.
std::string check_png_claim(VipsImage* image, uint64_t file_size) {
  int bits = 0;
  uint64_t row_bits = 0;
  if (vips_image_get_typeof(image, "palette-bit-depth") && vips_image_get_int(image, "palette-bit-depth", &bits) == 0)
    row_bits = uint64_t(image->Xsize) * bits;
  else
    row_bits = uint64_t(image->Xsize) * image->Bands * vips_format_sizeof(image->BandFmt) * 8;
  const uint64_t stored = uint64_t(image->Ysize) * (1 + (row_bits + 7) / 8);
  if (file_size >= stored / kMaxDeflateRatio) return "";
  return "truncated PNG file (" + std::to_string(file_size) + " bytes cannot hold a " +
         std::to_string(image->Xsize) + " x " + std::to_string(image->Ysize) + " image)";
}

std::string plural(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The most pixels one byte of a file may stand for, where the format's
// coding bounds it (generously: LZW strings of 4096 in 3-bit codes; JPEG's
// runs of empty blocks). A file that claims more is cut short, and is
// refused before libvips makes its canvas.
struct PixelsPerByte {
  const char* loader;  // part of the loader's class name
  const char* name;
  uint64_t limit;
};
constexpr PixelsPerByte kPixelsPerByte[] = {
    {"Nsgif", "GIF", 11000},
    {"Jpeg", "JPEG", 65536},
    {"Tiff", "TIFF", 65536},
};

std::string check_claim(VipsImage* image, const char* loader, uint64_t file_size) {
  if (std::strstr(loader, "Png")) return check_png_claim(image, file_size);
  const uint64_t pixels = uint64_t(image->Xsize) * uint64_t(image->Ysize);
  for (const auto& bound : kPixelsPerByte)
    if (std::strstr(loader, bound.loader) && pixels / bound.limit > file_size)
      return std::string("truncated ") + bound.name + " file (" + std::to_string(file_size) +
             " bytes cannot hold a " + std::to_string(image->Xsize) + " x " + std::to_string(image->Ysize) +
             " image)";
  return "";
}

// The format a source loader reads, as people name it: "VipsForeignLoadSvgSource" -> "SVG".
std::string format_read_by(const char* loader) {
  // Those libvips keeps for trusted files.
  static constexpr std::pair<const char*, const char*> kNames[] = {
      {"Csv", "CSV"}, {"Fits", "FITS"}, {"Jp2k", "JPEG 2000"}, {"Jxl", "JPEG XL"}, {"Openslide", "OpenSlide"},
      {"Pdf", "PDF"}, {"Ppm", "PNM"},   {"Rad", "Radiance"},   {"Svg", "SVG"},     {"Vips", "VIPS"},
  };
  std::string kind = loader;
  if (kind.rfind("VipsForeignLoad", 0) == 0) kind.erase(0, std::strlen("VipsForeignLoad"));
  if (kind.size() > 6 && kind.compare(kind.size() - 6, 6, "Source") == 0) kind.resize(kind.size() - 6);
  for (const auto& [name, shown] : kNames)
    if (kind == name) return shown;
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::toupper(c); });
  return kind;
}

// "a PDF", "an SVG": the article as the name is said (letters spelt out, or a word).
std::string with_article(const std::string& name) {
  static constexpr const char* kSaidWithAVowel[] = {"SVG", "OpenSlide"};
  for (const char* vowel : kSaidWithAVowel)
    if (name == vowel) return "an " + name;
  return "a " + name;
}

// Applies a libvips operation that makes one image from another.
template <typename Make>
bool step(ImagePtr& image, std::string& error, Make make) {
  VipsImage* out = nullptr;
  if (make(image.get(), &out) != 0) {
    error = library_error();
    return false;
  }
  image.reset(out);
  return true;
}

bool is_grey(VipsImage* image) {
  return image->Type == VIPS_INTERPRETATION_B_W || image->Type == VIPS_INTERPRETATION_GREY16 ||
         (image->Bands <= 2 && image->Type != VIPS_INTERPRETATION_FOURIER &&
          image->Type != VIPS_INTERPRETATION_HISTOGRAM && image->Type != VIPS_INTERPRETATION_MATRIX);
}

bool is_rgb_space(VipsInterpretation type) {
  return type == VIPS_INTERPRETATION_sRGB || type == VIPS_INTERPRETATION_RGB16 ||
         type == VIPS_INTERPRETATION_RGB || type == VIPS_INTERPRETATION_scRGB ||
         type == VIPS_INTERPRETATION_MULTIBAND;
}

// A fresh source over the input, from its first byte.
VipsSource* source_of(const InputData& input) {
  if (input.fd >= 0) {
    if (lseek(input.fd, 0, SEEK_SET) != 0) return nullptr;
    return vips_source_new_from_descriptor(input.fd);  // takes a duplicate
  }
  auto* owner = new std::shared_ptr<const std::vector<uint8_t>>(input.bytes);
  // libvips calls the free function with the area's data and the area itself.
  VipsBlob* blob = vips_blob_new(
      [](void*, void* area) {
        delete static_cast<std::shared_ptr<const std::vector<uint8_t>>*>(static_cast<VipsArea*>(area)->client);
        return 0;
      },
      input.bytes->data(), input.bytes->size());
  VIPS_AREA(blob)->client = owner;
  VipsSource* source = vips_source_new_from_blob(blob);
  vips_area_unref(VIPS_AREA(blob));
  return source;
}

ReadOutcome decode(const InputData& input, const ReadOptions& options, const ProgressFunction& progress,
                   bool& is_png);

ReadOutcome read_with_libvips(const InputData& input, const ReadOptions& options,
                              const ProgressFunction& progress) {
  LibraryWarnings& warnings = LibraryWarnings::instance();
  bool is_png = false;
  {
    std::shared_lock<std::shared_mutex> reading(warnings.reads);
    const uint64_t before = warnings.seen();
    ReadOutcome outcome = decode(input, options, progress, is_png);
    if (warnings.seen() == before || !is_png) return outcome;
  }
  // A warning came while this and perhaps other files were read: once more, alone.
  std::unique_lock<std::shared_mutex> alone(warnings.reads);
  warnings.expect_first();
  const uint64_t before = warnings.seen();
  ReadOutcome outcome = decode(input, options, progress, is_png);
  if (warnings.seen() != before) {
    outcome.picture.reset();
    outcome.notes.clear();
    outcome.error = "damaged or truncated file (" + warnings.first_message() + ")";
  }
  return outcome;
}

constexpr size_t kUnread = ~size_t{0};
// The file's first bytes, as many as it has up to `size`; kUnread (errno set) if they cannot be read.
size_t read_head(const InputData& input, uint8_t* head, size_t size) {
  const size_t have = static_cast<size_t>(std::min<uint64_t>(size, input.size));
  if (input.bytes)
    std::memcpy(head, input.bytes->data(), have);
  else if (pread(input.fd, head, have, 0) != static_cast<ssize_t>(have))
    return kUnread;
  return have;
}

// The loader for the input: from its source, or (with the loaders for
// trusted files) from its bytes in memory for those that read only from
// memory, the ImageMagick bridge's among them.
struct FoundLoader {
  const char* name = nullptr;
  std::vector<uint8_t> whole;  // the bytes of a regular file, for the blob
  // Set when the loader reads from memory.
  std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob{nullptr, [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); }};
  std::string error;
};

FoundLoader find_loader(const InputData& input, const ReadOptions& options, VipsSource* source) {
  FoundLoader found;
  if (options.untrusted_loaders) vips_block_untrusted_set(FALSE);  // the same for every file of a run
  found.name = vips_foreign_find_load_source(source);
  if (found.name || !options.untrusted_loaders || input.size > kMaxInputBytes) return found;
  vips_error_clear();
  const std::vector<uint8_t>* bytes = input.bytes.get();
  if (!bytes) {
    found.whole.resize(static_cast<size_t>(input.size));
    if (pread(input.fd, found.whole.data(), found.whole.size(), 0) != static_cast<ssize_t>(found.whole.size())) {
      found.error = std::strerror(errno);
      return found;
    }
    bytes = &found.whole;
  }
  found.name = vips_foreign_find_load_buffer(bytes->data(), bytes->size());
  if (found.name) found.blob.reset(vips_blob_new(nullptr, bytes->data(), bytes->size()));
  return found;
}

// Why no loader takes the input, from its first bytes.
std::string unknown_format(const InputData& input, const ReadOptions& options) {
  vips_error_clear();
  uint8_t head[16] = {};
  const size_t have = read_head(input, head, sizeof head);
  if (have == kUnread) return std::strerror(errno);
  if (have == 0) return "the file is empty";
  if (std::all_of(head, head + have, [](uint8_t c) { return std::isprint(c) || std::isspace(c); }))
    return "not an image: it begins with text (" +
           host::quoted(std::string_view(reinterpret_cast<const char*>(head), have), 8) + ")";
  return options.untrusted_loaders ? "not an image in a format libvips reads"
                                   : "not an image in a format nivrel-run reads (--allow-untrusted adds libvips' "
                                     "loaders for trusted files: BMP, TGA, PPM, SVG, PDF ...)";
}

// libvips' WebP reader makes the whole canvas while it reads the header, so
// a few dozen bytes could cost gigabytes before the size is seen: the size
// is checked and admitted from the header first.
std::string check_webp_header(const InputData& input, const ReadOptions& options) {
  uint8_t head[64] = {};
  const size_t have = read_head(input, head, sizeof head);
  if (have == kUnread) return std::strerror(errno);
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(head, have, &features) != VP8_STATUS_OK) return "";
  if (std::string refused = too_large(features.width, features.height, options); !refused.empty()) return refused;
  return options.admit ? options.admit(uint64_t(features.width) * features.height, 1) : "";
}

// Loads the first page, or the page asked for; a note when more pages go unused.
Loaded load_page(const FoundLoader& loader, VipsSource* source, const ReadOptions& options,
                 std::vector<std::string>& notes) {
  void* from = loader.blob ? static_cast<void*>(loader.blob.get()) : static_cast<void*>(source);
  Loaded loaded = load(from, loader.name, std::nullopt);
  if (!loaded.image) {
    if (loaded.error.find("is blocked") != std::string::npos) {
      const std::string kind = format_read_by(loader.name);
      loaded.error = "it is " + with_article(kind) + " file, and libvips keeps its " + kind +
                     " reader for trusted files; --allow-untrusted reads it if you trust this one";
    }
    return loaded;
  }
  // The field itself: vips_image_get_n_pages() answers 1 for more than 10,000 pages.
  int pages = 1;
  if (vips_image_get_typeof(loaded.image.get(), VIPS_META_N_PAGES) != 0)
    vips_image_get_int(loaded.image.get(), VIPS_META_N_PAGES, &pages);
  pages = std::max(1, pages);
  if (options.page && *options.page >= pages)
    return {nullptr, "--page " + std::to_string(*options.page + 1) + " is past the last: the file has " +
                         plural(pages, "page", "pages")};
  if (options.page && *options.page > 0) {
    if (!loader.blob && vips_source_rewind(source) != 0) return {nullptr, library_error()};
    loaded.image.reset();
    return load(from, loader.name, options.page);
  }
  if (!options.page && pages > 1)
    notes.push_back("it has " + std::to_string(pages) + " pages; the first is used (--page N for another)");
  return loaded;
}

// The picture's size against the bounds, the file's size and the caller's admission.
std::string check_size(VipsImage* image, const char* loader, uint64_t file_size, const ReadOptions& options) {
  if (std::string refused = too_large(image->Xsize, image->Ysize, options); !refused.empty()) return refused;
  if (std::string claim = check_claim(image, loader, file_size); !claim.empty()) return claim;
  if (!options.admit) return "";
  const int sample_bytes = options.high_precision ? std::min<int>(4, int(vips_format_sizeof(image->BandFmt))) : 1;
  return options.admit(uint64_t(image->Xsize) * uint64_t(image->Ysize), sample_bytes);
}

// What the pixels are before they are made RGB.
struct Samples {
  VipsBandFormat raw_format;
  bool wide, want_wide, is_float;
};

// Grey made RGB: through its grey profile where it has one, else as the
// editor does; the profile kept only where it describes the RGB pixels.
std::string grey_to_rgb(ImagePtr& image, const Samples& samples, Metadata& metadata, const std::string& space) {
  std::string error;
  if (space == "GRAY") {
    // The grey profile says what the grey values mean; the RGB picture gets sRGB's.
    const int depth = samples.wide ? 16 : 8;
    step(image, error, [depth](VipsImage* in, VipsImage** out) {
      return vips_icc_transform(in, out, "srgb", "embedded", TRUE, "depth", depth, nullptr);
    });
    return error;
  }
  // 16-bit grey stays 16-bit here; the sample stage below rounds it.
  const VipsInterpretation to = image->BandFmt == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16
                                                                       : VIPS_INTERPRETATION_sRGB;
  if (!step(image, error, [to](VipsImage* in, VipsImage** out) {
        VipsImage* tagged = nullptr;
        if (vips_copy(in, &tagged, "interpretation",
                      in->BandFmt == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W,
                      nullptr) != 0)
          return -1;
        int status = vips_colourspace(tagged, out, to, nullptr);
        g_object_unref(tagged);
        return status;
      }))
    return error;
  if (!space.empty()) metadata.icc.clear();
  return "";
}

// CMYK, CIELAB and the like made sRGB; the profile kept is sRGB's, where libvips gave one.
std::string other_space_to_rgb(ImagePtr& image, const Samples& samples, Metadata& metadata, const std::string& space,
                               std::vector<std::string>& notes) {
  std::string error;
  const VipsInterpretation source_type = image->Type;
  const std::string source_name = space_name(source_type);
  if (source_type == VIPS_INTERPRETATION_CMYK) {
    // Device colours: their profile (or libvips' CMYK one where the file
    // has none) says what they look like.
    const int depth = samples.want_wide ? 16 : 8;
    if (!step(image, error, [depth](VipsImage* in, VipsImage** out) {
          return vips_icc_transform(in, out, "srgb", "embedded", TRUE, "input_profile", "cmyk", "depth", depth,
                                    "intent", VIPS_INTENT_RELATIVE, nullptr);
        }))
      return error;
    notes.push_back("it is CMYK; it was converted to sRGB through " +
                    std::string(space == "CMYK" ? "its colour profile" : "a generic CMYK profile (it has none)"));
  } else {
    // CIELAB, XYZ and the like name their colours absolutely.
    const VipsInterpretation to = samples.want_wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
    if (!step(image, error, [to](VipsImage* in, VipsImage** out) { return vips_colourspace(in, out, to, nullptr); }))
      return error;
    notes.push_back("it is " + source_name + "; it was converted to sRGB");
  }
  metadata.icc.clear();
  // Alpha, if any, stays; the colour is now described by sRGB's profile.
  if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) &&
      profile_space(blob_field(image.get(), VIPS_META_ICC_NAME)) == "RGB ")
    metadata.icc = blob_field(image.get(), VIPS_META_ICC_NAME);
  return "";
}

// The colours as RGB, with a profile only where it describes them, and no more than RGB and alpha.
std::string to_rgb(ImagePtr& image, const Samples& samples, Metadata& metadata, std::vector<std::string>& notes) {
  const std::string space = profile_space(metadata.icc);
  if (is_grey(image.get())) {
    if (std::string error = grey_to_rgb(image, samples, metadata, space); !error.empty()) return error;
    notes.push_back("it is grey; it was made RGB for the filter");
  } else if (!is_rgb_space(image->Type) || image->Bands < 3) {
    if (std::string error = other_space_to_rgb(image, samples, metadata, space, notes); !error.empty()) return error;
  } else if (metadata.icc.empty() && vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME)) {
    metadata.icc = blob_field(image.get(), VIPS_META_ICC_NAME);
  }
  // The profile written must describe the RGB pixels written.
  if (!metadata.icc.empty() && profile_space(metadata.icc) != "RGB ") {
    notes.push_back("its colour profile is for " + printable_space(profile_space(metadata.icc)) +
                    ", not for its RGB pixels; not kept");
    metadata.icc.clear();
  }
  std::string error;
  if (image->Bands > 4)
    step(image, error, [](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, "n", 4, nullptr); });
  return error;
}

// Linear float, as the picture keeps it with high precision: scRGB, alpha counted to 1.
std::string to_linear_float(ImagePtr& image) {
  std::string error;
  if (image->Type != VIPS_INTERPRETATION_scRGB &&
      !step(image, error, [](VipsImage* in, VipsImage** out) {
        return vips_colourspace(in, out, VIPS_INTERPRETATION_scRGB, nullptr);
      }))
    return error;
  if (!step(image, error, [](VipsImage* in, VipsImage** out) { return vips_cast_float(in, out, nullptr); }))
    return error;
  // libvips counts a float image's alpha to 255; the picture, like GIMP, to 1.
  if (image->Bands == 4)
    step(image, error, [](VipsImage* in, VipsImage** out) {
      const double scale[4] = {1, 1, 1, 1 / 255.0}, offset[4] = {0, 0, 0, 0};
      VipsImage* scaled = nullptr;
      if (vips_linear(in, &scaled, scale, offset, 4, nullptr) != 0) return -1;
      const int status = vips_copy(scaled, out, "interpretation", VIPS_INTERPRETATION_scRGB, nullptr);
      g_object_unref(scaled);
      return status;
    });
  return error;
}

// Sample type: 8 bits, or with high precision 16 bits or linear float; notes say what was reduced.
std::string to_sample_format(ImagePtr& image, const Samples& samples, Picture& picture,
                             std::vector<std::string>& notes) {
  std::string error;
  if (samples.want_wide && samples.is_float) {
    if (std::string failed = to_linear_float(image); !failed.empty()) return failed;
    picture.format = SampleFormat::F32;
    picture.linear = true;
  } else if (samples.want_wide) {
    if (image->BandFmt != VIPS_FORMAT_USHORT &&
        !step(image, error, [](VipsImage* in, VipsImage** out) {
          return vips_colourspace(in, out, VIPS_INTERPRETATION_RGB16, nullptr);
        }))
      return error;
    if (samples.raw_format == VIPS_FORMAT_UINT || samples.raw_format == VIPS_FORMAT_INT)
      notes.push_back("it has 32-bit samples; they were reduced to 16 bits");
    picture.format = SampleFormat::U16;
  } else if (image->BandFmt == VIPS_FORMAT_USHORT) {
    // Rounded, as the editor's precision conversion does.
    if (!step(image, error, [](VipsImage* in, VipsImage** out) {
          return vips_linear1(in, out, 255.0 / 65535.0, 0.5, nullptr);
        }) ||
        !step(image, error, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); }))
      return error;
    notes.push_back("it has 16-bit samples; they were reduced to 8 bits");
  } else if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    if (!step(image, error, [](VipsImage* in, VipsImage** out) {
          return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
        }) ||
        (image->BandFmt != VIPS_FORMAT_UCHAR &&
         !step(image, error, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); })))
      return error;
    notes.push_back(std::string("it has ") + (samples.is_float ? "floating-point" : "wide") +
                    " samples; they were reduced to 8 bits");
  }
  return "";
}

// libvips computes the rows into the picture's pixels.
std::string take_pixels(VipsImage* image, Picture& picture, const ProgressFunction& progress) {
  picture.width = image->Xsize;
  picture.height = image->Ysize;
  picture.bands = image->Bands;
  if (size_t(VIPS_IMAGE_SIZEOF_LINE(image)) != picture.row_bytes()) return "libvips returned the wrong number of bytes";
  EvalProgress watch(image, progress);
  // With room for the alpha channel the run adds in place.
  RowSink sink{picture.pixels, picture.row_bytes(), picture.byte_size() / size_t(picture.bands) * 4, {}};
  if (vips_sink_disc(image, RowSink::write, &sink) != 0) return library_error();
  if (!sink.error.empty()) return sink.error;
  if (picture.pixels.size() != picture.byte_size()) return "libvips returned the wrong number of bytes";
  return "";
}

ReadOutcome decode(const InputData& input, const ReadOptions& options, const ProgressFunction& progress,
                   bool& is_png) {
  ReadOutcome outcome;
  auto failed = [&outcome](std::string error) {
    outcome.error = std::move(error);
    outcome.notes.clear();
    outcome.picture.reset();
    return std::move(outcome);
  };
  SourcePtr source(source_of(input));
  if (!source) return failed(library_error());
  const FoundLoader loader = find_loader(input, options, source.get());
  if (!loader.error.empty()) return failed(loader.error);
  if (!loader.name) return failed(unknown_format(input, options));
  is_png = std::strstr(loader.name, "Png") != nullptr;
  if (std::strstr(loader.name, "Webp"))
    if (std::string refused = check_webp_header(input, options); !refused.empty()) return failed(refused);

  Loaded loaded = load_page(loader, source.get(), options, outcome.notes);
  if (!loaded.image) return failed(loaded.error);
  ImagePtr image = std::move(loaded.image);
  if (std::string refused = check_size(image.get(), loader.name, input.size, options); !refused.empty())
    return failed(refused);

  std::string error;
  if (image->Coding != VIPS_CODING_NONE &&
      !step(image, error, [](VipsImage* in, VipsImage** out) { return vips_image_decode(in, out); }))
    return failed(error);
  // Complex and other exotic sample types have no place in an RGB picture.
  const VipsBandFormat raw_format = image->BandFmt;
  if (vips_band_format_iscomplex(raw_format)) return failed("complex-valued pixels are not an image to filter");
  const bool wide = raw_format != VIPS_FORMAT_UCHAR && raw_format != VIPS_FORMAT_CHAR;
  const Samples samples{raw_format, wide, options.high_precision && wide, vips_band_format_isfloat(raw_format) != 0};

  Metadata metadata = metadata_of(image.get());
  if (std::string refused = to_rgb(image, samples, metadata, outcome.notes); !refused.empty()) return failed(refused);
  Picture picture;
  if (std::string refused = to_sample_format(image, samples, picture, outcome.notes); !refused.empty())
    return failed(refused);
  if (image->Bands != 3 && image->Bands != 4) return failed("cannot make an RGB picture of it");
  picture.metadata = std::move(metadata);
  if (std::string refused = take_pixels(image.get(), picture, progress); !refused.empty()) return failed(refused);
  outcome.picture = std::move(picture);
  return outcome;
}


struct Holds {
  bool icc, exif, xmp, text, sixteen_bits;
};

Holds holds(FileFormat format) {
  switch (format) {
    case FileFormat::Png: return {true, true, true, true, true};
    case FileFormat::Webp: return {true, true, true, false, false};
    case FileFormat::Tiff: return {true, false, true, false, true};
    case FileFormat::Avif: return {true, true, true, false, false};
    case FileFormat::Heif: return {true, true, true, false, false};
    case FileFormat::Jxl: return {true, false, false, false, true};  // libvips writes only the profile
  }
  return {};
}

std::string join_names(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The picture as a libvips image in the samples `format` holds, tagged with
// its colour space and resolution; a note when its samples were reduced.
ImagePtr image_of(const Picture& picture, FileFormat format, std::string& error, std::vector<std::string>& notes) {
  const Holds can = holds(format);
  const VipsBandFormat band_format = picture.format == SampleFormat::U8    ? VIPS_FORMAT_UCHAR
                                     : picture.format == SampleFormat::U16 ? VIPS_FORMAT_USHORT
                                                                           : VIPS_FORMAT_FLOAT;
  ImagePtr image(vips_image_new_from_memory(picture.pixels.data(), picture.pixels.size(), picture.width,
                                            picture.height, picture.bands, band_format));
  if (!image) {
    error = library_error();
    return nullptr;
  }
  VipsInterpretation type = picture.is_rgb() ? (picture.format == SampleFormat::U16 ? VIPS_INTERPRETATION_RGB16
                                                                                  : VIPS_INTERPRETATION_sRGB)
                                             : (picture.format == SampleFormat::U16 ? VIPS_INTERPRETATION_GREY16
                                                                                  : VIPS_INTERPRETATION_B_W);
  if (picture.format == SampleFormat::F32 && picture.linear) type = VIPS_INTERPRETATION_scRGB;
  const Metadata& m = picture.metadata;
  if (!step(image, error, [&](VipsImage* in, VipsImage** out) {
        return vips_copy(in, out, "interpretation", type, "xres", m.x_pixels_per_mm.value_or(in->Xres), "yres",
                         m.y_pixels_per_mm.value_or(in->Yres), nullptr);
      }))
    return nullptr;
  // Float pictures are stored as 16 bits where the format can take them.
  if (picture.format == SampleFormat::F32 &&
      !step(image, error, [&](VipsImage* in, VipsImage** out) {
        return vips_colourspace(in, out, can.sixteen_bits ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB,
                                nullptr);
      }))
    return nullptr;
  if (image->BandFmt == VIPS_FORMAT_USHORT && !can.sixteen_bits) {
    if (!step(image, error, [](VipsImage* in, VipsImage** out) {
          return vips_linear1(in, out, 255.0 / 65535.0, 0.5, nullptr);
        }) ||
        !step(image, error, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); }))
      return nullptr;
    notes.push_back(std::string(name_of(format)) + " holds 8 bits a sample here; the picture was reduced to 8 bits");
  }
  return image;
}

// Sets every piece of metadata `format` can hold on `out`; notes for those it cannot.
void attach_metadata(VipsImage* out, const Metadata& m, FileFormat format, std::vector<std::string>& notes) {
  const Holds can = holds(format);
  set_blob_field(out, VIPS_META_ICC_NAME, m.icc);
  set_blob_field(out, VIPS_META_XMP_NAME, m.xmp);
  if (!m.exif.empty()) {
    std::vector<uint8_t> exif(kExifHeader, kExifHeader + kExifHeaderSize);
    exif.insert(exif.end(), m.exif.begin(), m.exif.end());
    set_blob_field(out, VIPS_META_EXIF_NAME, exif);
  }
  if (m.orientation) vips_image_set_int(out, VIPS_META_ORIENTATION, *m.orientation);
  if (can.text)
    for (size_t i = 0; i < m.text.size(); ++i)
      vips_image_set_string(out, (kTextPrefix + std::to_string(i) + "-" + m.text[i].keyword).c_str(),
                            m.text[i].text.c_str());

  std::vector<std::string> lost;
  if (!m.icc.empty() && !can.icc) lost.push_back("the colour profile");
  if (!m.exif.empty() && !can.exif) {
    if (m.orientation && format == FileFormat::Tiff)
      notes.push_back("TIFF keeps only the orientation of the EXIF block");
    else
      lost.push_back("the EXIF block");
  }
  if (!m.xmp.empty() && !can.xmp) lost.push_back("the XMP packet");
  if (!m.text.empty() && !can.text) {
    std::vector<std::string> keys;
    for (const auto& entry : m.text) keys.push_back(entry.keyword);
    lost.push_back(text_entries_named(keys));
  }
  if (!lost.empty()) notes.push_back(std::string(name_of(format)) + " cannot hold " + join_names(lost) + "; not kept");
}

// The file's bytes, into `buffer` (libvips' to free): 0, or libvips' failure.
int save(VipsImage* out, FileFormat format, std::optional<int> quality, void** buffer, size_t* size) {
  const int heif_bits = out->BandFmt == VIPS_FORMAT_UCHAR ? 8 : 12;
  switch (format) {
    case FileFormat::Png: break;  // nivrel-run's own encoder
    case FileFormat::Webp:
      // Lossy WebP codes alpha apart from the colours; at alpha quality 100, losslessly.
      return quality ? vips_webpsave_buffer(out, buffer, size, "Q", *quality, "alpha_q", 100, nullptr)
                     : vips_webpsave_buffer(out, buffer, size, "lossless", TRUE, nullptr);
    case FileFormat::Tiff:
      return vips_tiffsave_buffer(out, buffer, size, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE,
                                  "predictor", VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, nullptr);
    case FileFormat::Avif:
      return vips_heifsave_buffer(out, buffer, size, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, "lossless",
                                  !quality, "Q", quality.value_or(100), "bitdepth", heif_bits, "subsample_mode",
                                  VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr);
    case FileFormat::Heif:
      return vips_heifsave_buffer(out, buffer, size, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, "lossless",
                                  !quality, "Q", quality.value_or(100), "bitdepth", heif_bits, "subsample_mode",
                                  VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr);
    case FileFormat::Jxl:
      return quality ? vips_jxlsave_buffer(out, buffer, size, "Q", *quality, nullptr)
                     : vips_jxlsave_buffer(out, buffer, size, "lossless", TRUE, nullptr);
  }
  return 0;
}

EncodeOutcome encode_with_libvips(const Picture& picture, FileFormat format, const EncodeSettings& settings,
                                  const ProgressFunction& progress) {
  EncodeOutcome outcome;
  if (picture.width <= 0 || picture.height <= 0 || picture.bands < 1 || picture.bands > 4 ||
      picture.pixels.size() != picture.byte_size()) {
    outcome.error = "the picture's pixels do not match its size";
    return outcome;
  }
  ImagePtr image = image_of(picture, format, outcome.error, outcome.notes);
  if (!image) return outcome;
  attach_metadata(image.get(), picture.metadata, format, outcome.notes);
  const std::optional<int> quality = settings.quality;
  if (!quality && (format == FileFormat::Avif || format == FileFormat::Heif))
    outcome.notes.push_back(std::string(name_of(format)) +
                            " keeps alpha exactly, but libvips stores the colours as YCbCr: they may move by one step");

  void* buffer = nullptr;
  size_t size = 0;
  int status = 0;
  {
    EvalProgress watch(image.get(), progress);
    status = save(image.get(), format, quality, &buffer, &size);
  }
  std::unique_ptr<void, GFree> owned(buffer);
  if (status != 0) {
    outcome.error = library_error();
    outcome.notes.clear();
    return outcome;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  outcome.bytes.assign(bytes, bytes + size);
  if (progress) progress(1.0);
  return outcome;
}

bool start_libvips(const char* argv0, std::string& error) {
  if (VIPS_INIT(argv0) != 0) {
    error = library_error();
    return false;
  }
  vips_block_untrusted_set(TRUE);
  g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                    LibraryWarnings::log, nullptr);
  // Saving parses nothing from outside, so libvips' caution about its JPEG XL
  // code concerns reading only.
  vips_operation_block_set("VipsForeignSaveJxl", FALSE);
  // Images are read once; a cache only holds memory.
  vips_cache_set_max(0);
  return true;
}

void set_libvips_threads(int threads) { vips_concurrency_set(std::max(1, threads)); }


// Nothing thrown crosses into nivrel-run.
bool start_entry(const char* argv0, std::string& error) noexcept {
  try {
    return start_libvips(argv0, error);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void threads_entry(int threads) noexcept { set_libvips_threads(threads); }

ReadOutcome read_entry(const InputData& input, const ReadOptions& options, const ProgressFunction& progress) noexcept {
  try {
    return read_with_libvips(input, options, progress);
  } catch (const std::exception& e) {
    ReadOutcome failed;
    failed.error = std::string("internal error: ") + e.what();
    return failed;
  }
}

EncodeOutcome encode_entry(const Picture& picture, FileFormat format, const EncodeSettings& settings,
                           const ProgressFunction& progress) noexcept {
  try {
    return encode_with_libvips(picture, format, settings, progress);
  } catch (const std::exception& e) {
    EncodeOutcome failed;
    failed.error = std::string("internal error: ") + e.what();
    return failed;
  }
}

constexpr VipsModule kModule{kVipsModuleAbi, start_entry, threads_entry, read_entry, encode_entry};

}  // namespace
}  // namespace cli

extern "C" const cli::VipsModule* nivrel_vips_module() { return &cli::kModule; }
