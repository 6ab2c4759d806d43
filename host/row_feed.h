// The rows of a picture that a decoder, on a thread of its own, puts into
// the picture's canvas while the plug-in already runs on it: the plug-in
// starts and asks about the layer while the file is decoded, and each tile
// it reads waits only for the rows under it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "files/own_pages.h"
#include "files/picture.h"
#include "files/row_sink.h"
#include "host/image.h"
#include "host/session.h"

namespace cli {

// Thrown into the host's run when the rows it waits for will never come.
class RowsFailed : public std::runtime_error {
 public:
  RowsFailed() : std::runtime_error("the picture could not be decoded") {}
};

class RowFeed : public RowSink {
 public:
  // `canvas` holds `height` rows of `width` pixels of `bands` (3 or 4)
  // samples of `sample_bytes`, with room for an alpha channel; the first
  // `first_rows` rows are in it already.
  RowFeed(uint8_t* canvas, int width, int height, int bands, int sample_bytes, int first_rows);
  // Stops the decoder (its rows are dropped) and waits for its thread.
  ~RowFeed();
  RowFeed(const RowFeed&) = delete;
  RowFeed& operator=(const RowFeed&) = delete;

  // The decoder's thread, which this feed joins.
  void adopt(std::thread decoder) override { decoder_ = std::move(decoder); }

  // The decoder's side. Copies the next `count` rows (packed, in the
  // canvas's sample format, without alpha where the picture has none) into
  // the canvas, adding opaque alpha once the layer has gained it; false
  // when no one wants more rows (the decoder may stop).
  bool put(const uint8_t* rows, int count) override;
  // The decoder's end: every row given (true) or the decoding failed. A
  // `note` tells what the decoder found on the way (damage it read past).
  void finish(bool decoded, std::string note = {}) override;

  // The host's side. Where the rows go from now on: into `canvas`, with an
  // alpha channel or not; nullptr drops them.
  void retarget(uint8_t* canvas, bool alpha);
  // Holds the decoder still while the canvas moves: `move` returns where it went (nullptr: gone).
  void moving_canvas(const std::function<uint8_t*()>& move);
  // Waits until rows [0, rows) are in the canvas, polling `cancel_fd` as the
  // host's waits do, and returns how long it waited; throws RowsFailed when
  // they never will be, and the host's interruption when the cancel
  // descriptor is readable.
  std::chrono::nanoseconds wait_rows(int rows, int cancel_fd);
  // Waits for the decoder's end; false when the decoding failed.
  bool wait_all();
  // When the last row came in (after wait_all).
  std::chrono::steady_clock::time_point decoded_at();
  // The decoder's note, if any (after wait_all).
  std::string note();
  // Serves the run's calls and tiles for the layer being filled.
  void watch(host::RunObserver& observer, host::ImageModel& images, int32_t layer_id, int cancel_fd);

 private:
  enum class State { Decoding, Decoded, Failed };

  // Copies rows into the canvas, with the lock taken.
  void place(const uint8_t* rows, int count);

  const int width_, height_;
  const size_t pixel_bytes_;  // as decoded
  const bool decoded_alpha_;  // the picture has an alpha channel of its own
  const std::vector<uint8_t> opaque_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Decoding;
  int rows_ = 0;                 // in the canvas
  std::chrono::steady_clock::time_point decoded_at_;
  std::string note_;
  uint8_t* canvas_ = nullptr;    // nullptr: rows are dropped
  bool alpha_ = false;           // the canvas has room for alpha after each pixel
  std::atomic<bool> stopped_{false};  // no one waits for rows any more
  // The host works on the canvas: the decoder keeps its rows in `held_`
  // (its own, given back once they are placed) meanwhile.
  std::atomic<bool> host_holds_canvas_{false};
  PageBytes held_;
  int held_rows_ = 0;
  std::thread decoder_;
};

// The feed for a picture read early (a MakeRowSink for ReadOptions::early).
std::shared_ptr<RowSink> make_row_feed(Picture& picture, int first_rows);

}  // namespace cli
