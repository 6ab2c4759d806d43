#include "pass/srgb_curve.h"

#include <math.h>
#include <stdint.h>

#include <cmath>
#include <vector>

#include "pass/half.h"

/* The curve in any floating-point type, its constants rounded to the type,
 * mirrored below zero. */
template <typename Real>
static Real
srgb_curve (Real linear)
{
  Real a = std::fabs (linear);
  Real e = a <= Real (0.04045L) / Real (12.92L)
           ? Real (12.92L) * a
           : Real (1.055L) * std::pow (a, Real (1) / Real (2.4L)) - Real (0.055L);

  return linear < 0 ? -e : e;
}

double
toalpha_srgb_encode (double linear)
{
  return srgb_curve<double> (linear);
}

/* An unsigned code of `top` steps to the code of its encoding.  Double's
 * pow is off by an ulp now and then, which can move a code whose exact
 * value lies within about 2^-20 of a half; those are settled in long
 * double. */
static double
encoded_code (uint32_t code, double top)
{
  double v = fmin (fmax (srgb_curve<double> (code / top), 0.0), 1.0) * top;

  if (fabs (v - floor (v) - 0.5) < 1e-4)
    {
      long double e = srgb_curve<long double> (code / (long double) top);
      return (double) nearbyintl (fminl (fmaxl (e, 0.0L), 1.0L) * top);
    }
  return nearbyint (v);
}

/* The tables: made once, the first time a row of their type is encoded
 * (thread-safe, as local statics are). */
static const uint8_t *
u8_table (void)
{
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t (256);
    for (uint32_t c = 0; c < t.size (); c++)
      t[c] = (uint8_t) encoded_code (c, 255.0);
    return t;
  }();
  return table.data ();
}

static const uint16_t *
u16_table (void)
{
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t (65536);
    for (uint32_t c = 0; c < t.size (); c++)
      t[c] = (uint16_t) encoded_code (c, 65535.0);
    return t;
  }();
  return table.data ();
}

static const uint16_t *
half_table (void)
{
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t (65536);
    for (uint32_t h = 0; h < t.size (); h++)
      t[h] = double_to_half (toalpha_srgb_encode (half_to_double ((uint16_t) h)));
    return t;
  }();
  return table.data ();
}

template <typename Sample>
static void
table_row (const Sample *table, const Sample *src, Sample *dest, size_t width)
{
  for (size_t i = 0; i < width; i++)
    {
      dest[i * 4 + 0] = table[src[i * 4 + 0]];
      dest[i * 4 + 1] = table[src[i * 4 + 1]];
      dest[i * 4 + 2] = table[src[i * 4 + 2]];
    }
}

template <typename Sample, typename Convert>
static void
computed_row (const Sample *src, Sample *dest, size_t width, Convert encode)
{
  for (size_t i = 0; i < width; i++)
    for (size_t c = 0; c < 3; c++)
      dest[i * 4 + c] = encode (src[i * 4 + c]);
}

void
toalpha_srgb_encode_row (ToalphaSampleType  type,
                         const void        *src,
                         void              *dest,
                         size_t             width)
{
  switch (type)
    {
    case TOALPHA_U8:
      table_row (u8_table (), (const uint8_t *) src, (uint8_t *) dest, width);
      break;
    case TOALPHA_U16:
      table_row (u16_table (), (const uint16_t *) src, (uint16_t *) dest, width);
      break;
    case TOALPHA_HALF:
      table_row (half_table (), (const uint16_t *) src, (uint16_t *) dest, width);
      break;
    case TOALPHA_U32:
      computed_row ((const uint32_t *) src, (uint32_t *) dest, width,
                    [] (uint32_t s) { return (uint32_t) encoded_code (s, 4294967295.0); });
      break;
    case TOALPHA_FLOAT:
      computed_row ((const float *) src, (float *) dest, width,
                    [] (float s) { return (float) toalpha_srgb_encode (s); });
      break;
    case TOALPHA_DOUBLE:
      computed_row ((const double *) src, (double *) dest, width,
                    [] (double s) { return toalpha_srgb_encode (s); });
      break;
    }
}
