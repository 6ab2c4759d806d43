// The records of one run or registration: the faults the host is told to
// inject, the hooks a caller watches the run through, and what the run and
// the registration report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/elf.h"
#include "host/image.h"
#include "host/process.h"
#include "host/wire2.h"
#include "host/wire3.h"

namespace host {

// Faults the host can be told to inject, for tests.
struct Faults {
  bool refuse_add_alpha = false;  // gimp-layer-add-alpha answers a calling error, layer unchanged
  bool no_operations = false;     // gimp-drawable-filter-new finds no GEGL operation, as where none is installed
};

struct ProcedureCall {
  std::string name;
  std::vector<wire2::Param> args;
  std::vector<wire2::Param> answer;  // begins with the STATUS
  wire2::Status status() const;
};

// A call from a GIMP 3 plug-in.
struct ProcedureCall3 {
  std::string name;
  std::vector<wire3::Value> args;
  std::vector<wire3::Value> answer;  // begins with the GimpPDBStatusType
  wire3::Status status() const;
};

struct ProgressEvent {
  enum class Kind { Init, Update };
  Kind kind = Kind::Init;
  std::string label;    // Init
  double fraction = 0;  // Update
};

struct DrawableUpdate {
  int32_t drawable_id = 0;
  Rect area;
};

struct TileTransfer {
  int32_t drawable_id = 0;
  uint32_t tile_num = 0;
  bool shadow = false;
  bool operator==(const TileTransfer& o) const {
    return drawable_id == o.drawable_id && tile_num == o.tile_num && shadow == o.shadow;
  }
};

// A bound of the host (host/limits.h) that a plug-in went past; it ends the run.
class LimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entries a run report counted but could not keep (limits::kMaxKept*).
struct Omitted {
  size_t calls = 0;
  size_t progress = 0;
  size_t messages = 0;
  size_t updates = 0;
  size_t tiles_read = 0, shadow_tiles_read = 0;
  size_t tiles_written = 0, shadow_tiles_written = 0;
  bool operator==(const Omitted& o) const;
};

// Which of the Settings' time limits ended a run or a query, if one did.
enum class LimitReached { None, Wait, Run };

struct RunReport {
  Protocol protocol = Protocol::Gimp2;
  std::string procedure;
  // Empty when the plug-in returned its values and exited cleanly; otherwise
  // why the run failed (start failure, crash, early exit, protocol failure,
  // time limit, a limit exceeded, interrupted). A failed run leaves every
  // image as it was before the run. Strings the plug-in sent are quoted and
  // escaped in it, so that it is always one printable line.
  std::string failure;
  bool interrupted = false;  // stopped through Settings::cancel_fd
  LimitReached limit_reached = LimitReached::None;
  // The first entries of each list, in order; `omitted` counts the rest.
  std::vector<ProcedureCall> calls;    // calls into the host (GIMP 2.10)
  std::vector<ProcedureCall3> calls3;  // the same for a GIMP 3 plug-in
  std::vector<ProgressEvent> progress;
  std::vector<std::string> messages;  // texts of gimp-message
  int display_flushes = 0;
  std::vector<DrawableUpdate> updates;
  std::vector<TileTransfer> tiles_read;
  std::vector<TileTransfer> tiles_written;
  Omitted omitted;
  bool used_shared_memory = false;  // the plug-in was offered shared memory for tile pixels, not the pipe
  std::vector<UndoStep> undo_steps;  // steps this run added
  std::optional<std::vector<wire2::Param>> return_values;  // nullopt: the plug-in never returned
  std::optional<std::vector<wire3::Value>> return_values3;  // the same for a GIMP 3 plug-in
  ExitStatus exit;
  std::string stderr_text;

  bool succeeded() const { return failure.empty(); }
  // The status the plug-in returned; nullopt when it returned none.
  std::optional<wire2::Status> status() const;
  // The calls made to one host procedure, in order.
  std::vector<ProcedureCall> calls_to(const std::string& name) const;
  std::vector<ProcedureCall3> calls3_to(const std::string& name) const;
  // How many calls the plug-in made to `name`, in either protocol.
  size_t call_count(const std::string& name) const;
  // The message a failing GIMP 3 plug-in returned with its status; "" when none.
  std::string returned_message() const;
};

// A GIMP 3 procedure as its plug-in registered it: the install record and
// the attributes that followed it as gimp-pdb-* calls.
struct Gimp3Registration {
  wire3::ProcInstall install;
  std::string image_types, menu_label, blurb, help, help_id, authors, copyright, date;
  std::vector<std::string> menu_paths;
  int32_t sensitivity_mask = 0;
};

struct QueryReport {
  Protocol protocol = Protocol::Gimp2;
  std::string failure;  // empty on success
  bool interrupted = false;  // stopped through Settings::cancel_fd
  LimitReached limit_reached = LimitReached::None;
  bool has_init = false;
  std::vector<wire2::ProcInstall> procedures;      // GIMP 2.10
  std::vector<Gimp3Registration> procedures3;      // GIMP 3
  ExitStatus exit;
  std::string stderr_text;
  bool succeeded() const { return failure.empty(); }
};

struct RunObserver {
  std::function<void(const ProgressEvent&)> on_progress;  // called as the plug-in reports progress
  // For a caller that reads a shadow buffer on threads of its own while the
  // run goes on (nivrel-run compresses finished rows early). All three are
  // called on the host's thread.
  // Wraps every copy of a tile into a shadow buffer: `write` does the copy.
  std::function<void(const Drawable&, const Rect& tile, const std::function<void()>& write)> around_shadow_write;
  // Before a shadow buffer is made anew or emptied: its memory goes.
  std::function<void(const Drawable&)> before_shadow_moves;
  // Once the plug-in is done, before a failed run is rolled back and before
  // the shadows are dropped.
  std::function<void(bool succeeded)> on_run_end;
  // For a caller whose drawable's pixels another thread is still filling in
  // (nivrel-run decodes a file while the plug-in starts). Both are called on
  // the host's thread and may wait, or throw to end the run; the time they
  // report waiting is not counted against the run limit.
  // Before a tile of a drawable or of its shadow (which is kept against the
  // pixels under it) is read or written: rows [0, rows) of the drawable's
  // pixels must be final on return.
  std::function<std::chrono::nanoseconds(const Drawable&, int rows)> before_rows;
  // Around every call into the host: `answer` serves the call.
  std::function<std::chrono::nanoseconds(const std::string& procedure, const std::function<void()>& answer)>
      around_call;
  // How many of the drawable's rows, from the top, hold their pixels yet;
  // the other thread writes the rest in the drawable's format of the time,
  // so adding the alpha channel converts only these. Called inside `answer`.
  std::function<int(const Drawable&)> rows_in;
};

}  // namespace host
