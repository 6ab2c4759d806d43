// The interface between nivrel-run and its libvips module (nivrel-vips.so).
// libvips and the hundred libraries it pulls in cost a run tens of
// milliseconds at start-up, so nivrel-run loads them only for a file that
// needs them; PNG in and out never do. Both sides are built together, from
// this header; nothing thrown crosses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/formats.h"
#include "files/input.h"
#include "files/picture_io.h"

namespace cli {

constexpr int kVipsModuleAbi = 4;
constexpr const char* kVipsModuleEntry = "nivrel_vips_module";

struct VipsModule {
  int abi;
  bool (*start)(const char* argv0, std::string& error) noexcept;
  void (*set_threads)(int threads) noexcept;
  ReadOutcome (*read)(const InputData& input, const ReadOptions& options, const ProgressFunction& progress) noexcept;
  EncodeOutcome (*encode)(const Picture& picture, FileFormat format, const EncodeSettings& settings,
                          const ProgressFunction& progress) noexcept;
};

extern "C" {
using VipsModuleEntry = const VipsModule* (*)();
}

// Where nivrel-run looks for the module: beside its plug-ins in its own
// prefix, then, when it runs from its build folder, the one built with it.
std::vector<std::string> vips_module_candidates();

}  // namespace cli
