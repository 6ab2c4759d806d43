/*
 * Runs the plug-in on one picture inside a host made for that run alone. The picture becomes a
 * layer of a new image, the procedure is called with that image and layer, and the layer's pixels
 * replace the picture's only after each check has passed. Failures come back as text in the
 * outcome, along with the report once the run has taken place.
 */
#include "host/cli/filter_run.h"

namespace cli {
namespace {

constexpr const char* kProcedure = "plug_in_nivrel";

const char* name_of(host::wire2::Status status) {
  switch (status) {
    case host::wire2::Status::ExecutionError: return "EXECUTION_ERROR";
    case host::wire2::Status::CallingError: return "CALLING_ERROR";
    case host::wire2::Status::PassThrough: return "PASS_THROUGH";
    case host::wire2::Status::Success: return "SUCCESS";
    case host::wire2::Status::Cancel: return "CANCEL";
  }
  // A status read from a plug-in can hold a number that no enumerator has.
  return "an unknown status";
}

std::string describe(const host::Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
         std::to_string(r.height);
}

}  // namespace

FilterOutcome run_filter(Picture& picture, const FilterSettings& settings,
                         const std::function<void(const host::ProgressEvent&)>& on_progress) {
  FilterOutcome outcome;
  if (picture.format != SampleFormat::U8 || (picture.bands != 3 && picture.bands != 4)) {
    outcome.error = "the plug-in build works on 8-bit RGB pictures only";
    return outcome;
  }
  if (settings.selection) {
    const host::Rect& s = *settings.selection;
    // Only a corner at or past the right or bottom edge is refused: in a picture 100 wide, x = 100
    // is outside, while x = 99 still leaves a column.
    if (s.x >= picture.width || s.y >= picture.height) {
      outcome.error = "--select " + describe(s) + " lies outside the " + std::to_string(picture.width) + "x" +
                      std::to_string(picture.height) + " image";
      return outcome;
    }
  }

  host::Host host(settings.host);
  const host::PixelFormat format = picture.bands == 4 ? host::PixelFormat::Rgba : host::PixelFormat::Rgb;
  const int32_t image_id = host.images().create_image(picture.width, picture.height);
  // The host works on its own copy, so a failed run leaves the picture as it was.
  const int32_t layer_id =
      host.images().add_drawable(image_id, format, picture.width, picture.height, 0, 0, picture.pixels);
  // Zero stands for no layer; going on would hand the plug-in an id that names nothing.
  if (layer_id == 0) {
    outcome.error = "cannot make a layer of the picture";
    return outcome;
  }
  if (settings.selection) host.images().set_selection(image_id, settings.selection);

  // Bytes become fractions: 255 gives 1.0 and 51 gives 0.2. The color is always opaque.
  const host::wire2::Color color{settings.color[0] / 255.0, settings.color[1] / 255.0,
                                 settings.color[2] / 255.0, 1.0};
  // The procedure takes its arguments by position, so the order is part of the call.
  const std::vector<host::wire2::Param> args{
      host::wire2::Param::int32(settings.run_mode),
      host::wire2::Param::id(host::wire2::ParamType::Image, image_id),
      host::wire2::Param::id(host::wire2::ParamType::Drawable, layer_id),
      host::wire2::Param::color(color),
  };
  host::RunObserver observer;
  observer.on_progress = on_progress;
  outcome.report = host.run(settings.plugin, kProcedure, args, observer);
  const host::RunReport& report = *outcome.report;
  outcome.messages = report.messages;
  // Three things can go wrong in turn: the run itself, a run without a status, and a status other
  // than Success.
  if (!report.succeeded()) {
    outcome.error = "the plug-in run failed: " + report.failure;
    return outcome;
  }
  std::optional<host::wire2::Status> status = report.status();
  if (!status) {
    outcome.error = std::string(kProcedure) + " returned no status";
    return outcome;
  }
  if (*status != host::wire2::Status::Success) {
    outcome.error = std::string(kProcedure) + " returned " + name_of(*status);
    return outcome;
  }
  // Looked up again by id, since the plug-in may have deleted, resized or converted the layer.
  host::Drawable* layer = host.images().drawable(layer_id);
  if (!layer || layer->width != picture.width || layer->height != picture.height ||
      !host::is_rgb(layer->format)) {
    outcome.error = "the layer is gone after the run";
    return outcome;
  }
  // The plug-in may have added or removed alpha, so the band count must follow the layer for the
  // pixels to be read rightly.
  picture.bands = host::has_alpha(layer->format) ? 4 : 3;
  picture.pixels = std::move(layer->pixels);
  return outcome;
}

}  // namespace cli
