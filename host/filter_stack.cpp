/*
 * Works the host's one filter operation on a drawable's pixels and keeps the list of filters a
 * drawable carries. That list is in stacking order, bottom first: appending moves a filter to its
 * end, merging walks it from the front, and listing walks it from the back. Pixels go row by row
 * through word-aligned buffers and come back in the drawable's own format. Making, appending and
 * merging call the journal before they change anything; the latter two then record an undo step.
 */
#include "host/filter_stack.h"

#include <algorithm>
#include <cstring>

#include "pass/lightness_pass.h"
#include "pass/srgb_curve.h"

namespace host {

namespace {

ToalphaSampleType sample_type(Precision precision) {
  switch (precision) {
    case Precision::U8: return TOALPHA_U8;
    case Precision::U16: return TOALPHA_U16;
    case Precision::U32: return TOALPHA_U32;
    case Precision::Half: return TOALPHA_HALF;
    case Precision::Float: return TOALPHA_FLOAT;
    case Precision::Double: return TOALPHA_DOUBLE;
  }
  return TOALPHA_U8;
}

// Cuts the region to the drawable: x -5 and width 20 on a drawable 10 wide give x 0 and width 10.
// A region wholly outside ends with a width or height of 0, not a negative one.
Rect clipped(const Rect& r, const Drawable& d) {
  const int x1 = std::max(r.x, 0), y1 = std::max(r.y, 0);
  const int x2 = std::min(r.x + r.width, d.width), y2 = std::min(r.y + r.height, d.height);
  return {x1, y1, std::max(0, x2 - x1), std::max(0, y2 - y1)};
}

// One row of the operation on RGBA pixels (rows of 8-byte words, so that
// every sample type is aligned), as the module runs it: alpha from the
// perceptual form of the colour, the sRGB curve's for linear pixels.
class RowPass {
 public:
  RowPass(const Drawable& d, size_t width)
      : type_(sample_type(d.encoding.precision)),
        linear_(d.encoding.curve == Curve::Linear),
        sample_(static_cast<size_t>(component_bytes(d.encoding.precision))),
        width_(width),
        src_(words(width)),
        perceptual_(words(width)),
        dest_(words(width)) {}

  uint8_t* src() { return reinterpret_cast<uint8_t*>(src_.data()); }
  const uint8_t* dest() const { return reinterpret_cast<const uint8_t*>(dest_.data()); }
  size_t sample() const { return sample_; }

  void run() {
    const void* perceptual = src_.data();
    if (linear_) {
      toalpha_srgb_encode_row(type_, src_.data(), perceptual_.data(), width_);
      perceptual = perceptual_.data();
    }
    toalpha_row(type_, src_.data(), perceptual, dest_.data(), width_);
  }

 private:
  // Rounds up to whole words: 3 pixels of one-byte samples are 12 bytes, so 2 words. The
  // constructor calls this while it builds the buffers, so sample_ must stay declared before them.
  size_t words(size_t width) const { return (width * 4 * sample_ + 7) / 8; }

  ToalphaSampleType type_;
  bool linear_;
  size_t sample_, width_;
  std::vector<uint64_t> src_, perceptual_, dest_;
};

// RGBA rows go through as they are; grey with alpha as RGBA of the grey,
// of which the grey (kept bit for bit) and the alpha come back.
void apply_nivrel(Drawable& d, const Rect& area) {
  // Needs a drawable with alpha, which apply_filter has checked: the offsets below take a pixel as
  // four samples, or as two for grey.
  const bool gray = !is_rgb(d.format);
  const size_t bpp = static_cast<size_t>(d.bpp()), width = static_cast<size_t>(area.width);
  RowPass pass(d, width);
  const size_t sample = pass.sample();
  for (int y = area.y; y < area.y + area.height; ++y) {
    uint8_t* row = d.pixels.data() + static_cast<size_t>(y) * d.row_bytes() + static_cast<size_t>(area.x) * bpp;
    if (!gray) {
      std::memcpy(pass.src(), row, width * bpp);
      pass.run();
      std::memcpy(row, pass.dest(), width * bpp);
      continue;
    }
    for (size_t x = 0; x < width; ++x) {
      uint8_t* rgba = pass.src() + x * 4 * sample;
      for (size_t c = 0; c < 3; ++c) std::memcpy(rgba + c * sample, row + x * bpp, sample);
      std::memcpy(rgba + 3 * sample, row + x * bpp + sample, sample);
    }
    pass.run();
    // Only the alpha sample is written back, so the grey cannot pick up a rounding change.
    for (size_t x = 0; x < width; ++x) std::memcpy(row + x * bpp + sample, pass.dest() + x * 4 * sample + 3 * sample, sample);
  }
}

}  // namespace

bool knows_operation(std::string_view operation) { return operation == kNivrelOperation; }

bool composites_plainly(const DrawableFilter& filter) {
  return filter.opacity == 1.0 && (filter.blend_mode == kLayerModeReplace || filter.blend_mode == kLayerModeNormal);
}

void apply_filter(const DrawableFilter& filter, Drawable& d) {
  const Rect area = clipped(filter.region, d);
  if (!knows_operation(filter.operation) || !filter.visible || area.empty() || !has_alpha(d.format)) return;
  apply_nivrel(d, area);
}

int32_t make_filter(HostCallContext& ctx, int32_t drawable_id, std::string operation, std::string name) {
  Drawable* d = ctx.images.drawable(drawable_id);
  const Image* image = ctx.images.image_of(drawable_id);
  if (!d || !image) return 0;
  if (d->filters.size() >= limits::kMaxFilters)
    throw LimitExceeded("the plug-in made more than " + std::to_string(limits::kMaxFilters) +
                        " filters for a drawable");
  if (name.size() > limits::kMaxFilterNameBytes)
    throw LimitExceeded("the plug-in named a filter with more than " + std::to_string(limits::kMaxFilterNameBytes) +
                        " bytes");
  const MaskBox box = mask_box(*image, *d);
  DrawableFilter filter;
  filter.operation = std::move(operation);
  filter.name = std::move(name);
  // Turns corners into a size: x1 10 and x2 30 become x 10 and width 20. An empty box leaves an
  // empty region, for which apply_filter does nothing.
  filter.region = box.empty() ? Rect{} : Rect{box.x1, box.y1, box.x2 - box.x1, box.y2 - box.y1};
  ctx.journal.save_filters(drawable_id);
  return ctx.images.make_filter(drawable_id, std::move(filter));
}

// The pointer leads into d.filters and goes stale once a filter is added, moved or merged away.
DrawableFilter* filter_of(Drawable& d, int32_t filter_id) {
  for (DrawableFilter& f : d.filters)
    if (f.id == filter_id) return &f;
  return nullptr;
}

void append_filter(HostCallContext& ctx, Drawable& d, int32_t filter_id) {
  auto it = std::find_if(d.filters.begin(), d.filters.end(), [&](const DrawableFilter& f) { return f.id == filter_id; });
  if (it == d.filters.end()) return;
  ctx.journal.save_filters(d.id);
  // Copied out first, because erase invalidates the iterator. A filter already in the stack takes
  // the same path and so moves to the top.
  DrawableFilter filter = *it;
  filter.in_stack = true;
  d.filters.erase(it);
  d.filters.push_back(filter);
  const UndoStep step{filter.name, d.id};
  if (Image* image = ctx.images.image_of(d.id)) image->undo.push_back(step);
  ctx.report.undo_steps.push_back(step);
}

std::vector<int32_t> stacked_filters(const Drawable& d) {
  std::vector<int32_t> ids;
  for (auto f = d.filters.rbegin(); f != d.filters.rend(); ++f)
    if (f->in_stack) ids.push_back(f->id);
  return ids;
}

void merge_filters(HostCallContext& ctx, Drawable& d, const std::vector<int32_t>& filter_ids) {
  if (filter_ids.empty()) return;
  ctx.journal.save_filters(d.id);
  ctx.journal.save_drawable(d.id);
  // Comes before the pixels change: a tiled shadow takes its unchanged lanes from d.pixels, so new
  // pixels under it would alter what it reads as.
  detach_shadow(ctx.observer, d);
  std::vector<DrawableFilter> kept;
  for (const DrawableFilter& f : d.filters) {
    // The order of the drawable's own list decides, not that of filter_ids. A named filter leaves
    // the list even when apply_filter has no effect, for instance when it is invisible.
    if (std::find(filter_ids.begin(), filter_ids.end(), f.id) == filter_ids.end())
      kept.push_back(f);
    else
      apply_filter(f, d);
  }
  d.filters = std::move(kept);
  const UndoStep step{"Merge Filters", d.id};
  if (Image* image = ctx.images.image_of(d.id)) image->undo.push_back(step);
  ctx.report.undo_steps.push_back(step);
}

}  // namespace host
