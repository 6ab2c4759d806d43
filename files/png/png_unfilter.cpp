#include "files/png/png_unfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define NIVREL_HAVE_SSE41_CODE 1
#endif

namespace cli {
namespace {

// Each row is read from `in` and written to `out`, which lies at or before
// it in the same buffer: every function writes a byte only after it has read
// the input byte at the same position, and never reads input behind it.

enum Filter : uint8_t { kNone, kSub, kUp, kAverage, kPaeth };

int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// `prior` is the row above as unfiltered, nullptr for the first row.
void unfilter_plain(uint8_t type, const uint8_t* in, uint8_t* out, const uint8_t* prior, size_t n, size_t bpp) {
  switch (type) {
    case kNone: std::memmove(out, in, n); return;
    case kSub:
      for (size_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] + (i >= bpp ? out[i - bpp] : 0));
      return;
    case kUp:
      for (size_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] + (prior ? prior[i] : 0));
      return;
    case kAverage:
      for (size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? out[i - bpp] : 0, b = prior ? prior[i] : 0;
        out[i] = uint8_t(in[i] + ((a + b) >> 1));
      }
      return;
    case kPaeth:
      for (size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? out[i - bpp] : 0, b = prior ? prior[i] : 0;
        const int c = i >= bpp && prior ? prior[i - bpp] : 0;
        out[i] = uint8_t(in[i] + paeth(a, b, c));
      }
      return;
  }
}

#ifdef NIVREL_HAVE_SSE41_CODE

// One pixel of up to 8 bytes, each byte widened to a 16-bit lane, from a
// load of 8 bytes: the lanes past the pixel carry bytes that never reach the
// output. (Copying just the pixel's bytes would stall the load behind the
// partial stores.)
__attribute__((target("sse4.1"))) inline __m128i load_pixel(const uint8_t* p) {
  return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Stores the pixel's bytes; a 3-byte pixel as 4, the one past it being
// output the next pixel rewrites and input already read. The pixel size is a
// template argument so that the copy compiles to plain moves.
template <size_t bpp>
__attribute__((target("sse4.1"))) inline __m128i store_pixel(uint8_t* p, __m128i lanes) {
  lanes = _mm_and_si128(lanes, _mm_set1_epi16(0xff));
  const uint64_t bytes = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(lanes, lanes)));
  std::memcpy(p, &bytes, bpp == 3 ? 4 : bpp);
  return lanes;
}

template <size_t bpp>
__attribute__((target("sse4.1"))) void unfilter_sse41(uint8_t type, const uint8_t* in, uint8_t* out,
                                                      const uint8_t* prior, size_t n, size_t) {
  if (type == kNone || (type == kUp && !prior)) {
    std::memmove(out, in, n);
    return;
  }
  if (type == kUp) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
    }
    for (; i < n; ++i) out[i] = uint8_t(in[i] + prior[i]);
    return;
  }
  if (!prior && type == kPaeth) type = kSub;  // with the row above all zero, Paeth predicts the left byte
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (size_t i = 0; i < n; i += bpp) {
    const __m128i x = load_pixel(in + i);
    switch (type) {
      case kSub: a = store_pixel<bpp>(out + i, _mm_add_epi16(x, a)); break;
      case kAverage: {
        const __m128i b = prior ? load_pixel(prior + i) : zero;
        a = store_pixel<bpp>(out + i, _mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1)));
        break;
      }
      default: {  // Paeth
        const __m128i b = load_pixel(prior + i);
        const __m128i to_b = _mm_sub_epi16(b, c), to_a = _mm_sub_epi16(a, c);
        const __m128i pa = _mm_abs_epi16(to_b), pb = _mm_abs_epi16(to_a);
        const __m128i pc = _mm_abs_epi16(_mm_add_epi16(to_b, to_a));
        const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        // Ties go to a, then b, then c.
        __m128i predictor = _mm_blendv_epi8(c, b, _mm_cmpeq_epi16(smallest, pb));
        predictor = _mm_blendv_epi8(predictor, a, _mm_cmpeq_epi16(smallest, pa));
        a = store_pixel<bpp>(out + i, _mm_add_epi16(x, predictor));
        c = b;
        break;
      }
    }
  }
}

bool has_sse41() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1");
}

#endif

}  // namespace

bool unfilter_rows(uint8_t* data, size_t row_bytes, size_t height, size_t pixel_bytes, UnfilterCode code) {
  return unfilter_rows_below(nullptr, data, row_bytes, height, pixel_bytes, code);
}

bool unfilter_rows_below(const uint8_t* prior, uint8_t* data, size_t row_bytes, size_t height, size_t pixel_bytes,
                         UnfilterCode code) {
  using RowFunction = void (*)(uint8_t, const uint8_t*, uint8_t*, const uint8_t*, size_t, size_t);
  RowFunction unfilter = unfilter_plain;
#ifdef NIVREL_HAVE_SSE41_CODE
  static const bool sse41 = has_sse41();
  if (code == UnfilterCode::Fastest && sse41) {
    switch (pixel_bytes) {
      case 3: unfilter = unfilter_sse41<3>; break;
      case 4: unfilter = unfilter_sse41<4>; break;
      case 6: unfilter = unfilter_sse41<6>; break;
      case 8: unfilter = unfilter_sse41<8>; break;
    }
  }
#else
  (void)code;
#endif
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* in = data + y * (row_bytes + 1);
    uint8_t* out = data + y * row_bytes;
    const uint8_t type = in[0];
    if (type > kPaeth) return false;
    unfilter(type, in + 1, out, prior, row_bytes, pixel_bytes);
    prior = out;
  }
  return true;
}

}  // namespace cli
