/*
 * Copies rows from a decoder thread into a picture's canvas while the host, on another thread,
 * serves a plug-in that reads the same pixels. The decoder calls put() block by block and then
 * finish(); the host runs the callbacks that watch() installs, which block in wait_rows() until
 * enough rows are counted in `rows_`. Canvas pointer, row count and state are shared under
 * `mutex_`. While the host adds an alpha channel, put() sets rows aside and places them later, in
 * order.
 */
#include "host/row_feed.h"

#include <chrono>
#include <cstring>
#include <string>
#include <unordered_set>

#include "host/process.h"

namespace cli {
namespace {

// Calls that neither read nor change a drawable's pixels: they are served
// at once while rows are still coming. Any other waits for every row.
bool leaves_pixels(const std::string& procedure) {
  static const std::unordered_set<std::string> kCalls = {
      // GIMP 2.10
      "gimp-drawable-width", "gimp-drawable-height", "gimp-drawable-bpp", "gimp-drawable-is-rgb",
      "gimp-drawable-is-gray", "gimp-drawable-is-indexed", "gimp-drawable-has-alpha", "gimp-drawable-type",
      "gimp-drawable-offsets", "gimp-drawable-mask-bounds", "gimp-drawable-mask-intersect", "gimp-item-is-layer",
      "gimp-item-is-valid", "gimp-item-get-image", "gimp-image-get-precision", "gimp-image-width",
      "gimp-image-height", "gimp-image-base-type", "gimp-progress-init", "gimp-progress-update",
      "gimp-progress-end", "gimp-procedural-db-get-data-size", "gimp-procedural-db-get-data",
      "gimp-plugin-enable-precision", "gimp-drawable-get-format",
      // GIMP 3
      "gimp-item-id-is-text-layer", "gimp-item-id-is-group-layer", "gimp-item-id-is-layer",
      "gimp-item-id-is-valid", "gimp-image-id-is-valid", "gimp-image-get-parasite", "gimp-image-get-color-profile",
      "gimp-drawable-get-width", "gimp-drawable-get-height", "gimp-drawable-get-bpp", "gimp-drawable-get-offsets",
      "gimp-pdb-get-data", "gimp-progress-set-text"};
  return kCalls.count(procedure) != 0;
}

constexpr char kAddAlpha[] = "gimp-layer-add-alpha";
// How often a wait for rows looks at the cancel descriptor.
constexpr std::chrono::milliseconds kCancelPoll{20};

}  // namespace

RowFeed::RowFeed(uint8_t* canvas, int width, int height, int bands, int sample_bytes, int first_rows)
    : width_(width),
      height_(height),
      pixel_bytes_(size_t(bands) * size_t(sample_bytes)),
      decoded_alpha_(bands == 4),
      opaque_(host::opaque_alpha(sample_bytes == 2 ? host::Precision::U16 : host::Precision::U8)),
      rows_(first_rows),
      canvas_(canvas),
      alpha_(bands == 4) {}

RowFeed::~RowFeed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    canvas_ = nullptr;
  }
  // Joined with the lock given up: a decoder inside put() or finish() needs it to reach its end,
  // and holding it here would hang both threads.
  if (decoder_.joinable()) decoder_.join();
}

bool RowFeed::put(const uint8_t* rows, int count) {
  // A plain lock would stall the decoder for the whole alpha conversion. If the try fails and the
  // flag is set, the rows go to `held_`, which put() and finish() alone touch, so it needs no
  // lock.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock) {
    // While the host works on the canvas (adds the alpha channel), the rows
    // wait beside it and the decoder goes on.
    if (host_holds_canvas_) {
      held_.insert(held_.end(), rows, rows + size_t(count) * size_t(width_) * pixel_bytes_);
      held_rows_ += count;
      return !stopped_;
    }
    lock.lock();
  }
  if (stopped_) return false;
  // Held rows come before the new ones in the picture and place() writes at `rows_`, so they go
  // first. The swap also frees their memory.
  if (held_rows_ > 0) {
    place(held_.data(), held_rows_);
    PageBytes().swap(held_);
    held_rows_ = 0;
  }
  place(rows, count);
  changed_.notify_all();
  return true;
}

void RowFeed::place(const uint8_t* rows, int count) {
  // Rows past the bottom are cut: at height 100 with 96 rows in, a block of 8 places 4. The count
  // advances even without a canvas.
  count = std::min(count, height_ - rows_);
  if (canvas_) {
    const size_t pixels = size_t(width_) * size_t(count);
    const size_t in_row = size_t(width_) * pixel_bytes_;
    if (!alpha_ || decoded_alpha_) {  // the samples as decoded
      std::memcpy(canvas_ + size_t(rows_) * in_row, rows, pixels * pixel_bytes_);
    } else {
      // The added sample moves the row starts too: at width 100, 3 bytes a pixel become 4 and row
      // 10 starts at byte 4000, not 3000.
      const size_t out_bytes = pixel_bytes_ + opaque_.size();
      uint8_t* to = canvas_ + size_t(rows_) * size_t(width_) * out_bytes;
      if (pixel_bytes_ == 3) {
        for (size_t i = 0; i < pixels; ++i, rows += 3, to += 4) {
          to[0] = rows[0];
          to[1] = rows[1];
          to[2] = rows[2];
          to[3] = opaque_[0];
        }
      } else {
        for (size_t i = 0; i < pixels; ++i, rows += pixel_bytes_, to += out_bytes) {
          std::memcpy(to, rows, pixel_bytes_);
          std::memcpy(to + pixel_bytes_, opaque_.data(), opaque_.size());
        }
      }
    }
  }
  rows_ += count;
}

void RowFeed::finish(bool decoded, std::string note) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::Decoding) return;
  if (held_rows_ > 0 && !stopped_) place(held_.data(), held_rows_);
  // Success reported with rows missing still counts as a failure. A second finish() changes
  // nothing, as the state has left Decoding.
  state_ = decoded && rows_ == height_ ? State::Decoded : State::Failed;
  note_ = std::move(note);
  decoded_at_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

std::chrono::steady_clock::time_point RowFeed::decoded_at() {
  std::lock_guard<std::mutex> lock(mutex_);
  return decoded_at_;
}

std::string RowFeed::note() {
  std::lock_guard<std::mutex> lock(mutex_);
  return note_;
}

void RowFeed::retarget(uint8_t* canvas, bool alpha) {
  std::lock_guard<std::mutex> lock(mutex_);
  canvas_ = canvas;
  alpha_ = alpha;
}

void RowFeed::moving_canvas(const std::function<uint8_t*()>& move) {
  std::lock_guard<std::mutex> lock(mutex_);
  canvas_ = nullptr;  // should the move throw
  canvas_ = move();
}

std::chrono::nanoseconds RowFeed::wait_rows(int rows, int cancel_fd) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (rows_ >= rows) return {};
  const auto start = std::chrono::steady_clock::now();
  // The cancel descriptor is looked at after 20 ms without a notification. Rows that came in
  // before a failure are still granted: with 50 in, a wait for 40 returns and one for 60 throws.
  while (rows_ < rows && state_ == State::Decoding) {
    if (changed_.wait_for(lock, kCancelPoll) == std::cv_status::timeout && host::cancel_requested(cancel_fd))
      throw host::ChannelError("the run was interrupted", host::ChannelError::Reason::Cancelled);
  }
  if (rows_ < rows) throw RowsFailed();
  return std::chrono::steady_clock::now() - start;
}

bool RowFeed::wait_all() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return state_ != State::Decoding; });
  return state_ == State::Decoded;
}

void RowFeed::watch(host::RunObserver& observer, host::ImageModel& images, int32_t layer_id, int cancel_fd) {
  observer.before_rows = [this, layer_id, cancel_fd](const host::Drawable& d, int rows) {
    return d.id == layer_id ? wait_rows(rows, cancel_fd) : std::chrono::nanoseconds{};
  };
  // Asked while the alpha is added, with the lock taken (below).
  observer.rows_in = [this, layer_id](const host::Drawable& d) { return d.id == layer_id ? rows_ : d.height; };
  observer.around_call = [this, &images, layer_id, cancel_fd](const std::string& procedure,
                                                               const std::function<void()>& answer) {
    std::chrono::nanoseconds waited{};
    if (leaves_pixels(procedure)) {
      answer();
      return waited;
    }
    if (procedure != kAddAlpha) {
      waited = wait_rows(height_, cancel_fd);
      answer();
      return waited;
    }
    // The alpha is added to the rows decoded so far only, so the pages of
    // the rows to come stay untouched; the decoder, kept off the canvas
    // meanwhile, then writes those with their alpha.
    struct Holding {
      std::atomic<bool>& flag;
      ~Holding() { flag = false; }
    } holding{host_holds_canvas_};
    // Raised before the lock is taken, so that a put() finding the mutex busy with the conversion
    // sees it. On leaving, even by an exception, the lock is released first and the flag cleared
    // after it.
    host_holds_canvas_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    answer();
    // Adding a channel can move the pixels to new memory, so pointer and alpha flag are read again
    // before the decoder may write.
    const host::Drawable* layer = images.drawable(layer_id);
    if (layer) {
      canvas_ = const_cast<uint8_t*>(layer->pixels.data());
      alpha_ = host::has_alpha(layer->format);
    }
    return waited;
  };
}

std::shared_ptr<RowSink> make_row_feed(Picture& picture, int first_rows) {
  // The feed keeps a bare pointer into `picture.pixels`; code that moves or frees that buffer
  // while rows still come must go through moving_canvas() or retarget().
  return std::make_shared<RowFeed>(picture.pixels.data(), picture.width, picture.height, picture.bands,
                                   bytes_per_sample(picture.format), first_rows);
}

}  // namespace cli
