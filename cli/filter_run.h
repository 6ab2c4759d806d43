// One run of the plug-in on a picture, through a headless host session.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/picture.h"
#include "host/elf.h"
#include "host/session.h"

namespace cli {

class PngAhead;
class RowFeed;

struct FilterSettings {
  std::string plugin;                   // the plug-in executable
  host::Protocol protocol = host::Protocol::Gimp2;  // the libgimp it speaks
  host::Settings host;                  // tiles, time limit, cancel descriptor
  std::optional<host::Rect> selection;  // nullopt: nothing selected, the whole layer is worked on
  int32_t run_mode = 0;
  std::array<uint8_t, 3> color{255, 255, 255};
};

// The protocol of a plug-in executable: what its ELF file links, or, for a
// file that is no ELF executable (a script), `otherwise`.
host::Protocol protocol_of(const std::string& plugin, host::Protocol otherwise);

// What to add to a failure that a time limit ended: the option that
// lengthens it, in parentheses after a space; "" for none.
std::string limit_hint(host::LimitReached limit);

struct FilterOutcome {
  std::string error;                  // one line; empty on success
  std::vector<std::string> messages;  // what the plug-in said through gimp-message
  std::optional<host::RunReport> report;  // set once the plug-in was run
  bool ok() const { return error.empty(); }
};

// Runs the filter on an RGB or RGBA picture (8-bit, or with a GIMP 3 build
// 16-bit or linear float) and, on success, puts the layer as the run left it
// back into `picture` (then RGBA, in the same sample format); on failure the
// picture's pixels are gone. settings.host.cancel_fd stops the plug-in at once.
// With `png_ahead`, the PNG's blocks are encoded as the plug-in finishes rows.
// With `rows`, the picture's rows are still being decoded into its canvas;
// the run fails when they cannot be (then read the file again).
FilterOutcome run_filter(Picture& picture, const FilterSettings& settings,
                         const std::function<void(const host::ProgressEvent&)>& on_progress = {},
                         PngAhead* png_ahead = nullptr, RowFeed* rows = nullptr);

}  // namespace cli
