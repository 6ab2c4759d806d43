/*
 * Answers a plug-in's calls by name and journals the changes so that a run can be taken back. A
 * call enters through call_host_procedure, which counts it, looks its name up in a table, checks
 * the arguments against the entry, runs the handler and records the call in the report while there
 * is room. Handlers share one HostCallContext, which holds the images, data store, journal, report
 * and limits. Code that changes pixels, undo history or data must tell the journal first, because
 * the journal keeps the first state it is given for each thing; roll_back then writes those states
 * back.
 */
#include "host/procedures.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace host {

void RunJournal::save_undo_length(int32_t drawable_id) {
  // emplace does nothing when the image already has an entry, so the first length stands. Saved at
  // 3 steps and called again at 5, it still holds 3, and roll_back cuts back to 3.
  if (const Image* image = images_.image_of(drawable_id)) undo_lengths_.emplace(image->id, image->undo.size());
}

// Takes the pixels by value so that the caller chooses between copying them and moving them out of
// the drawable. After a move d.pixels is no longer usable, so nothing here may read it. The
// drawable's format and size must still be the old ones.
void RunJournal::keep_drawable(const Drawable& d, PixelBytes pixels) {
  Drawable copy;
  copy.id = d.id;
  copy.is_layer = d.is_layer;
  copy.format = d.format;
  copy.encoding = d.encoding;
  copy.width = d.width;
  copy.height = d.height;
  copy.offset_x = d.offset_x;
  copy.offset_y = d.offset_y;
  copy.pixels = std::move(pixels);
  // Parts saved earlier hold what these pixels were before the run: they go
  // into the copy, newest first, so that each pixel ends as the oldest save
  // of it had it.
  if (area_bytes_.erase(d.id)) {
    // If a pixel was 10, then 20, then 30, with an area saved before each change, the saves hold
    // 10 and 20. Going backward writes 20 and then 10, the value from before the run.
    for (auto saved = areas_.rbegin(); saved != areas_.rend(); ++saved)
      if (saved->drawable_id == d.id) copy_tile_in(copy.pixels.data(), copy, saved->area, saved->pixels.data());
    // The copy now holds these areas. Left in the list, they would be counted a second time by
    // saved_pixel_bytes and written again by roll_back.
    areas_.erase(std::remove_if(areas_.begin(), areas_.end(),
                                [&](const SavedArea& saved) { return saved.drawable_id == d.id; }),
                 areas_.end());
  }
  // Callers check that the drawable is not in the map yet; emplace would otherwise drop the new
  // copy.
  drawables_.emplace(d.id, std::move(copy));
  save_undo_length(d.id);
}

void RunJournal::save_drawable(int32_t drawable_id) {
  if (!keeps_pixels_) {
    save_undo_length(drawable_id);
    return;
  }
  // No undo length is saved here, because keep_drawable saved it when it put the drawable in the
  // map.
  if (drawables_.count(drawable_id)) return;
  if (const Drawable* d = images_.drawable(drawable_id)) keep_drawable(*d, d->pixels);
}

void RunJournal::replace_pixels(Drawable& d, PixelFormat format, PixelBytes pixels) {
  // Once the drawable is saved whole, or when pixels are not kept, the old buffer is simply
  // dropped by the assignment below. Otherwise this is the first full save, and the buffer moves
  // into the journal.
  if (drawables_.count(d.id) || !keeps_pixels_)
    save_undo_length(d.id);
  else
    keep_drawable(d, std::move(d.pixels));
  // The format changes after the save, since keep_drawable reads the old one from the drawable.
  d.format = format;
  d.pixels = std::move(pixels);
}

void RunJournal::overwrite_area(Drawable& d, const Rect& area, const Shadow& source, int threads) {
  if (area.empty()) return;
  // The origin is tested first and the size is compared with what is left of the drawable, so no
  // sum of position and size can overflow. The test comes before any save, so a refused area
  // leaves both journal and pixels as they were.
  const bool inside = area.x >= 0 && area.y >= 0 && area.width <= d.width - area.x &&
                      area.height <= d.height - area.y && source.fits(d);
  if (!inside) throw std::out_of_range("area outside the drawable it overwrites");
  // True means that there are no pixels left to save, either because a whole copy exists or
  // because this journal keeps none.
  bool saved_whole = drawables_.count(d.id) != 0 || !keeps_pixels_;
  if (!saved_whole && area == Rect{0, 0, d.width, d.height}) {
    keep_drawable(d, d.pixels);
    saved_whole = true;
  }
  if (!saved_whole) {
    // The old pixels must be copied out before merge_into writes over them.
    areas_.push_back({d.id, area, copy_tile_out(d.pixels.data(), d, area)});
    // For a drawable of 100 bytes, two saved areas of 60 bytes give 60 and then 120. The second
    // passes 100, so both fold into one whole copy of 100 bytes, and later merges save no more
    // pixels.
    area_bytes_[d.id] += areas_.back().pixels.size();
    // Saved areas never take more than the drawable itself: past that, they
    // become one saved drawable, as it was before the run.
    if (area_bytes_[d.id] > d.pixels.size()) keep_drawable(d, d.pixels);
  }
  // Needed for the path that saves just an area; where keep_drawable has already run, it changes
  // nothing.
  save_undo_length(d.id);
  source.merge_into(d, area, threads);
}

size_t RunJournal::saved_pixel_bytes() const {
  size_t bytes = 0;
  // A drawable is either saved whole or has saved areas, not both, so no pixel bytes are counted
  // twice.
  for (const auto& [id, saved] : drawables_) bytes += saved.pixels.size();
  for (const SavedArea& saved : areas_) bytes += saved.pixels.size();
  return bytes;
}

void RunJournal::save_filters(int32_t drawable_id) {
  const Drawable* d = images_.drawable(drawable_id);
  if (!d) return;
  // Filters are kept even when the journal keeps no pixels, and a second save of the same drawable
  // leaves the first list in place.
  filters_.emplace(drawable_id, d->filters);
  save_undo_length(drawable_id);
}

void RunJournal::save_data(const std::string& key) {
  // Returning early keeps the first value and avoids copying a record that emplace would discard.
  if (data_.count(key)) return;
  auto it = data_store_.find(key);
  // An absent record and an empty one stay distinct: nullopt makes roll_back erase the key, while
  // an empty array is put back as an empty array.
  data_.emplace(key, it == data_store_.end() ? std::nullopt : std::optional(it->second));
}

void RunJournal::save_parasite(int32_t image_id, const std::string& name) {
  const Image* image = images_.image(image_id);
  // An unknown image leaves no entry, so roll_back has nothing to do for it.
  if (!image || parasites_.count({image_id, name})) return;
  auto it = image->parasites.find(name);
  parasites_.emplace(std::make_pair(image_id, name),
                     it == image->parasites.end() ? std::nullopt : std::optional(it->second));
}

// Saved drawables and images are looked up again by id, and those that no longer exist are
// skipped. Pixels, filters and values are moved out of the journal, not copied.
void RunJournal::roll_back() {
  for (auto& [id, saved] : drawables_) {
    if (Drawable* d = images_.drawable(id)) {
      d->format = saved.format;
      d->encoding = saved.encoding;
      d->width = saved.width;
      d->height = saved.height;
      d->offset_x = saved.offset_x;
      d->offset_y = saved.offset_y;
      d->pixels = std::move(saved.pixels);
      // A tiled shadow is read against the drawable's pixels, so it can't outlive their
      // replacement.
      d->shadow.clear();
    }
  }
  // Newest first, for the same reason as in keep_drawable. The areas are written in the drawable's
  // present format, which must be the one they were taken in.
  for (auto saved = areas_.rbegin(); saved != areas_.rend(); ++saved)
    if (Drawable* d = images_.drawable(saved->drawable_id)) {
      copy_tile_in(d->pixels.data(), *d, saved->area, saved->pixels.data());
      d->shadow.clear();
    }
  for (auto& [id, filters] : filters_)
    if (Drawable* d = images_.drawable(id)) d->filters = std::move(filters);
  // The history is only ever shortened here: steps added since the save go, and a history already
  // at or below the saved length is left alone.
  for (const auto& [image_id, length] : undo_lengths_)
    if (Image* image = images_.image(image_id); image && image->undo.size() > length) image->undo.resize(length);
  for (auto& [key, value] : data_) {
    if (value)
      data_store_[key] = std::move(*value);
    else
      data_store_.erase(key);
  }
  for (auto& [key, value] : parasites_) {
    Image* image = images_.image(key.first);
    if (!image) continue;
    if (value)
      image->parasites[key.second] = std::move(*value);
    else
      image->parasites.erase(key.second);
  }
  // The entries have been moved from, so a second roll_back would write hollowed values into the
  // images if they stayed. Emptied, the journal can start again.
  parasites_.clear();
  drawables_.clear();
  areas_.clear();
  area_bytes_.clear();
  undo_lengths_.clear();
  filters_.clear();
  data_.clear();
}

namespace {

using wire2::Param;
using wire2::ParamType;
using wire2::Status;
using Answer = std::vector<Param>;

Answer calling_error() { return {Param::status(Status::CallingError)}; }

Answer success(std::vector<Param> values = {}) {
  // The status goes in front of the values, so handlers list just their results.
  values.insert(values.begin(), Param::status(Status::Success));
  return values;
}

Answer int32_answer(int32_t value) { return success({Param::int32(value)}); }

// The image's selection, if anything is selected: an empty rectangle selects nothing.
std::optional<Rect> selection_of(const Image& image) {
  if (!image.selection || image.selection->empty()) return std::nullopt;
  return image.selection;
}

}  // namespace

// The selection's bounding box in the drawable's coordinates, clamped to it;
// the whole drawable when nothing is selected.
MaskBox mask_box(const Image& image, const Drawable& d) {
  const std::optional<Rect> selection = selection_of(image);
  // With no selection the first field is false although the box covers the whole drawable. Callers
  // that want to know whether there is anything to work on must ask empty() instead.
  if (!selection) return {false, 0, 0, d.width, d.height};
  // The sums are made in 64 bits, because an offset and a width near the int limits would overflow
  // an int before the clamp could act.
  auto clamp = [](int64_t v, int limit) { return static_cast<int>(std::clamp<int64_t>(v, 0, limit)); };
  // A selection at x 10, 50 wide, on a layer at offset 30 and 100 wide, gives left -20 and right
  // 30, clamped to 0 and 30. With x 0 and width 20 the ends are -30 and -10, both clamped to 0: an
  // empty box, though a selection exists.
  const int64_t left = int64_t{selection->x} - d.offset_x;
  const int64_t top = int64_t{selection->y} - d.offset_y;
  return {true, clamp(left, d.width), clamp(top, d.height), clamp(left + selection->width, d.width),
          clamp(top + selection->height, d.height)};
}

// GimpPrecision: integer types 100-300, half 500, float 600, double 700; +50 for the sRGB curve.
int32_t gimp_precision(const Image& image) {
  // The first drawable speaks for the whole image; an image without drawables gets the default
  // encoding.
  const Encoding e = image.drawables.empty() ? Encoding{} : image.drawables.front().encoding;
  int32_t base = 100;
  switch (e.precision) {
    case Precision::U8: base = 100; break;
    case Precision::U16: base = 200; break;
    case Precision::U32: base = 300; break;
    case Precision::Half: base = 500; break;
    case Precision::Float: base = 600; break;
    case Precision::Double: base = 700; break;
  }
  // An 8-bit image with a curve other than linear gives 150, and a linear half-float one gives
  // 500.
  return e.curve == Curve::Linear ? base : base + 50;
}

namespace {

// Moves `count` pixels of C colour bytes from `from` to `to` as pixels of
// C + A bytes, each followed by `alpha`. Forward when the pixels go to a new
// buffer; backward, from the last pixel, when they spread out in their own,
// so that none is overwritten before it has moved. Sizes fixed at compile
// time make each pixel a few register moves; two memcpy calls a pixel of a
// size known only at run time cost several times as much.
// Calls move(i) for every pixel, last first when `backward`: spreading
// pixels in place must not overwrite the ones not moved yet.
template <class Move>
void in_order(size_t count, bool backward, Move move) {
  // The index is tested before it is decremented, so a count of 0 moves nothing and the unsigned
  // index is not used after it wraps.
  if (backward)
    for (size_t i = count; i-- > 0;) move(i);
  else
    for (size_t i = 0; i < count; ++i) move(i);
}

template <size_t C, size_t A>
void spread_pixels(const uint8_t* from, uint8_t* to, size_t count, const uint8_t* alpha, bool backward) {
  // A local copy of alpha can't be changed by the writes through `to`, so it need not be read
  // again for each pixel.
  uint8_t opaque[A];
  std::memcpy(opaque, alpha, A);
  auto move = [&](size_t i) {
    // In place, a pixel's old and new bytes can overlap, which memcpy does not allow: with 3
    // colour bytes and 1 alpha byte, pixel 1 goes from bytes 3-5 to bytes 4-6. Passing through a
    // local keeps both copies valid.
    uint8_t colour[C];
    std::memcpy(colour, from + i * C, C);
    std::memcpy(to + i * (C + A), colour, C);
    std::memcpy(to + i * (C + A) + C, opaque, A);
  };
  in_order(count, backward, move);
}

void spread_any(const uint8_t* from, uint8_t* to, size_t count, size_t colour_bytes, const std::vector<uint8_t>& alpha,
                bool backward) {
  const size_t out_bytes = colour_bytes + alpha.size();
  auto move = [&](size_t i) {
    // memmove, because the old and new places of a pixel may overlap when the buffer is its own
    // target.
    std::memmove(to + i * out_bytes, from + i * colour_bytes, colour_bytes);
    std::memcpy(to + i * out_bytes + colour_bytes, alpha.data(), alpha.size());
  };
  in_order(count, backward, move);
}

// RGB and grey in every precision: the alpha component is as wide as each colour one.
void spread(const uint8_t* from, uint8_t* to, size_t count, size_t colour_bytes, const std::vector<uint8_t>& alpha,
            bool backward) {
  const uint8_t* a = alpha.data();
  // Packs both sizes into one switch value, distinct while alpha takes fewer than 64 bytes. RGB
  // with one byte a component gives 3 * 64 + 1 = 193. Pairs not listed take the slower general
  // path with the same result.
  switch (colour_bytes * 64 + alpha.size()) {
    case 3 * 64 + 1: return spread_pixels<3, 1>(from, to, count, a, backward);
    case 6 * 64 + 2: return spread_pixels<6, 2>(from, to, count, a, backward);
    case 12 * 64 + 4: return spread_pixels<12, 4>(from, to, count, a, backward);
    case 24 * 64 + 8: return spread_pixels<24, 8>(from, to, count, a, backward);
    case 1 * 64 + 1: return spread_pixels<1, 1>(from, to, count, a, backward);
    case 2 * 64 + 2: return spread_pixels<2, 2>(from, to, count, a, backward);
    case 4 * 64 + 4: return spread_pixels<4, 4>(from, to, count, a, backward);
    case 8 * 64 + 8: return spread_pixels<8, 8>(from, to, count, a, backward);
    default: return spread_any(from, to, count, colour_bytes, alpha, backward);
  }
}

// Pixels of `colour_bytes` bytes each, each followed by `alpha`, in a new buffer.
PixelBytes with_opaque_alpha(const PixelBytes& pixels, size_t count, size_t colour_bytes,
                              const std::vector<uint8_t>& alpha) {
  // The source stays untouched, so the journal can still take it over as the old pixels.
  PixelBytes converted(count * (colour_bytes + alpha.size()));
  spread(pixels.data(), converted.data(), count, colour_bytes, alpha, false);
  return converted;
}

// The same in the pixels' own buffer, on up to `threads` threads.
// Only the first `filled` pixels move: the rest are written later, already
// with alpha.
void add_alpha_in_place(PixelBytes& pixels, size_t count, size_t filled, size_t colour_bytes,
                        const std::vector<uint8_t>& alpha, int threads) {
  // Rounds of a quarter of a million pixels at least, or threads cost more than they give.
  constexpr size_t kRoundFrom = size_t{1} << 18;
  constexpr int kMostThreads = 4;  // past that, memory is what they wait for
  const size_t in = colour_bytes, out = colour_bytes + alpha.size();
  // Growing the buffer keeps the old pixels at its front but may move it, so the base pointer is
  // taken afterwards.
  pixels.resize(count * out);
  uint8_t* base = pixels.data();
  size_t end = std::min(filled, count);
  // The last pixels, from the first whose new place lies past every old one
  // still to move, move at once, in parts on threads of their own; the
  // pixels before them are left to the next round.
  for (size_t first = (end * in + out - 1) / out; threads > 1 && end - first >= kRoundFrom;
       end = first, first = (end * in + out - 1) / out)
    in_parts(std::min(threads, kMostThreads), end - first, [&](size_t from, size_t to) {
      // Going forward on several threads works because the new places start where the old pixels
      // end. With 3 bytes in, 4 out and 4,000,000 pixels, first is 3,000,000 and writing starts at
      // byte 12,000,000, the end of the old data. The next round moves pixels 2,250,000 to
      // 2,999,999 and writes over bytes this round read, so a round must be complete before the
      // next begins.
      spread(base + (first + from) * in, base + (first + from) * out, to - from, in, alpha, false);
    });
  // Moves what the rounds left, or everything when there is one thread or too few pixels.
  // Backward, pixel i writes at or past its own old place, clear of the pixels before it.
  spread(base, base, end, in, alpha, true);
}

}  // namespace

bool add_alpha_channel(HostCallContext& ctx, int32_t drawable_id) {
  Drawable* d = ctx.images.drawable(drawable_id);
  Image* image = ctx.images.image_of(drawable_id);
  // These refusals come before any change, so the false answer leaves the drawable, its shadow and
  // the history alone.
  if (!d || !image || !d->is_layer || ctx.faults.refuse_add_alpha) return false;
  // A layer that already has alpha counts as done, with no undo step.
  if (has_alpha(d->format)) return true;

  // The shadow's shape no longer fits (and a tiled one is read against these
  // pixels): the next use starts a blank one.
  if (ctx.observer.before_shadow_moves && !d->shadow.empty()) ctx.observer.before_shadow_moves(*d);
  d->shadow.clear();
  // Each side is widened before the product: 50,000 by 50,000 pixels is 2,500,000,000, more than a
  // 32-bit int holds.
  const size_t count = static_cast<size_t>(d->width) * static_cast<size_t>(d->height);
  if (ctx.journal.keeps_pixels()) {
    // The converted buffer is built before the call, while the drawable still has its old pixels
    // and format; the old buffer then moves into the journal. For a while both are in memory,
    // which the other branch avoids.
    ctx.journal.replace_pixels(*d, with_alpha(d->format),
                               with_opaque_alpha(d->pixels, count, static_cast<size_t>(d->bpp()),
                                                 opaque_alpha(d->encoding.precision)));
  } else {
    // This journal keeps no pixels, so the call saves just the history's length. It has to come
    // before the step is pushed below.
    ctx.journal.save_drawable(d->id);
    // Counts the pixels of the rows that are in so far: 200 rows of a layer 1,000 wide make
    // 200,000. Without rows_in, all pixels are taken as present.
    const size_t filled =
        ctx.observer.rows_in ? static_cast<size_t>(d->width) * static_cast<size_t>(ctx.observer.rows_in(*d)) : count;
    add_alpha_in_place(d->pixels, count, filled, static_cast<size_t>(d->bpp()),
                       opaque_alpha(d->encoding.precision), ctx.threads);
    // Set after the conversion, which needs bpp() to give the size without alpha.
    d->format = with_alpha(d->format);
  }

  UndoStep step{"Add Alpha Channel", d->id};
  image->undo.push_back(step);
  ctx.report.undo_steps.push_back(step);
  return true;
}

bool merge_shadow(HostCallContext& ctx, int32_t drawable_id, bool undo) {
  Drawable* d = ctx.images.drawable(drawable_id);
  Image* image = ctx.images.image_of(drawable_id);
  if (!d || !image) return false;
  // The box is clamped to the drawable, so it meets the bounds that overwrite_area would otherwise
  // throw for.
  const MaskBox box = mask_box(*image, *d);
  // Nothing to merge is a success, and it leaves no undo step even when one was asked for.
  if (box.empty()) return true;

  // A shadow the plug-in never wrote merges as blank, as GIMP's fresh shadow does.
  ctx.journal.overwrite_area(*d, Rect{box.x1, box.y1, box.x2 - box.x1, box.y2 - box.y1}, shadow_of(ctx.observer, *d),
                             ctx.threads);
  // Without `undo` the pixels still change and the journal can still restore them; there is just
  // no step in the history or the report.
  if (undo) {
    UndoStep step{ctx.running_procedure, d->id};
    image->undo.push_back(step);
    ctx.report.undo_steps.push_back(step);
  }
  return true;
}

Shadow& shadow_of(const RunObserver& observer, Drawable& d) {
  // The reference returned is to the drawable's own shadow, so it is good only as long as the
  // drawable is.
  if (!d.shadow.fits(d)) {
    if (observer.before_shadow_moves) observer.before_shadow_moves(d);
    d.shadow.clear();
  }
  return d.shadow;
}

void detach_shadow(const RunObserver& observer, Drawable& d) {
  if (!d.shadow.tiled()) return;
  if (observer.before_shadow_moves) observer.before_shadow_moves(d);
  // Must run while the pixels are still those the tiled shadow was read against.
  d.shadow.plain(d);
}

void report_message(HostCallContext& ctx, std::string text) {
  // keep() charges the text to the run's byte budget when it accepts, so it is called once for
  // each message. The size is read before the text is moved.
  if (ctx.tally.keep(ctx.report.messages.size(), text.size()))
    ctx.report.messages.push_back(std::move(text));
  else
    ++ctx.report.omitted.messages;
}

void report_update(HostCallContext& ctx, int32_t drawable_id, const Rect& area) {
  // An update has a fixed size, so only the number of entries is capped and no bytes are charged.
  keep_or_count(ctx.report.updates, {drawable_id, area}, ctx.report.omitted.updates, ctx.tally.limits.max_kept_entries);
}

void report_progress(HostCallContext& ctx, ProgressEvent event) {
  // The observer hears of the event even when the report has no room, and before the event is
  // moved into the list.
  if (ctx.observer.on_progress) ctx.observer.on_progress(event);
  if (ctx.tally.keep(ctx.report.progress.size(), event.label.size()))
    ctx.report.progress.push_back(std::move(event));
  else
    ++ctx.report.omitted.progress;
}

namespace {

Answer drawable_width(HostCallContext& ctx, const std::vector<Param>& args) {
  // Handlers index their arguments unchecked, because call_host_procedure runs one only after the
  // count and types match its table entry.
  const Drawable* d = ctx.images.drawable(args[0].integer);
  return d ? int32_answer(d->width) : calling_error();
}

Answer drawable_height(HostCallContext& ctx, const std::vector<Param>& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  return d ? int32_answer(d->height) : calling_error();
}

// Until the plug-in asks for the drawables' own precision, they look 8-bit.
Answer drawable_bpp(HostCallContext& ctx, const std::vector<Param>& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  if (!d) return calling_error();
  // An RGB drawable in 32-bit float answers 3 in the 8-bit view and 12 otherwise.
  return int32_answer(ctx.eight_bit_view ? bytes_per_pixel(d->format) : d->bpp());
}

Answer drawable_get_format(HostCallContext& ctx, const std::vector<Param>& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  if (!d) return calling_error();
  return success({Param::string(ctx.eight_bit_view ? babl_name(d->format, Encoding{}) : d->babl_format())});
}

Answer drawable_has_alpha(HostCallContext& ctx, const std::vector<Param>& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  return d ? int32_answer(has_alpha(d->format) ? 1 : 0) : calling_error();
}

Answer drawable_is_indexed(HostCallContext& ctx, const std::vector<Param>& args) {
  return ctx.images.drawable(args[0].integer) ? int32_answer(0) : calling_error();
}

Answer item_is_valid(HostCallContext& ctx, const std::vector<Param>& args) {
  // An unknown id is a valid question here and answers 0, where the other drawable queries give a
  // calling error.
  return int32_answer(ctx.images.drawable(args[0].integer) ? 1 : 0);
}

Answer item_get_image(HostCallContext& ctx, const std::vector<Param>& args) {
  const Image* image = ctx.images.image_of(args[0].integer);
  return image ? success({Param::id(ParamType::Image, image->id)}) : calling_error();
}

Answer image_get_precision(HostCallContext& ctx, const std::vector<Param>& args) {
  const Image* image = ctx.images.image(args[0].integer);
  // Gives the image's own precision even while the 8-bit view is on.
  return image ? int32_answer(gimp_precision(*image)) : calling_error();
}

Answer plugin_enable_precision(HostCallContext& ctx, const std::vector<Param>&) {
  // Changes what later bpp and format queries answer; no handler here turns the view back on.
  ctx.eight_bit_view = false;
  return int32_answer(1);
}

Answer plugin_precision_enabled(HostCallContext& ctx, const std::vector<Param>&) {
  return int32_answer(ctx.eight_bit_view ? 0 : 1);
}

Answer drawable_is_rgb(HostCallContext& ctx, const std::vector<Param>& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  return d ? int32_answer(is_rgb(d->format) ? 1 : 0) : calling_error();
}

Answer item_is_layer(HostCallContext& ctx, const std::vector<Param>& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  return d ? int32_answer(d->is_layer ? 1 : 0) : calling_error();
}

Answer layer_add_alpha(HostCallContext& ctx, const std::vector<Param>& args) {
  return add_alpha_channel(ctx, args[0].integer) ? success() : calling_error();
}

Answer drawable_mask_bounds(HostCallContext& ctx, const std::vector<Param>& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  const Image* image = ctx.images.image_of(args[0].integer);
  if (!d || !image) return calling_error();
  const MaskBox box = mask_box(*image, *d);
  return success({Param::int32(box.non_empty ? 1 : 0), Param::int32(box.x1), Param::int32(box.y1),
                  Param::int32(box.x2), Param::int32(box.y2)});
}

// Non-empty, x, y, width, height: the mask box as a rectangle, zero when empty.
Answer drawable_mask_intersect(HostCallContext& ctx, const std::vector<Param>& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  const Image* image = ctx.images.image_of(args[0].integer);
  if (!d || !image) return calling_error();
  const MaskBox box = mask_box(*image, *d);
  // Differs from the first value of drawable_mask_bounds, which says whether a selection exists.
  // With no selection, that one answers 0 and this one 1 with the whole drawable; with a selection
  // wholly off the drawable, that one answers 1 and this one 0.
  const bool non_empty = !box.empty();
  return success({Param::int32(non_empty ? 1 : 0), Param::int32(non_empty ? box.x1 : 0),
                  Param::int32(non_empty ? box.y1 : 0), Param::int32(non_empty ? box.x2 - box.x1 : 0),
                  Param::int32(non_empty ? box.y2 - box.y1 : 0)});
}

Answer drawable_merge_shadow(HostCallContext& ctx, const std::vector<Param>& args) {
  return merge_shadow(ctx, args[0].integer, args[1].integer != 0) ? success() : calling_error();
}

Answer drawable_update(HostCallContext& ctx, const std::vector<Param>& args) {
  if (!ctx.images.drawable(args[0].integer)) return calling_error();
  // The area is recorded as the plug-in gave it, not clamped to the drawable.
  report_update(ctx, args[0].integer, Rect{args[1].integer, args[2].integer, args[3].integer, args[4].integer});
  return success();
}

Answer displays_flush(HostCallContext& ctx, const std::vector<Param>&) {
  ++ctx.report.display_flushes;
  return success();
}

// The display argument is not checked: this host has no displays, and GIMP
// accepts "no display" here.
Answer progress_init(HostCallContext& ctx, const std::vector<Param>& args) {
  report_progress(ctx, {ProgressEvent::Kind::Init, args[0].text.value_or(""), 0});
  return success();
}

Answer progress_update(HostCallContext& ctx, const std::vector<Param>& args) {
  report_progress(ctx, {ProgressEvent::Kind::Update, "", args[0].real});
  return success();
}

Answer message(HostCallContext& ctx, const std::vector<Param>& args) {
  report_message(ctx, args[0].text.value_or(""));
  return success();
}

// Null for a missing identifier as well as an unknown one. The pointer leads into the store
// itself, so use it before that record is changed or erased.
const std::vector<uint8_t>* stored_data(HostCallContext& ctx, const Param& identifier) {
  if (!identifier.text) return nullptr;
  auto it = ctx.data_store.find(*identifier.text);
  return it == ctx.data_store.end() ? nullptr : &it->second;
}

Answer get_data_size(HostCallContext& ctx, const std::vector<Param>& args) {
  const std::vector<uint8_t>* data = stored_data(ctx, args[0]);
  return data ? int32_answer(static_cast<int32_t>(data->size())) : calling_error();
}

Answer get_data(HostCallContext& ctx, const std::vector<Param>& args) {
  const std::vector<uint8_t>* data = stored_data(ctx, args[0]);
  if (!data) return calling_error();
  return success({Param::int32(static_cast<int32_t>(data->size())), Param::byte_array(*data)});
}

// GIMP's set-data takes at least one byte, and the count must describe the array.
Answer set_data(HostCallContext& ctx, const std::vector<Param>& args) {
  const int32_t count = args[1].integer;
  const std::vector<uint8_t>& bytes = args[2].bytes;
  if (!args[0].text || count < 1 || static_cast<size_t>(count) != bytes.size()) return calling_error();
  const auto existing = ctx.data_store.find(*args[0].text);
  const RunLimits& limits = ctx.tally.limits;
  // Replacing an existing record is allowed even when the store is at its limit, since the number
  // of records stays the same.
  if (existing == ctx.data_store.end() && ctx.data_store.size() >= limits.max_data_records)
    throw LimitExceeded("the plug-in stored more than " + std::to_string(limits.max_data_records) + " data records");
  // The record being replaced is left out of the sum. With a 1-byte key holding 60 bytes, setting
  // 80 new ones counts 81, not 141.
  size_t stored = args[0].text->size() + bytes.size();  // the store as it would be, keys included
  for (const auto& [key, value] : ctx.data_store)
    if (key != *args[0].text) stored += key.size() + value.size();
  if (stored > limits.max_data_bytes)
    throw LimitExceeded("the plug-in stored more than " + std::to_string(limits.max_data_bytes) + " bytes of data");
  // Comes after both limits, so a call that throws changes neither store nor journal, and before
  // the write, which would destroy the old value.
  ctx.journal.save_data(*args[0].text);
  ctx.data_store[*args[0].text] = bytes;
  return success();
}

constexpr ParamType kDrawable = ParamType::Drawable;
constexpr ParamType kInt32 = ParamType::Int32;
constexpr ParamType kString = ParamType::String;

// Types stand in argument order and are compared exactly, so an item procedure refuses an argument
// typed as a drawable. An entry may have at most kMaxHostArgs types; slots past its arity are not
// read.
const HostProcedure kHostProcedures[] = {
    {"gimp-drawable-width", 1, {kDrawable}, drawable_width},
    {"gimp-drawable-height", 1, {kDrawable}, drawable_height},
    {"gimp-drawable-bpp", 1, {kDrawable}, drawable_bpp},
    {"gimp-drawable-is-rgb", 1, {kDrawable}, drawable_is_rgb},
    {"gimp-item-is-layer", 1, {ParamType::Item}, item_is_layer},
    {"gimp-layer-add-alpha", 1, {ParamType::Layer}, layer_add_alpha},
    {"gimp-drawable-mask-bounds", 1, {kDrawable}, drawable_mask_bounds},
    {"gimp-drawable-mask-intersect", 1, {kDrawable}, drawable_mask_intersect},
    {"gimp-drawable-has-alpha", 1, {kDrawable}, drawable_has_alpha},
    {"gimp-drawable-is-indexed", 1, {kDrawable}, drawable_is_indexed},
    {"gimp-drawable-get-format", 1, {kDrawable}, drawable_get_format},
    {"gimp-item-is-valid", 1, {ParamType::Item}, item_is_valid},
    {"gimp-item-get-image", 1, {ParamType::Item}, item_get_image},
    {"gimp-image-get-precision", 1, {ParamType::Image}, image_get_precision},
    {"gimp-plugin-enable-precision", 0, {}, plugin_enable_precision},
    {"gimp-plugin-precision-enabled", 0, {}, plugin_precision_enabled},
    {"gimp-drawable-merge-shadow", 2, {kDrawable, kInt32}, drawable_merge_shadow},
    {"gimp-drawable-update", 5, {kDrawable, kInt32, kInt32, kInt32, kInt32}, drawable_update},
    {"gimp-displays-flush", 0, {}, displays_flush},
    {"gimp-progress-init", 2, {kString, ParamType::Display}, progress_init},
    {"gimp-progress-update", 1, {ParamType::Float}, progress_update},
    {"gimp-message", 1, {kString}, message},
    {"gimp-procedural-db-get-data-size", 1, {kString}, get_data_size},
    {"gimp-procedural-db-get-data", 1, {kString}, get_data},
    {"gimp-procedural-db-set-data", 3, {kString, kInt32, ParamType::Int8Array}, set_data},
};

// The memory a list of parameters takes, about.
size_t params_bytes(const std::vector<Param>& params) {
  size_t bytes = 0;
  for (const Param& p : params) {
    // Adds each parameter's own size to the contents it holds elsewhere. Sizes are used rather
    // than capacities, so the true figure can be higher.
    bytes += sizeof(Param) + (p.text ? p.text->size() : 0) + p.integers.size() * sizeof(int32_t) + p.bytes.size() +
             p.reals.size() * sizeof(double) + p.colors.size() * sizeof(wire2::Color);
    for (const wire2::Text& t : p.texts) bytes += sizeof(wire2::Text) + (t ? t->size() : 0);
    if (p.parasite) bytes += p.parasite->name.size() + p.parasite->data.size();
  }
  return bytes;
}

bool arguments_fit(const HostProcedure& procedure, const std::vector<Param>& args) {
  // The count is tested first, which keeps the loop within the entry's type array.
  if (args.size() != procedure.arity) return false;
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].type != procedure.arg_types[i]) return false;
  return true;
}

}  // namespace

const HostProcedure* find_host_procedure(std::string_view name) {
  // The names are compared by content, one after another. The pointer returned stays good for the
  // whole program, as the table is static.
  for (const HostProcedure& procedure : kHostProcedures)
    if (name == procedure.name) return &procedure;
  return nullptr;
}

std::vector<wire2::Param> call_host_procedure(HostCallContext& context, const std::string& name,
                                             const std::vector<wire2::Param>& args) {
  // The call is counted before the test: with a maximum of 3, the third call passes and the fourth
  // throws. Calls that end in a calling error count too.
  if (++context.tally.calls > context.tally.limits.max_calls)
    throw LimitExceeded("the plug-in made more than " + std::to_string(context.tally.limits.max_calls) +
                        " calls into the host");
  const HostProcedure* procedure = find_host_procedure(name);
  Answer answer = procedure && arguments_fit(*procedure, args) ? procedure->handler(context, args) : calling_error();
  // The call is charged after its handler has run, so messages and progress the handler reported
  // have taken their share of the budget first. A handler that throws leaves no entry for its
  // call.
  if (context.tally.keep(context.report.calls.size(), name.size() + params_bytes(args) + params_bytes(answer)))
    context.report.calls.push_back({name, args, answer});
  else
    ++context.report.omitted.calls;
  return answer;
}

bool RunTally::keep(size_t entries, size_t bytes) {
  // Entries are limited for each list, but bytes are one budget shared by the lists that use
  // keep(). The second test stops the subtraction from wrapping below zero. With a limit of 100
  // and 90 used, 10 more bytes fit and 11 do not; a refusal leaves the count as it was, so a
  // smaller entry may still fit later.
  if (entries >= limits.max_kept_entries || kept_bytes > limits.max_kept_bytes ||
      bytes > limits.max_kept_bytes - kept_bytes)
    return false;
  kept_bytes += bytes;
  return true;
}

}  // namespace host
