// The procedures the host answers when a plug-in calls into it, and the
// journal that lets a failed run put every change back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/image.h"
#include "host/limits.h"
#include "host/run_records.h"
#include "host/wire2.h"

namespace host {

using DataStore = std::map<std::string, std::vector<uint8_t>>;

// Keeps the state each drawable, undo history and data record had before a
// run first changed it, so that a failed run can be undone exactly. Every
// save also keeps the length of the drawable's image's undo history. A
// drawable's format may change only through replace_pixels or after
// save_drawable: saved areas are put back in the format they were taken in.
class RunJournal {
 public:
  // `keeps_pixels` false: pixels and formats are not kept, only the rest.
  RunJournal(ImageModel& images, DataStore& data_store, bool keeps_pixels = true)
      : images_(images), data_store_(data_store), keeps_pixels_(keeps_pixels) {}
  bool keeps_pixels() const { return keeps_pixels_; }

  // Call before changing a drawable's pixels or format, or its image's undo history.
  void save_drawable(int32_t drawable_id);
  // Gives the drawable new pixels, in `format`, keeping the old ones without
  // copying them.
  void replace_pixels(Drawable& d, PixelFormat format, PixelBytes pixels);
  // Copies `area` (drawable coordinates) of the shadow `source`, made for
  // the drawable's shape, over the drawable's pixels, keeping only what the
  // copy overwrites; on up to `threads` threads.
  void overwrite_area(Drawable& d, const Rect& area, const Shadow& source, int threads = 1);
  // Call before changing the filters of a drawable (made, stacked or merged).
  void save_filters(int32_t drawable_id);
  // Call before setting a data record.
  void save_data(const std::string& key);
  // Call before attaching or removing an image's parasite.
  void save_parasite(int32_t image_id, const std::string& name);
  // Puts back everything saved so far and forgets it (shadow buffers are not
  // journalled); the saved pixels move back into the images.
  void roll_back();
  // The bytes of pixels saved so far: never more than the drawables changed
  // hold, however often a run merges parts of them.
  size_t saved_pixel_bytes() const;

 private:
  struct SavedArea {
    int32_t drawable_id;
    Rect area;
    std::vector<uint8_t> pixels;  // the area's rows, no padding
  };
  void save_undo_length(int32_t drawable_id);
  void keep_drawable(const Drawable& d, PixelBytes pixels);

  ImageModel& images_;
  DataStore& data_store_;
  bool keeps_pixels_;
  std::map<int32_t, Drawable> drawables_;    // by drawable id, without shadow
  // Areas saved while their drawable is not saved whole, oldest first. Put
  // back newest first, each pixel ends as the oldest save holding it had it,
  // which is from before any change to it; saving the drawable whole folds
  // them into its copy.
  std::vector<SavedArea> areas_;
  std::map<int32_t, size_t> area_bytes_;  // bytes of areas_, by drawable id
  std::map<int32_t, size_t> undo_lengths_;   // by image id
  std::map<int32_t, std::vector<DrawableFilter>> filters_;  // by drawable id
  std::map<std::string, std::optional<std::vector<uint8_t>>> data_;  // nullopt: was absent
  std::map<std::pair<int32_t, std::string>, std::optional<ImageParasite>> parasites_;  // nullopt: was absent
};

// The bounds of one run, and what it has used of them so far.
struct RunTally {
  RunLimits limits;
  size_t calls = 0;       // every call into the host, kept in the report or not
  size_t kept_bytes = 0;  // strings and arrays the report keeps
  // True, counting them, when one more entry of a list holding `entries`
  // and `bytes` more may be kept.
  bool keep(size_t entries, size_t bytes);
};

// What a host procedure may see and change during one run.
struct HostCallContext {
  ImageModel& images;
  DataStore& data_store;
  RunJournal& journal;
  const Faults& faults;
  std::string running_procedure;  // labels the undo step of a merge
  RunReport& report;
  const RunObserver& observer;
  RunTally tally = {};
  // Open undo groups, by image: how deep, and where the outermost began in
  // the image's history and in the report's steps.
  struct UndoGroup {
    int depth = 0;
    size_t image_start = 0, report_start = 0;
  };
  std::map<int32_t, UndoGroup> undo_groups = {};
  // A GIMP 2.10 plug-in sees every drawable at 8 bits a component until it
  // asks for their own precision (gimp-plugin-enable-precision).
  bool eight_bit_view = false;
  int threads = 1;  // for work on a whole layer (Settings::threads)
};

// The drawable's shadow; one made for another shape is emptied first, and
// the observer hears of it before its memory goes.
Shadow& shadow_of(const RunObserver& observer, Drawable& d);
// Call before the drawable's pixels change while the plug-in runs: a tiled
// shadow, which holds only what differs from them, becomes a plain one
// (the observer hears of it first).
void detach_shadow(const RunObserver& observer, Drawable& d);

// Appends `entry` to one of a report's lists while it holds fewer than
// `cap`; otherwise only counts it in `omitted`. Returns whether it was kept.
template <class T>
bool keep_or_count(std::vector<T>& list, T entry, size_t& omitted, size_t cap) {
  if (list.size() >= cap) {
    ++omitted;
    return false;
  }
  list.push_back(std::move(entry));
  return true;
}

// What both protocols' host procedures do to the images. Each returns false
// where the real host answers a calling error, changing nothing.
struct MaskBox {
  bool non_empty = false;              // a selection exists
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // drawable coordinates, lower-right exclusive
  bool empty() const { return x1 >= x2 || y1 >= y2; }
};
// The selection's bounding box in the drawable's coordinates, clamped to it;
// the whole drawable when nothing is selected.
MaskBox mask_box(const Image& image, const Drawable& d);
// The image's precision as GimpPrecision numbers it (150: 8-bit with the
// sRGB curve), that of its layers.
int32_t gimp_precision(const Image& image);
// A layer without alpha gains an opaque one, as an undo step of its own.
bool add_alpha_channel(HostCallContext& context, int32_t drawable_id);
// The shadow replaces the drawable inside the mask box; with `undo`, one undo step.
bool merge_shadow(HostCallContext& context, int32_t drawable_id, bool undo);
// Progress, messages and drawable updates reach the report while it has room
// for them, and are only counted once it has not.
void report_progress(HostCallContext& context, ProgressEvent event);
void report_message(HostCallContext& context, std::string text);
void report_update(HostCallContext& context, int32_t drawable_id, const Rect& area);

using HostHandler = std::vector<wire2::Param> (*)(HostCallContext& context, const std::vector<wire2::Param>& args);

constexpr size_t kMaxHostArgs = 5;

struct HostProcedure {
  const char* name;
  size_t arity;
  wire2::ParamType arg_types[kMaxHostArgs];
  HostHandler handler;  // called only with arguments of exactly these types
};

// The table entry for a procedure; nullptr for one the host doesn't know.
const HostProcedure* find_host_procedure(std::string_view name);

// Answers one call from the plug-in and records it (with its answer) in the
// context's report, or counts it there once the report is full. The answer
// begins with a STATUS; an unknown procedure, an unknown identifier or
// arguments of the wrong count or types get a calling error and nothing else.
// Throws LimitExceeded for one call more than the context's max_calls, and
// for data past its max_data_records or max_data_bytes.
std::vector<wire2::Param> call_host_procedure(HostCallContext& context, const std::string& name,
                                             const std::vector<wire2::Param>& args);

}  // namespace host
