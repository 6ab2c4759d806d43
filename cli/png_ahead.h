// PNG blocks encoded while the plug-in still runs: each block of the layer's
// image data is compressed from the layer's shadow buffer as soon as every
// tile under the rows it reads has been written there. A tile written again
// into rows already complete, or a shadow that is made anew, ends the early
// work. At the run's end a block is kept only where the layer's merged rows
// are byte for byte the shadow rows it was made from, so the file is the one
// the encoder makes from the final pixels alone. Given a file that can be cut
// back, blocks go into it as soon as they and all before them are done, so
// that they are not held until the run ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "files/png/png_encoder.h"
#include "host/image.h"
#include "host/session.h"

namespace cli {

class OutputFile;
struct Picture;

class PngAhead {
 public:
  // `options` are those the file will be written with; the encoded blocks
  // held at once stay under `max_held_bytes`.
  PngAhead(const PngEncodeOptions& options, size_t max_held_bytes);
  ~PngAhead();
  PngAhead(const PngAhead&) = delete;
  PngAhead& operator=(const PngAhead&) = delete;

  // Sets the observer's shadow hooks for a run on layer `layer_id` of
  // `images`, whose tiles have the given size. `images` must outlive the run.
  void watch(host::RunObserver& observer, const host::ImageModel& images, int32_t layer_id, int tile_width,
             int tile_height);

  // Before the run: the file's head (from the layer's shape and `metadata`,
  // which must be what the file is written with) and the blocks go into
  // `file` while the run goes on; take() cuts it back to what stands. `file`
  // must be able to cut back, and outlive this.
  void write_into(OutputFile& file, PngMetadata metadata);

  // How many blocks the workers have encoded so far, and how many of them
  // are in the file given to write_into.
  size_t blocks_encoded();
  size_t blocks_in_file();

  // After a successful run: the blocks kept, for `ready` of encode_png with
  // the same options and the same sink; none when the picture is not what
  // they were made for. What the file holds of blocks that do not stand is
  // cut off (a failure to is the file's, which then takes no more bytes).
  std::vector<PngBlock> take(const Picture& picture);

 private:
  void shadow_write(const host::Drawable& d, const host::Rect& tile, const std::function<void()>& write);
  bool start(const host::Drawable& d);
  void stop();  // no block is begun after it; waits for those under way
  void run_end(bool succeeded);
  bool ready(size_t index) const;  // under mutex_
  void work();
  void write_done_blocks();  // on a worker

  const PngEncodeOptions options_;
  const size_t max_held_bytes_;
  const host::ImageModel* images_ = nullptr;
  int32_t layer_id_ = 0;
  int tile_width_ = 0, tile_height_ = 0;

  // Set when the first tile is written, read-only while workers run.
  bool started_ = false;
  bool given_up_ = false;
  bool verified_ = false;  // by run_end, against the merged layer
  PngPixels pixels_;  // the layer's shape
  host::Encoding encoding_;
  // The shadow, once its first tile is written; set on the host thread under mutex_.
  host::Shadow::View view_;
  bool viewing_ = false;
  PngBlockPlan plan_;

  // The host thread's record of the tiles written, row by tile row.
  std::vector<std::vector<bool>> written_;
  std::vector<int> missing_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char> row_complete_;  // by tile row, under mutex_
  bool stopping_ = false;
  size_t next_ = 0;
  size_t held_bytes_ = 0;
  std::vector<PngBlock> blocks_;
  std::vector<std::thread> workers_;

  // The file blocks go into: one worker writes at a time, under file_mutex_
  // (taken before mutex_).
  OutputFile* file_ = nullptr;
  PngMetadata metadata_;
  std::mutex file_mutex_;
  bool head_written_ = false;
  bool writing_ended_ = false;
  size_t next_to_file_ = 0;
  std::vector<uint64_t> file_ends_;  // the file's size once block i was in it
  size_t first_rewritten_ = SIZE_MAX;  // the first block in the file that does not stand, by run_end
};

}  // namespace cli
