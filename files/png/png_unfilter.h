// Undoing PNG's row filters (None, Sub, Up, Average, Paeth) at the machine's
// speed: SSE4.1 where the processor has it, plain C++ elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cli {

enum class UnfilterCode { Fastest, Plain };

constexpr size_t kUnfilterSlack = 8;

// `data` holds `height` rows as inflated from a PNG's image data: each a filter
// type byte, then `row_bytes` bytes. The rows come out unfiltered and packed at
// the start of the same buffer (row y at y * row_bytes). `pixel_bytes` is 3, 4,
// 6 or 8. The buffer must have kUnfilterSlack readable bytes past the rows.
// False on a filter type past 4 (the buffer is then half done).
bool unfilter_rows(uint8_t* data, size_t row_bytes, size_t height, size_t pixel_bytes,
                   UnfilterCode code = UnfilterCode::Fastest);
// The same for rows that follow `prior` (an unfiltered row; nullptr: the
// image's first rows), for image data unfiltered a block of rows at a time.
bool unfilter_rows_below(const uint8_t* prior, uint8_t* data, size_t row_bytes, size_t height, size_t pixel_bytes,
                         UnfilterCode code = UnfilterCode::Fastest);

}  // namespace cli
