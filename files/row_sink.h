// Where a decoder that handed its picture over early puts the rest of the
// picture's rows, while the picture is already at work elsewhere. The layer
// above makes it (ReadOptions::early); the readers only put rows into it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace cli {

struct Picture;

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Copies the next `count` rows (packed, in the canvas's sample format,
  // without alpha where the picture has none) into the canvas; false when
  // no one wants more rows (the decoder may stop).
  virtual bool put(const uint8_t* rows, int count) = 0;
  // The decoder's end: every row given (true) or the decoding failed. A
  // `note` tells what the decoder found on the way (damage it read past).
  virtual void finish(bool decoded, std::string note = {}) = 0;
  // The decoder's thread, which the sink joins.
  virtual void adopt(std::thread decoder) = 0;
};

// Makes the sink for `picture`, whose canvas (its pixels' buffer, with room
// for an alpha channel) holds its first `first_rows` rows.
using MakeRowSink = std::function<std::shared_ptr<RowSink>(Picture& picture, int first_rows)>;

}  // namespace cli
