/*
 * Sets up a host with one image and one drawable, runs the plug-in on it and works out what the
 * result should be. The Scene constructor fills the host and keeps the starting pixels; the run()
 * overloads end in the host's GIMP 2 or GIMP 3 call and hand back its report. Tests then put the
 * starting pixels through opaque() and expected_after_pass() and compare them with the drawable,
 * which is looked up afresh at each call. The remaining functions boil a report down to strings
 * and counts or print host records in failures.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>

#include <unistd.h>
#include <cstdio>
#include <stdexcept>

namespace behaviour {

using host::PixelFormat;
using host::wire2::Param;
using host::wire2::ParamType;

const std::string& plugin_of(Build build) { return build == Build::Gimp3 ? kPlugin3 : kPlugin; }
const std::string& procedure_of(Build build) { return build == Build::Gimp3 ? kProcedure3 : kProcedure; }
std::string name_of(Build build) { return build == Build::Gimp3 ? "Gimp3" : "Gimp2"; }
// Only the GIMP 3 plug-in is looked for on disk. GIMP 2 always counts as built, so its tests are
// never skipped.
bool built(Build build) { return build == Build::Gimp2 || access(kPlugin3.c_str(), X_OK) == 0; }

host::Settings small_tiles(int tile_width, int tile_height) {
  host::Settings settings;
  settings.tile_width = tile_width;
  settings.tile_height = tile_height;
  settings.time_limit = std::chrono::seconds(20);  // a hung plug-in fails its test, not the whole suite's time
  return settings;
}

uint8_t lightness(uint8_t r, uint8_t g, uint8_t b) {
  const int hi = std::max({r, g, b});
  const int lo = std::min({r, g, b});
  // The sum is taken as int, where 255 + 255 still fits, and the division drops the half: (200,
  // 255, 100) gives 355 / 2 = 177.
  return static_cast<uint8_t>((hi + lo) / 2);
}

std::vector<uint8_t> sample_pixels(PixelFormat format, int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * host::bytes_per_pixel(format));
  // A hash of the byte's index: no pattern that lines up with pixels, chunks or parity.
  for (size_t i = 0; i < pixels.size(); ++i) {
    uint32_t h = static_cast<uint32_t>(i) * 0x9E3779B1u + 0x7F4A7C15u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    // Each byte depends on its index alone, so equal formats and sizes give equal pixels in every
    // run. The unsigned arithmetic wraps by definition, and bits 8 to 15 of the result are kept.
    pixels[i] = static_cast<uint8_t>(h >> 8);
  }
  return pixels;
}

std::vector<uint8_t> opaque(const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> rgba;
  rgba.reserve(rgb.size() / 3 * 4);
  // The i + 2 test leaves out an incomplete pixel at the end: 7 bytes give two pixels and the
  // seventh is ignored.
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  return rgba;
}

std::vector<uint8_t> expected_after_pass(std::vector<uint8_t> rgba, int width, const host::Rect& bounds) {
  for (int y = bounds.y; y < bounds.y + bounds.height; ++y)
    for (int x = bounds.x; x < bounds.x + bounds.width; ++x) {
      // `width` is the full row length of the drawable, not that of the bounds: at width 10, the
      // pixel x = 2, y = 1 starts at byte (10 + 2) * 4 = 48. Nothing is clipped, so the bounds
      // must lie inside the drawable.
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[3] = lightness(p[0], p[1], p[2]);
    }
  return rgba;
}

Scene::Scene(const Layout& layout, host::Settings settings, Build build) : host_(std::move(settings)), build_(build) {
  host::ImageModel& images = host_.images();
  image_id_ = images.create_image(layout.image_width, layout.image_height);
  const int component = host::component_bytes(layout.encoding.precision);
  // sample_pixels() counts one byte a component, so wider components are allowed for by stretching
  // the width. An RGB drawable of 10 by 7 with 2-byte components gets 20 * 7 * 3 = 420 bytes.
  original_pixels_ = layout.pixels.empty() ? sample_pixels(layout.format, layout.width * component, layout.height)
                                           : layout.pixels;
  drawable_id_ = images.add_drawable(image_id_, layout.format, layout.width, layout.height, layout.offset_x,
                                     layout.offset_y, original_pixels_, layout.is_layer, layout.encoding);
  // An id of 0 means that the host did not take the drawable. Stopping here keeps drawable() from
  // dereferencing a lookup that finds nothing.
  if (drawable_id_ == 0) throw std::invalid_argument("the scene's drawable could not be added");
  images.set_selection(image_id_, layout.selection);
}

const host::Drawable& Scene::drawable() const { return *host_.images().drawable(drawable_id_); }

const host::Image& Scene::image() const { return *host_.images().image(image_id_); }

// Looks under the GIMP 2 name for either build, which is also the key the tests seed.
const std::vector<uint8_t>* Scene::stored_settings() {
  auto& store = host_.data_store();
  auto it = store.find(kProcedure);
  return it == store.end() ? nullptr : &it->second;
}

std::vector<Param> Scene::arguments(int32_t run_mode, host::wire2::Color colour) const {
  return {Param::int32(run_mode), Param::id(ParamType::Image, image_id_),
          Param::id(ParamType::Drawable, drawable_id_), Param::color(colour)};
}

std::vector<host::wire3::Value> Scene::arguments3(int32_t run_mode, std::vector<int32_t> drawables,
                                                  std::optional<std::array<uint8_t, 3>> colour) const {
  return host::nivrel_call(host::Protocol::Gimp3, {run_mode, image_id_, std::move(drawables), colour}).args3;
}

// The type of the arguments picks the plug-in here, not build_: this overload runs the GIMP 2 one
// and the next the GIMP 3 one, whatever build the scene was made for.
host::RunReport Scene::run(const std::vector<Param>& args, const host::RunObserver& observer) {
  return host_.run(kPlugin, kProcedure, args, observer);
}

host::RunReport Scene::run(const std::vector<host::wire3::Value>& args, const host::RunObserver& observer) {
  return host_.run3(kPlugin3, kProcedure3, args, observer);
}

host::RunReport Scene::run(int32_t run_mode, host::wire2::Color colour, const host::RunObserver& observer) {
  if (build_ == Build::Gimp2) return run(arguments(run_mode, colour), observer);
  // Clamps, scales and rounds to the nearest byte: 10 / 255.0 comes back as 10, 0.5 becomes 128
  // and anything above 1 becomes 255. The colour's alpha is not passed on to GIMP 3.
  auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return run(arguments3(run_mode, {drawable_id_}, std::array<uint8_t, 3>{byte(colour.red), byte(colour.green),
                                                                            byte(colour.blue)}),
             observer);
}

std::vector<std::string> call_names(const host::RunReport& report) {
  std::vector<std::string> names;
  for (const host::ProcedureCall& call : report.calls) names.push_back(call.name);
  for (const host::ProcedureCall3& call : report.calls3) names.push_back(call.name);
  return names;
}

std::optional<size_t> returned_count(const host::RunReport& report) {
  if (report.return_values3) return report.return_values3->size();
  if (report.return_values) return report.return_values->size();
  return std::nullopt;
}

std::vector<std::string> progress_lines(const host::RunReport& report) {
  std::vector<std::string> lines;
  for (const host::ProgressEvent& event : report.progress) {
    if (event.kind == host::ProgressEvent::Kind::Init) {
      lines.push_back("init " + event.label);
    } else {
      char fraction[32];
      // A fixed six places lets tests compare progress as text: 16 of 70 pixels reads "update
      // 0.228571".
      std::snprintf(fraction, sizeof fraction, "%.6f", event.fraction);
      lines.push_back(std::string("update ") + fraction);
    }
  }
  return lines;
}

bool called_any(const host::RunReport& report, const std::string& prefix) {
  const std::vector<std::string> names = call_names(report);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test: "gimp-layer-" matches "gimp-layer-add-alpha" but not a name that has it further in.
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
}

}  // namespace behaviour

namespace host {
// Declared in the record's own namespace, because GoogleTest finds PrintTo through the type of its
// argument.
void PrintTo(const UndoStep& step, std::ostream* out) {
  *out << "{\"" << step.label << "\", drawable " << step.drawable_id << "}";
}
void PrintTo(const Rect& rect, std::ostream* out) {
  *out << "{" << rect.x << ", " << rect.y << ", " << rect.width << "x" << rect.height << "}";
}
namespace wire2 {
void PrintTo(const ParamDef& def, std::ostream* out) {
  *out << "{" << name_of(def.type) << ", \"" << def.name << "\", \"" << def.description << "\"}";
}
}  // namespace wire2
}  // namespace host
