// Ending a whole raw deflate stream so that more may follow it: its final
// block's BFINAL bit is cleared and an empty stored block appended, so that
// it ends byte-aligned, as a sync flush ends a piece of a longer stream.
// This lets a compressor that can only write whole streams write the pieces
// of one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cli {

struct DeflateEnds {
  size_t final_block_bit = 0;  // where the final block's header begins, in bits from the start
  size_t end_bit = 0;          // one past its end-of-block code
};

// Walks the blocks of a raw deflate stream (their headers and codes, not the
// data they make) to its final block. False unless `data` holds exactly one
// well-formed stream, with no more than its padding after the final block.
bool walk_deflate(const uint8_t* data, size_t size, DeflateEnds& ends);

// The bytes the stream takes once opened for more (`ends` walked from it):
// at least its own size, at most 5 bytes more.
inline size_t opened_deflate_size(const DeflateEnds& ends) { return (ends.end_bit + 3 + 7) / 8 + 4; }

// Rewrites the walked stream in `data` so that it ends in an empty stored
// block, not a final one; `data` has room for opened_deflate_size(ends)
// bytes.
void open_deflate_end(uint8_t* data, const DeflateEnds& ends);

}  // namespace cli
