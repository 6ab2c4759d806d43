#include "pass/srgb_curve.h"

#include <math.h>
#include <stdint.h>

#include <vector>

#include "pass/half.h"

double
toalpha_srgb_encode (double linear)
{
  double a = fabs (linear);
  double e = a <= 0.04045 / 12.92 ? 12.92 * a : 1.055 * pow (a, 1.0 / 2.4) - 0.055;

  return linear < 0 ? -e : e;
}

/* An unsigned code of `top` steps to the code of its encoding. */
static double
encoded_code (uint32_t code, double top)
{
  return nearbyint (fmin (fmax (toalpha_srgb_encode (code / top), 0.0), 1.0) * top);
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
