// One headless host session: it owns the images and the per-procedure data
// store, and runs plug-ins against them over libgimp's pipe protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/image.h"
#include "host/process.h"
#include "host/wire2.h"

namespace host {

// Faults the host can be told to inject, for tests.
struct Faults {
  bool refuse_add_alpha = false;  // gimp-layer-add-alpha answers a calling error, layer unchanged
};

struct Settings {
  int tile_width = 64;
  int tile_height = 64;
  std::chrono::milliseconds time_limit{60'000};  // longest the host waits for the plug-in at any point
  // Pass tile pixels through a shared-memory segment rather than the pipe;
  // a system that refuses the segment gets the pipe.
  bool shared_memory = true;
  std::vector<std::pair<std::string, std::string>> environment;  // added to the plug-in's environment
  Faults faults;
};

struct ProcedureCall {
  std::string name;
  std::vector<wire2::Param> args;
  std::vector<wire2::Param> answer;  // begins with the STATUS
  wire2::Status status() const;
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

struct RunReport {
  std::string procedure;
  // Empty when the plug-in returned its values and exited cleanly; otherwise
  // why the run failed (start failure, crash, early exit, protocol failure,
  // time limit). A failed run leaves every image as it was before the run.
  std::string failure;
  std::vector<ProcedureCall> calls;  // calls into the host, in order
  std::vector<ProgressEvent> progress;
  std::vector<std::string> messages;  // texts of gimp-message
  int display_flushes = 0;
  std::vector<DrawableUpdate> updates;
  std::vector<TileTransfer> tiles_read;
  std::vector<TileTransfer> tiles_written;
  bool used_shared_memory = false;  // the plug-in was offered shared memory for tile pixels, not the pipe
  std::vector<UndoStep> undo_steps;  // steps this run added
  std::optional<std::vector<wire2::Param>> return_values;  // nullopt: the plug-in never returned
  ExitStatus exit;
  std::string stderr_text;

  bool succeeded() const { return failure.empty(); }
  // The status the plug-in returned; nullopt when it returned none.
  std::optional<wire2::Status> status() const;
  // The calls made to one host procedure, in order.
  std::vector<ProcedureCall> calls_to(const std::string& name) const;
};

struct QueryReport {
  std::string failure;  // empty on success
  bool has_init = false;
  std::vector<wire2::ProcInstall> procedures;
  ExitStatus exit;
  std::string stderr_text;
  bool succeeded() const { return failure.empty(); }
};

struct RunObserver {
  std::function<void(const ProgressEvent&)> on_progress;  // called as the plug-in reports progress
};

class Host {
 public:
  explicit Host(Settings settings = {});

  Settings& settings() { return settings_; }
  ImageModel& images() { return images_; }
  const ImageModel& images() const { return images_; }
  // The per-procedure data store; it lives as long as this Host.
  std::map<std::string, std::vector<uint8_t>>& data_store() { return data_store_; }

  // Asks the plug-in to register (-query).
  QueryReport query(const std::string& plugin_path);

  // Runs one procedure of the plug-in (-run) with these arguments.
  RunReport run(const std::string& plugin_path, const std::string& procedure,
                const std::vector<wire2::Param>& args, const RunObserver& observer = {});

 private:
  Settings settings_;
  ImageModel images_;
  std::map<std::string, std::vector<uint8_t>> data_store_;
};

}  // namespace host
