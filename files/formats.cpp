// The output formats by name and extension; shared by nivrel-run and its
// libvips module.
#include <algorithm>
#include <cctype>

#include "files/formats.h"

namespace cli {

const char* name_of(FileFormat format) {
  switch (format) {
    case FileFormat::Png: return "PNG";
    case FileFormat::Webp: return "WebP";
    case FileFormat::Tiff: return "TIFF";
    case FileFormat::Avif: return "AVIF";
    case FileFormat::Heif: return "HEIF";
    case FileFormat::Jxl: return "JPEG XL";
  }
  return "PNG";
}

// Each extension here, without its dot, is also in kFormatNames, so a name built with it leads
// format_for_path back to the same format.
const char* extension_of(FileFormat format) {
  switch (format) {
    case FileFormat::Png: return ".png";
    case FileFormat::Webp: return ".webp";
    case FileFormat::Tiff: return ".tif";
    case FileFormat::Avif: return ".avif";
    case FileFormat::Heif: return ".heic";
    case FileFormat::Jxl: return ".jxl";
  }
  return ".png";
}

namespace {

struct NamedFormat {
  const char* name;
  FileFormat format;
};
// Names are compared exactly, so entries must be in lower case, as lower_extension returns them.
constexpr NamedFormat kFormatNames[] = {
    {"png", FileFormat::Png},   {"webp", FileFormat::Webp}, {"tiff", FileFormat::Tiff},
    {"tif", FileFormat::Tiff},  {"avif", FileFormat::Avif}, {"heif", FileFormat::Heif},
    {"heic", FileFormat::Heif}, {"jxl", FileFormat::Jxl},
};
// Formats that cannot hold a full alpha channel, by extension.
constexpr std::pair<const char*, const char*> kNoAlpha[] = {
    {"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"jpe", "JPEG"}, {"jfif", "JPEG"}, {"gif", "GIF"},
    {"bmp", "BMP"},  {"ppm", "PPM"},   {"pgm", "PGM"},  {"pnm", "PNM"},   {"jp2", "JPEG 2000"},
};

// The directory part goes first, so that a dot in it doesn't count: "a.b/c" gives "",
// "out/Photo.TIF" gives "tif". A dot that starts the name begins no extension, so ".png" gives ""
// too.
std::string lower_extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  // std::tolower is undefined for negative values other than EOF, which a plain char may hold;
  // hence the unsigned char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

std::optional<FileFormat> format_named(std::string_view name) {
  for (const auto& entry : kFormatNames)
    if (name == entry.name) return entry.format;
  return std::nullopt;
}

// Tries the writable formats first, then those without alpha, which get a reason of their own. An
// empty extension matches neither table and so reaches the PNG default; "photo." ends up there as
// well.
FormatChoice format_for_path(const std::string& path) {
  const std::string ext = lower_extension(path);
  if (auto format = format_named(ext)) return {format, ""};
  for (const auto& [no_alpha, name] : kNoAlpha)
    if (ext == no_alpha)
      return {std::nullopt, std::string(name) + " cannot hold the alpha channel the filter makes; write .png "
                                                "(or .webp, .tif, .avif, .heic, .jxl) instead"};
  if (ext.empty()) return {FileFormat::Png, ""};  // a device, a FIFO, a name of one's own
  return {std::nullopt, "unknown output format '." + ext + "' (use --format FORMAT)"};
}

// A name without an extension gives false here, although format_for_path picks PNG for it.
bool has_alpha_extension(const std::string& path) { return format_named(lower_extension(path)).has_value(); }

}  // namespace cli
