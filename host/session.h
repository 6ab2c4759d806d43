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
#include "host/run_records.h"
#include "host/wire2.h"
#include "host/wire3.h"

namespace host {

class SharedMemorySegment;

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
  // Threads the host may use for work on a whole layer, its own among them:
  // a merge of a large shadow is cut into bands of rows.
  int threads = 1;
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
