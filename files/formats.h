// The formats nivrel-run writes, by name and by extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The formats nivrel-run writes: each can hold an alpha channel.
enum class FileFormat { Png, Webp, Tiff, Avif, Heif, Jxl };

const char* name_of(FileFormat format);       // "PNG", "WebP", ...
const char* extension_of(FileFormat format);  // ".png", ".webp", ...
// A --format value: png, webp, tiff (tif), avif, heif (heic), jxl.
std::optional<FileFormat> format_named(std::string_view name);

// The format an output name asks for by its extension (case-insensitive;
// PNG without one); on failure a one-line reason, e.g. that JPEG cannot hold
// alpha.
struct FormatChoice {
  std::optional<FileFormat> format;
  std::string error;
};
FormatChoice format_for_path(const std::string& path);
// True when the name's extension is one of a format that holds alpha.
bool has_alpha_extension(const std::string& path);

}  // namespace cli
