#include "cli/png_ahead.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "cli/output_file.h"
#include "files/picture.h"

namespace cli {

PngAhead::PngAhead(const PngEncodeOptions& options, size_t max_held_bytes)
    : options_(options), max_held_bytes_(max_held_bytes) {}

PngAhead::~PngAhead() { stop(); }

void PngAhead::watch(host::RunObserver& observer, const host::ImageModel& images, int32_t layer_id,
                     int tile_width, int tile_height) {
  images_ = &images;
  layer_id_ = layer_id;
  tile_width_ = tile_width;
  tile_height_ = tile_height;
  observer.around_shadow_write = [this](const host::Drawable& d, const host::Rect& tile,
                                        const std::function<void()>& write) { shadow_write(d, tile, write); };
  observer.before_shadow_moves = [this](const host::Drawable& d) {
    if (d.id == layer_id_) stop(), given_up_ = true;
  };
  observer.on_run_end = [this](bool succeeded) { run_end(succeeded); };
}

void PngAhead::write_into(OutputFile& file, PngMetadata metadata) {
  file_ = &file;
  metadata_ = std::move(metadata);
}

bool PngAhead::start(const host::Drawable& d) {
  started_ = true;
  const bool eight = d.encoding.precision == host::Precision::U8;
  if (!host::is_rgb(d.format) || !(eight || d.encoding.precision == host::Precision::U16) || tile_width_ <= 0 ||
      tile_height_ <= 0)
    return false;
  pixels_ = {d.width, d.height, host::channel_count(d.format), eight ? 8 : 16, d.pixels.data(), 0, {}};
  // A block's rows as the shadow has them, from its tiles and the layer's pixels.
  pixels_.read_row = [this](size_t y, uint8_t* out) { view_.read(host::Rect{0, int(y), pixels_.width, 1}, out); };
  encoding_ = d.encoding;
  if (!plan_png_blocks(pixels_, options_, plan_).empty()) return false;
  const size_t columns = (size_t(d.width) + size_t(tile_width_) - 1) / size_t(tile_width_);
  const size_t rows = (size_t(d.height) + size_t(tile_height_) - 1) / size_t(tile_height_);
  written_.assign(rows, std::vector<bool>(columns, false));
  missing_.assign(rows, int(columns));
  row_complete_.assign(rows, 0);
  blocks_.assign(plan_.blocks, PngBlock{});
  file_ends_.assign(plan_.blocks, 0);
  // The host and the plug-in keep about one of the file's cores busy
  // meanwhile (the host waits while the plug-in works on a tile); with no
  // core left (many files at once) early work only slows the run. At two
  // cores one encoder beside the run is measured faster, never slower.
  // The run leaves the encoder about a block a millisecond to keep up with:
  // a few threads do, more only slow the run down.
  constexpr int kMostThreads = 6;
  const int spare = int(std::min<size_t>(png_threads(options_), plan_.blocks)) - 1;
  if (spare < 1) return false;
  const int threads = std::min(spare, kMostThreads);
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  return true;
}

void PngAhead::shadow_write(const host::Drawable& d, const host::Rect& tile, const std::function<void()>& write) {
  if (d.id != layer_id_ || given_up_) return write();
  if (!started_) {
    // Memory or threads this needs and cannot have cost the early work, not the run.
    try {
      if (!start(d)) given_up_ = true;
    } catch (const std::exception&) {
      stop();
      given_up_ = true;
    }
  }
  const size_t row = size_t(tile.y / tile_height_), column = size_t(tile.x / tile_width_);
  const host::Rect grid_tile{int(column) * tile_width_, int(row) * tile_height_,
                             std::min(tile_width_, d.width - int(column) * tile_width_),
                             std::min(tile_height_, d.height - int(row) * tile_height_)};
  // Workers read the shadow's tiles against the layer's pixels: only a
  // shadow that stays tiled on this grid, over the same pixels, will do.
  const bool same_shadow = d.shadow.empty() ? !viewing_ : viewing_ && view_.of(d, d.shadow);
  const bool fits = !given_up_ && tile == grid_tile && same_shadow && d.width == pixels_.width &&
                    d.height == pixels_.height && d.encoding == encoding_ &&
                    host::channel_count(d.format) == pixels_.channels && row < written_.size() &&
                    column < written_[row].size();
  // Workers read only rows whose every tile is written: writing such a row
  // again, or a shadow unlike the one they read, ends their work first.
  if (!fits || missing_[row] == 0) {
    stop();
    given_up_ = true;
    return write();
  }
  write();
  if (!viewing_) {
    if (!d.shadow.tiled()) {
      stop();
      given_up_ = true;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    view_ = d.shadow.view(d);
    viewing_ = true;
  }
  if (written_[row][column]) return;
  written_[row][column] = true;
  if (--missing_[row] > 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    row_complete_[row] = 1;
  }
  changed_.notify_all();
}

bool PngAhead::ready(size_t index) const {
  const size_t first = plan_.first_row_read(index) / size_t(tile_height_);
  const size_t last = (plan_.end_row(index) - 1) / size_t(tile_height_);
  for (size_t r = first; r <= last; ++r)
    if (!row_complete_[r]) return false;
  return true;
}

void PngAhead::work() {
  std::unique_ptr<PngBlockEncoder> encoder;
  for (;;) {
    size_t index = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto go_on = [&] {
        return stopping_ || (next_ < plan_.blocks && held_bytes_ < max_held_bytes_ && ready(next_));
      };
      if (!go_on()) {
        // A worker with nothing to do holds no buffers: only the blocks
        // being encoded take memory beside the layer.
        lock.unlock();
        encoder.reset();
        lock.lock();
      }
      changed_.wait(lock, go_on);
      if (stopping_) return;
      index = next_++;
    }
    PngBlock block;
    try {
      if (!encoder) encoder = std::make_unique<PngBlockEncoder>(plan_, options_);
      block = encoder->encode(pixels_, index);
    } catch (const std::bad_alloc&) {
      block = PngBlock{};  // left for the encoder after the run
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_bytes_ += block.deflated.size();
      blocks_[index] = std::move(block);
    }
    write_done_blocks();
  }
}

void PngAhead::write_done_blocks() {
  if (!file_) return;
  std::lock_guard<std::mutex> file_lock(file_mutex_);
  const PngSink sink = [this](const uint8_t* data, size_t size) { return file_->write(data, size); };
  while (!writing_ended_) {
    PngBlock piece;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The last block ends the stream with the checksum of all: it is written after the run.
      if (stopping_ || next_to_file_ + 1 >= plan_.blocks || !blocks_[next_to_file_].done) return;
      PngBlock& block = blocks_[next_to_file_];
      if (!block.error.empty()) {
        writing_ended_ = true;
        return;
      }
      piece.deflated = std::move(block.deflated);
      piece.crc = block.crc;
    }
    const size_t held = piece.deflated.size();
    bool written = true;
    if (!head_written_) {
      std::vector<uint8_t> head;
      written = png_head(pixels_, metadata_, head).empty() && file_->write(head.data(), head.size());
      head_written_ = written;
    }
    written = written && write_png_block(sink, piece);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      PngBlock& block = blocks_[next_to_file_];
      held_bytes_ -= held;
      if (written) {
        block.in_file = true;
        file_ends_[next_to_file_++] = file_->size();
      } else {
        block.done = false;  // its bytes are gone: encoded again after the run
        writing_ended_ = true;
      }
    }
    changed_.notify_all();
  }
}

size_t PngAhead::blocks_encoded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_t(std::count_if(blocks_.begin(), blocks_.end(), [](const PngBlock& b) { return b.done; }));
}

size_t PngAhead::blocks_in_file() {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_t(std::count_if(blocks_.begin(), blocks_.end(), [](const PngBlock& b) { return b.in_file; }));
}

void PngAhead::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void PngAhead::run_end(bool succeeded) {
  stop();
  const host::Drawable* layer = images_ ? images_->drawable(layer_id_) : nullptr;
  if (!succeeded || given_up_ || !started_ || !viewing_ || !layer || !view_.of(*layer, layer->shadow) ||
      layer->encoding != encoding_ || host::channel_count(layer->format) != pixels_.channels) {
    blocks_.clear();
    return;
  }
  verified_ = true;
  // A block stands only where the merge left the layer's rows as the shadow
  // rows it read; the blocks are compared on the file's threads, as the
  // workers are done.
  std::vector<char> stands(blocks_.size(), 0);
  host::in_parts(std::min(4, int(png_threads(options_))), blocks_.size(), [&](size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      const int from = int(plan_.first_row_read(i)), to = int(plan_.end_row(i));
      stands[i] = blocks_[i].done && blocks_[i].error.empty() &&
                  layer->shadow.matches(*layer, host::Rect{0, from, layer->width, to - from});
    }
  });
  for (size_t i = 0; i < blocks_.size(); ++i) {
    PngBlock& block = blocks_[i];
    if (stands[i]) continue;
    if (block.done && block.error.empty() && block.in_file) first_rewritten_ = std::min(first_rewritten_, i);
    block = PngBlock{};
  }
  // What follows a block that is written again is written again too.
  for (size_t i = first_rewritten_; i < blocks_.size(); ++i)
    if (blocks_[i].in_file) blocks_[i] = PngBlock{};
}

std::vector<PngBlock> PngAhead::take(const Picture& picture) {
  stop();
  const PngPixels final_pixels = picture.format == SampleFormat::F32 ? PngPixels{} : png_pixels_of(picture);
  const bool stand = verified_ && final_pixels.width == pixels_.width && final_pixels.height == pixels_.height &&
                     final_pixels.channels == pixels_.channels && final_pixels.bit_depth == pixels_.bit_depth;
  if (!stand) blocks_.clear();
  // The file keeps its head and the blocks before the first that does not stand.
  size_t kept = 0;
  while (kept < blocks_.size() && blocks_[kept].in_file) ++kept;
  if (file_ && head_written_) file_->cut_back(kept == 0 ? 0 : file_ends_[kept - 1]);
  head_written_ = false;
  return std::move(blocks_);
}

}  // namespace cli
