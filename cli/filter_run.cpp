#include "cli/filter_run.h"

#include <malloc.h>

#include <memory>

#include "cli/png_ahead.h"
#include "host/row_feed.h"
#include "files/printable.h"

namespace cli {
namespace {

const char* name_of(host::wire2::Status status) {
  switch (status) {
    case host::wire2::Status::ExecutionError: return "EXECUTION_ERROR";
    case host::wire2::Status::CallingError: return "CALLING_ERROR";
    case host::wire2::Status::PassThrough: return "PASS_THROUGH";
    case host::wire2::Status::Success: return "SUCCESS";
    case host::wire2::Status::Cancel: return "CANCEL";
  }
  return "an unknown status";
}

std::string describe(const host::Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
         std::to_string(r.height);
}

std::optional<host::Encoding> encoding_of(const Picture& picture) {
  switch (picture.format) {
    case SampleFormat::U8: return host::Encoding{host::Precision::U8, host::Curve::Perceptual};
    case SampleFormat::U16: return host::Encoding{host::Precision::U16, host::Curve::Perceptual};
    case SampleFormat::F32:
      return host::Encoding{host::Precision::Float, picture.linear ? host::Curve::Linear : host::Curve::Perceptual};
  }
  return std::nullopt;
}

// Why the picture cannot be filtered as asked; "" when it can.
std::string refusal_of(const Picture& picture, const std::optional<host::Encoding>& encoding,
                       const FilterSettings& settings) {
  if (!encoding || (picture.bands != 3 && picture.bands != 4)) return "the picture is not RGB";
  if (settings.selection) {
    const host::Rect& s = *settings.selection;
    if (s.x >= picture.width || s.y >= picture.height)
      return "--select " + describe(s) + " lies outside the " + std::to_string(picture.width) + "x" +
             std::to_string(picture.height) + " image";
  }
  return "";
}

// Why the run did not succeed, from its report; "" when it did.
std::string run_error(const host::RunReport& report, const std::string& procedure) {
  if (!report.succeeded()) return "the plug-in run failed: " + report.failure + limit_hint(report.limit_reached);
  std::optional<host::wire2::Status> status = report.status();
  if (!status) return procedure + " returned no status";
  if (*status != host::wire2::Status::Success) {
    const std::string said = report.returned_message();
    return procedure + " returned " + name_of(*status) + (said.empty() ? "" : ": " + host::printable(said));
  }
  return "";
}

// The filtered layer's pixels back into `picture`; "" or why they cannot be had.
std::string take_back_layer(host::Host& host, int32_t layer_id, const host::Encoding& encoding, Picture& picture) {
  host::Drawable* layer = host.images().drawable(layer_id);
  if (!layer || layer->width != picture.width || layer->height != picture.height ||
      !host::is_rgb(layer->format) || layer->encoding != encoding)
    return "the layer is gone after the run";
  picture.bands = host::has_alpha(layer->format) ? 4 : 3;
  picture.pixels = std::move(layer->pixels);
  return "";
}

}  // namespace

host::Protocol protocol_of(const std::string& plugin, host::Protocol otherwise) {
  try {
    return host::inspect_plugin(plugin).protocol;
  } catch (const host::ElfError&) {
    return otherwise;
  }
}

std::string limit_hint(host::LimitReached limit) {
  switch (limit) {
    case host::LimitReached::Wait: return " (--timeout SECONDS waits longer)";
    case host::LimitReached::Run: return " (--run-limit SECONDS lets it run longer)";
    case host::LimitReached::None: break;
  }
  return "";
}

FilterOutcome run_filter(Picture& picture, const FilterSettings& settings,
                         const std::function<void(const host::ProgressEvent&)>& on_progress, PngAhead* png_ahead,
                         RowFeed* rows) {
  FilterOutcome outcome;
  const std::optional<host::Encoding> encoding = encoding_of(picture);
  if (outcome.error = refusal_of(picture, encoding, settings); !outcome.error.empty()) return outcome;

  // The picture is of no use after a failed run, so the host need not keep a
  // copy of it to put back: peak memory stays at the layer and its shadow.
  host::Settings host_settings = settings.host;
  host_settings.keep_pixels_for_roll_back = false;
  host::Host host(host_settings);
  const host::PixelFormat format = picture.bands == 4 ? host::PixelFormat::Rgba : host::PixelFormat::Rgb;
  const size_t layer_bytes = picture.byte_size() / size_t(picture.bands) * 4;
  const int32_t image_id = host.images().create_image(picture.width, picture.height);
  // The host takes the pixels over: nivrel-run has no use for them after a failed run.
  int32_t layer_id = 0;
  auto make_layer = [&] {
    layer_id = host.images().add_drawable(image_id, format, picture.width, picture.height, 0, 0,
                                          std::move(picture.pixels), true, *encoding);
    const host::Drawable* layer = host.images().drawable(layer_id);
    return layer ? const_cast<uint8_t*>(layer->pixels.data()) : nullptr;
  };
  // Rows still coming go into the layer, and nowhere once the host is gone.
  std::unique_ptr<RowFeed, void (*)(RowFeed*)> feeding(rows, [](RowFeed* feed) { feed->retarget(nullptr, false); });
  if (rows)
    rows->moving_canvas(make_layer);
  else
    make_layer();
  picture.pixels.clear();
  if (layer_id == 0) {
    outcome.error = "cannot make a layer of the picture";
    return outcome;
  }
  if (settings.selection) host.images().set_selection(image_id, settings.selection);

  host::NivrelRequest request;
  request.run_mode = settings.run_mode;
  request.image_id = image_id;
  request.drawable_ids = {layer_id};
  request.color = settings.color;
  const host::NivrelCall call = host::nivrel_call(settings.protocol, request);
  if (!call.refusal.empty()) {
    outcome.error = call.refusal;
    return outcome;
  }
  host::RunObserver observer;
  observer.on_progress = on_progress;
  if (png_ahead)
    png_ahead->watch(observer, host.images(), layer_id, host_settings.tile_width, host_settings.tile_height);
  if (rows) rows->watch(observer, host.images(), layer_id, host_settings.cancel_fd);
  outcome.report = settings.protocol == host::Protocol::Gimp3
                       ? host.run3(settings.plugin, call.procedure, call.args3, observer)
                       : host.run(settings.plugin, call.procedure, call.args2, observer);
  // The shadow's tiles, thousands of small buffers the heap keeps once they
  // are freed, go back to the system before the file is written: for a large
  // layer that is a quarter of its size or more.
  constexpr size_t kGiveBackFrom = size_t(64) << 20;
  if (layer_bytes >= kGiveBackFrom) malloc_trim(0);
  outcome.messages = outcome.report->messages;
  if (outcome.error = run_error(*outcome.report, call.procedure); !outcome.error.empty()) return outcome;
  if (rows && !rows->wait_all()) {
    outcome.error = RowsFailed().what();
    return outcome;
  }
  outcome.error = take_back_layer(host, layer_id, *encoding, picture);
  return outcome;
}

}  // namespace cli
