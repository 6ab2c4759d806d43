// A host with one image and one drawable in it, ready for the nivrel
// plug-in to run on, and what the tests need to judge the result.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/image.h"
#include "host/session.h"
#include "host/wire2.h"

namespace behaviour {

inline const std::string kPlugin = NIVREL_PLUGIN;
inline const std::string kProcedure = "plug_in_nivrel";

constexpr int32_t kInteractive = 0;
constexpr int32_t kNonInteractive = 1;
constexpr int32_t kWithLastValues = 2;

inline const host::wire2::Color kWhite{1.0, 1.0, 1.0, 1.0};

// Small tiles, so that even a small drawable is walked in many chunks.
host::Settings small_tiles(int tile_width = 4, int tile_height = 4);

// The alpha the pass must give a pixel: floor((largest + smallest) / 2).
uint8_t lightness(uint8_t r, uint8_t g, uint8_t b);

// Deterministic pixels that look random, alpha too.
std::vector<uint8_t> sample_pixels(host::PixelFormat format, int width, int height);

// RGB pixels as RGBA with every alpha 255, as adding an alpha channel leaves them.
std::vector<uint8_t> opaque(const std::vector<uint8_t>& rgb);

// RGBA pixels after the pass: inside `bounds` (drawable coordinates) every
// alpha is the pixel's lightness; everything else as it was.
std::vector<uint8_t> expected_after_pass(std::vector<uint8_t> rgba, int width, const host::Rect& bounds);

struct Layout {
  host::PixelFormat format = host::PixelFormat::Rgb;
  int width = 10, height = 7;
  int offset_x = 0, offset_y = 0;
  bool is_layer = true;
  int image_width = 16, image_height = 12;
  std::optional<host::Rect> selection;  // image coordinates
  std::vector<uint8_t> pixels;          // empty: sample_pixels
};

class Scene {
 public:
  explicit Scene(const Layout& layout = {}, host::Settings settings = small_tiles());

  host::Host& host() { return host_; }
  int32_t image_id() const { return image_id_; }
  int32_t drawable_id() const { return drawable_id_; }
  const host::Drawable& drawable() const;
  const host::Image& image() const;
  const std::vector<uint8_t>& original_pixels() const { return original_pixels_; }
  const std::vector<uint8_t>* stored_settings();  // nullptr: nothing stored

  // The four arguments the procedure declares.
  std::vector<host::wire2::Param> arguments(int32_t run_mode, host::wire2::Color colour = kWhite) const;

  host::RunReport run(const std::vector<host::wire2::Param>& args, const host::RunObserver& observer = {});
  host::RunReport run(int32_t run_mode, host::wire2::Color colour = kWhite) {
    return run(arguments(run_mode, colour));
  }

 private:
  host::Host host_;
  int32_t image_id_ = 0;
  int32_t drawable_id_ = 0;
  std::vector<uint8_t> original_pixels_;
};

// The names of the host procedures a run called, in order.
std::vector<std::string> call_names(const host::RunReport& report);

// The progress a run showed, one line an event: "init <label>" or
// "update <fraction to 6 places>".
std::vector<std::string> progress_lines(const host::RunReport& report);

// Whether the run called any host procedure whose name starts with `prefix`.
bool called_any(const host::RunReport& report, const std::string& prefix);

}  // namespace behaviour

// Readable failure output for the host's records.
namespace host {
void PrintTo(const UndoStep& step, std::ostream* out);
void PrintTo(const Rect& rect, std::ostream* out);
namespace wire2 {
void PrintTo(const ParamDef& def, std::ostream* out);
}  // namespace wire2
}  // namespace host
