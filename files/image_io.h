// Image files in and out of nivrel-run, through libvips.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/formats.h"
#include "files/metadata.h"
#include "files/picture.h"
#include "files/picture_io.h"

namespace cli {

// Sets libvips up for this process (it is loaded on first need, from a
// module of its own): loaders that libvips marks unsafe for untrusted files
// are blocked.
bool start_image_library(const char* argv0, std::string& error);
// The same, deferred to the first read or write that needs libvips (a read
// or write then fails if it won't start). Loading it costs a process tens of
// milliseconds, more than a small PNG file takes, and PNG to PNG never needs it.
void start_image_library_when_needed(const char* argv0);
// Loads libvips now rather than at the first file that needs it.
bool load_image_library(std::string& error);
// The number of threads libvips may use for each image's decoding and encoding.
void set_image_threads(int threads);

// Reads `path`, or standard input for "-"; a regular file through its
// descriptor, anything else read whole first (memory then follows the input).
// The picture comes back as RGB(A):
// grey, palette and other colour spaces are converted the way the editor's
// RGB mode conversion would.
ReadOutcome read_picture(const std::string& path, const ReadOptions& options,
                         const ProgressFunction& progress = {});

// Makes a float picture 16-bit: linear colours get the sRGB curve, alpha
// stays linear. Other pictures are left alone; true when it changed.
bool reduce_float_to_16_bits(Picture& picture);

// Encodes with every piece of metadata the format can hold, losslessly
// unless `settings` ask for a quality. Float pictures are stored as 16 bits
// (reduce_float_to_16_bits).
EncodeOutcome encode_picture(const Picture& picture, FileFormat format, const EncodeSettings& settings = {},
                             const ProgressFunction& progress = {});

// True for the formats a quality applies to.
bool is_lossy_capable(FileFormat format);

}  // namespace cli
