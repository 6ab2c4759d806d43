/*
 * Sets each pixel's alpha to the midpoint of its largest and smallest colour sample. The colour is
 * copied from src, while the extremes come from perceptual, which may be the same row. toalpha_row
 * picks the loop for a sample type: 8-bit rows go four pixels at a time with a scalar loop for the
 * rest, wider integers share one template, half and float share another that works in double, and
 * double has its own loop. No state is kept between calls.
 */
#include "pass/lightness_pass.h"

#include "pass/half.h"

#include <math.h>
#include <string.h>

/* The lightness of 0..255 components is exact in small integers:
 * floor((max + min) / 2) needs no wider type than 16 bits. */
static inline uint8_t
max (uint8_t a, uint8_t b)
{
  return b < a ? a : b;
}

static inline uint8_t
min (uint8_t a, uint8_t b)
{
  return b > a ? a : b;
}

static inline void
render_pixel (const uint8_t *s, const uint8_t *p, uint8_t *d)
{
  uint8_t hi = max (p[0], max (p[1], p[2]));
  uint8_t lo = min (p[0], min (p[1], p[2]));

  d[0] = s[0];
  d[1] = s[1];
  d[2] = s[2];
  d[3] = (uint8_t) ((hi + lo) >> 1);
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The lanes have r in the low byte only on little-endian machines; elsewhere the other branch
// reports 0 pixels done and the scalar loops take the whole row.
typedef uint32_t Words __attribute__ ((vector_size (16)));  /* 4 pixels */
typedef uint8_t  Bytes __attribute__ ((vector_size (16)));

// Compared as sixteen bytes, not four words, so that each sample is chosen on its own: the
// comparison gives a mask per byte and the conditional picks by it.
static inline Words
bytewise_max (Words a, Words b)
{
  Bytes x = (Bytes) a, y = (Bytes) b;
  return (Words) (y < x ? x : y);
}

static inline Words
bytewise_min (Words a, Words b)
{
  Bytes x = (Bytes) a, y = (Bytes) b;
  return (Words) (y > x ? x : y);
}

/* Four RGBA pixels at once: each 32-bit lane holds r | g << 8 | b << 16 |
 * a << 24, so shifting the lane lines g and b up under r. */
static inline size_t
render_four_at_a_time (const uint8_t *__restrict src,
                       const uint8_t *           perceptual,
                       uint8_t       *__restrict dest,
                       size_t                    width)
{
  size_t i = 0;

  for (; i + 4 <= width; i += 4)
    {
      Words v, p, hi, lo, alpha;

      // memcpy asks for no 16-byte alignment, which rows need not have.
      memcpy (&v, src + i * 4, sizeof v);
      memcpy (&p, perceptual + i * 4, sizeof p);
      // Only the low byte of each lane compares just r, g and b; the bytes above mix in alpha, so
      // the mask drops them. For r 200, g 100, b 50 this gives hi 200, lo 50 and alpha 125.
      hi = bytewise_max (bytewise_max (p, p >> 8), p >> 16) & 0xff;
      lo = bytewise_min (bytewise_min (p, p >> 8), p >> 16) & 0xff;
      alpha = ((hi + lo) >> 1) << 24;
      v = (v & 0x00ffffff) | alpha;
      memcpy (dest + i * 4, &v, sizeof v);
    }

  return i;
}
#else
static inline size_t
render_four_at_a_time (const uint8_t *, const uint8_t *, uint8_t *, size_t)
{
  return 0;
}
#endif

void
toalpha_render_row (const uint8_t *src_row,
                    uint8_t       *dest_row,
                    int            width,
                    int            bpp)
{
  int i = 0;

  // The width test comes before the cast because a negative width would turn into a huge size_t;
  // the loop below does nothing for one.
  if (bpp == 4 && width > 0)
    i = (int) render_four_at_a_time (src_row, src_row, dest_row, (size_t) width);

  for (; i < width; i++)
    {
      const uint8_t *s = src_row + (size_t) i * bpp;
      render_pixel (s, s, dest_row + (size_t) i * bpp);
    }
}

void
toalpha_row_u8 (const uint8_t *src,
                const uint8_t *perceptual,
                uint8_t       *dest,
                size_t         width)
{
  // With vectors in use, 8 of 10 pixels are done here and the last 2 by the loop.
  size_t i = render_four_at_a_time (src, perceptual, dest, width);

  for (; i < width; i++)
    render_pixel (src + i * 4, perceptual + i * 4, dest + i * 4);
}

/* Wider integers: the sum is taken one size up, so the floor is exact. */
template <typename Sample, typename Wide>
static inline void
integer_row (const Sample *src,
             const Sample *perceptual,
             Sample       *dest,
             size_t        width)
{
  for (size_t i = 0; i < width; i++)
    {
      const Sample *s = src + i * 4;
      const Sample *p = perceptual + i * 4;
      Sample hi = p[0], lo = p[0];

      hi = p[1] > hi ? p[1] : hi;
      hi = p[2] > hi ? p[2] : hi;
      lo = p[1] < lo ? p[1] : lo;
      lo = p[2] < lo ? p[2] : lo;
      dest[i * 4 + 0] = s[0];
      dest[i * 4 + 1] = s[1];
      dest[i * 4 + 2] = s[2];
      // Two 32-bit samples of 4294967295 need 33 bits for their sum; the 64-bit sum halves back to
      // 4294967295, where a 32-bit one would wrap and give 2147483647.
      dest[i * 4 + 3] = (Sample) (((Wide) hi + (Wide) lo) >> 1);
    }
}

void
toalpha_row_u16 (const uint16_t *src,
                 const uint16_t *perceptual,
                 uint16_t       *dest,
                 size_t          width)
{
  integer_row<uint16_t, uint32_t> (src, perceptual, dest, width);
}

void
toalpha_row_u32 (const uint32_t *src,
                 const uint32_t *perceptual,
                 uint32_t       *dest,
                 size_t          width)
{
  integer_row<uint32_t, uint64_t> (src, perceptual, dest, width);
}

/* fmax and fmin without the library call: a NaN loses to a number. */
static inline double
larger (double a, double b)
{
  // Testing a alone is enough: if b is NaN, a < b is false and a is returned. Only two NaNs give
  // NaN.
  return (a < b || a != a) ? b : a;
}

static inline double
smaller (double a, double b)
{
  return (a > b || a != a) ? b : a;
}

static inline double
midpoint (double hi, double lo)
{
  // Half and float samples arrive widened to double, so even two of the largest floats cannot
  // overflow the sum.
  return (hi + lo) * 0.5;
}

/* Alpha is an opacity: a lightness outside 0..1, from colours out of range,
 * is held to it, and one that is not a number (no colour sample is, or
 * +inf meets -inf) makes the pixel transparent. */
static inline double
opacity (double lightness)
{
  // The negated test catches NaN too; with lightness <= 0 a NaN would reach the next line, fail
  // its test and come out as 1, opaque.
  if (! (lightness > 0))
    return 0;
  return lightness < 1 ? lightness : 1;
}

/* The colour moves as bytes, so NaN payloads and signed zeros survive. */
template <typename Sample, typename Value, Value (*decode) (Sample), Sample (*encode) (Value)>
static inline void
float_row (const Sample *src,
           const Sample *perceptual,
           Sample       *dest,
           size_t        width)
{
  for (size_t i = 0; i < width; i++)
    {
      const Sample *p = perceptual + i * 4;
      // Samples are compared decoded because half bit patterns do not sort like numbers: -1 is
      // 0xbc00, above 1 at 0x3c00.
      Value r = decode (p[0]), g = decode (p[1]), b = decode (p[2]);
      Value hi = larger (r, larger (g, b));
      Value lo = smaller (r, smaller (g, b));

      memcpy (dest + i * 4, src + i * 4, 3 * sizeof (Sample));
      dest[i * 4 + 3] = encode (opacity (midpoint (hi, lo)));
    }
}

static inline double
float_to_double (float v)
{
  return v;
}

static inline float
double_to_float (double v)
{
  return (float) v;
}

/* Halving each first keeps a large sum from overflowing; it is exact but for
 * subnormals, and the one addition is the only rounding. */
static inline double
double_midpoint (double hi, double lo)
{
  return hi * 0.5 + lo * 0.5;
}

void
toalpha_row_half (const uint16_t *src,
                  const uint16_t *perceptual,
                  uint16_t       *dest,
                  size_t          width)
{
  float_row<uint16_t, double, half_to_double, double_to_half> (src, perceptual, dest, width);
}

void
toalpha_row_float (const float *src,
                   const float *perceptual,
                   float       *dest,
                   size_t       width)
{
  float_row<float, double, float_to_double, double_to_float> (src, perceptual, dest, width);
}

void
toalpha_row_double (const double *src,
                    const double *perceptual,
                    double       *dest,
                    size_t        width)
{
  // Double has no wider type here to sum in, so this loop uses double_midpoint instead of going
  // through float_row.
  for (size_t i = 0; i < width; i++)
    {
      const double *p = perceptual + i * 4;
      double hi = larger (p[0], larger (p[1], p[2]));
      double lo = smaller (p[0], smaller (p[1], p[2]));

      memcpy (dest + i * 4, src + i * 4, 3 * sizeof (double));
      dest[i * 4 + 3] = opacity (double_midpoint (hi, lo));
    }
}

size_t
toalpha_sample_size (ToalphaSampleType type)
{
  switch (type)
    {
    case TOALPHA_U8:     return 1;
    case TOALPHA_U16:    return 2;
    case TOALPHA_U32:    return 4;
    case TOALPHA_HALF:   return 2;
    case TOALPHA_FLOAT:  return 4;
    case TOALPHA_DOUBLE: return 8;
    }
  return 0;
}

void
toalpha_row (ToalphaSampleType  type,
             const void        *src,
             const void        *perceptual,
             void              *dest,
             size_t             width)
{
  // Half rows share uint16_t with 16-bit integers, so only the type tells them apart. Rows must be
  // aligned for their sample type.
  switch (type)
    {
    case TOALPHA_U8:
      toalpha_row_u8 ((const uint8_t *) src, (const uint8_t *) perceptual,
                      (uint8_t *) dest, width);
      break;
    case TOALPHA_U16:
      toalpha_row_u16 ((const uint16_t *) src, (const uint16_t *) perceptual,
                       (uint16_t *) dest, width);
      break;
    case TOALPHA_U32:
      toalpha_row_u32 ((const uint32_t *) src, (const uint32_t *) perceptual,
                       (uint32_t *) dest, width);
      break;
    case TOALPHA_HALF:
      toalpha_row_half ((const uint16_t *) src, (const uint16_t *) perceptual,
                        (uint16_t *) dest, width);
      break;
    case TOALPHA_FLOAT:
      toalpha_row_float ((const float *) src, (const float *) perceptual,
                         (float *) dest, width);
      break;
    case TOALPHA_DOUBLE:
      toalpha_row_double ((const double *) src, (const double *) perceptual,
                          (double *) dest, width);
      break;
    }
}
