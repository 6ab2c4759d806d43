// One headless host session: it owns the images and the per-procedure data
// store, and runs plug-ins against them over libgimp's pipe protocol.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/elf.h"
#include "host/image.h"
#include "host/limits.h"
#include "host/process.h"
#include "host/wire2.h"
#include "host/wire3.h"

namespace host {

class SharedMemorySegment;

// Faults the host can be told to inject, for tests.
struct Faults {
  bool refuse_add_alpha = false;  // gimp-layer-add-alpha answers a calling error, layer unchanged
  bool no_operations = false;     // gimp-drawable-filter-new finds no GEGL operation, as where none is installed
};

struct Settings {
  int tile_width = 64;
  int tile_height = 64;
  // The longest the host waits for any one message or answer of the plug-in,
  // and the longest a whole run or registration may take.
  std::chrono::milliseconds time_limit = limits::kDefaultWaitLimit;
  std::chrono::milliseconds run_limit = limits::kDefaultRunLimit;
  // Cancels a run or registration from outside, say from a signal handler:
  // the read end of a self-pipe (-1: none). Every wait of the host polls it;
  // once it is readable or hung up, the plug-in and its process group are
  // killed, the run is rolled back, its temporary folders are removed, and
  // the report says it was interrupted. The host never reads from it, so one
  // byte written to the pipe cancels every run from then on.
  int cancel_fd = -1;
  // How much one run or registration may send and store (host/limits.h).
  RunLimits limits;
  // Pass tile pixels through a shared-memory segment rather than the pipe;
  // a system that refuses the segment gets the pipe.
  bool shared_memory = true;
  // false: a failed run leaves the drawables' pixels and formats as the run
  // left them (the rest is still put back), for a caller that drops the image
  // after a failure. A run then holds no second copy of a layer: adding alpha
  // and merging the shadow work in the layer's own buffer.
  bool keep_pixels_for_roll_back = true;
  std::vector<std::pair<std::string, std::string>> environment;  // added to the plug-in's environment
  std::string swap_folder;  // the folder the plug-in is told to swap into; "": one of the run's own
  // Where a caller that runs plug-ins one after another keeps the shared-
  // memory segment from one run to the next, as GIMP keeps one for all its
  // plug-ins; a failed run drops it. nullptr: each run makes its own.
  std::optional<SharedMemorySegment>* kept_segment = nullptr;
  // Starts the plug-in of a run or registration; unset: PluginProcess::start.
  // A caller that starts plug-ins ahead of need hands over one started with
  // exactly these options, never one already spoken to.
  std::function<PluginProcess(const LaunchOptions&)> start_plugin;
  Faults faults;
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

// One Nivrel run, whichever protocol the plug-in speaks.
struct NivrelRequest {
  int32_t run_mode = 1;  // 0 interactive, 1 non-interactive, 2 with last values
  int32_t image_id = 0;
  std::vector<int32_t> drawable_ids;  // a GIMP 2.10 plug-in takes exactly one
  // nullopt leaves it to the plug-in: GIMP 3 gets no colour argument and
  // fills in its own default; GIMP 2.10 gets white, its settings' default.
  std::optional<std::array<uint8_t, 3>> color;
};

// The procedure name and arguments of a Nivrel run for one protocol.
struct NivrelCall {
  std::string procedure;            // "plug_in_nivrel" or "plug-in-nivrel"
  std::vector<wire2::Param> args2;  // GIMP 2.10: run mode, image, drawable, colour
  std::vector<wire3::Value> args3;  // GIMP 3: run mode, image, drawables, colour
  std::string refusal;              // why the request cannot be put to this protocol; "" when it can
};
NivrelCall nivrel_call(Protocol protocol, const NivrelRequest& request);

struct Gimp3State;  // the private GIMP 3 folder of a session

class Host {
 public:
  explicit Host(Settings settings = {});

  Settings& settings() { return settings_; }
  ImageModel& images() { return images_; }
  const ImageModel& images() const { return images_; }
  // The per-procedure data store; it lives as long as this Host.
  std::map<std::string, std::vector<uint8_t>>& data_store() { return data_store_; }

  // Asks a GIMP 2.10 plug-in to register (-query).
  QueryReport query(const std::string& plugin_path);
  // The same for a GIMP 3 plug-in; one built in a build root starts through that root's loader.
  QueryReport query3(const std::string& plugin_path);

  // Runs one procedure of a GIMP 2.10 plug-in (-run) with these arguments.
  // A drawable of more than 8 bits, or linear, is refused before the plug-in starts.
  RunReport run(const std::string& plugin_path, const std::string& procedure,
                const std::vector<wire2::Param>& args, const RunObserver& observer = {});
  // Runs one procedure of a GIMP 3 plug-in. Its interactive and last-values
  // runs keep their settings in a private GIMP folder that lives as long as this Host.
  RunReport run3(const std::string& plugin_path, const std::string& procedure,
                 const std::vector<wire3::Value>& args, const RunObserver& observer = {});

  // The entry for a caller that knows nothing of protocols: reads which one
  // the plug-in speaks from its executable and runs Nivrel through it.
  RunReport run_nivrel(const std::string& plugin_path, const NivrelRequest& request,
                       const RunObserver& observer = {});
  QueryReport query_any(const std::string& plugin_path);

  // The private folder GIMP 3 plug-ins of this session see as their GIMP
  // folder (GIMP3_DIRECTORY), made on first use; "" until then.
  std::string gimp3_directory() const;

 private:
  Settings settings_;
  ImageModel images_;
  std::map<std::string, std::vector<uint8_t>> data_store_;
  std::shared_ptr<Gimp3State> gimp3_;
};

}  // namespace host
