/* IEEE binary16 samples, held as their bit patterns, to and from double.
 * Shared inside the pass; not part of its interface. */
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

/* binary16 <-> double.  Every half is exact in a double, and so is the sum
 * of two, so the midpoint is rounded only once, on the way back. */
static inline double
half_to_double (uint16_t h)
{
  uint64_t sign = (uint64_t) (h & 0x8000) << 48;
  uint64_t exponent = (h >> 10) & 0x1f;
  uint64_t mantissa = h & 0x3ff;
  uint64_t bits;
  double   v;

  if (exponent == 0)                   /* zero and subnormals: steps of 2^-24 */
    {
      v = (double) mantissa * 0x1p-24;
      return sign ? -v : v;
    }
  if (exponent == 0x1f)                /* infinities and NaNs */
    bits = sign | (UINT64_C (0x7ff) << 52) | (mantissa << 42);
  else
    bits = sign | ((exponent - 15 + 1023) << 52) | (mantissa << 42);
  memcpy (&v, &bits, sizeof v);
  return v;
}

/* Rounds to nearest, ties to even, as the default rounding mode does. */
static inline uint16_t
double_to_half (double v)
{
  uint64_t bits;
  uint16_t sign;
  double   a = fabs (v);

  memcpy (&bits, &v, sizeof bits);
  sign = (uint16_t) ((bits >> 48) & 0x8000);

  if (a != a)
    return sign | 0x7e00;
  if (a >= 65520.0)                    /* halfway past the largest half */
    return sign | 0x7c00;
  if (a < 0x1p-14)                     /* subnormal: steps of 2^-24 */
    return sign | (uint16_t) nearbyint (a * 0x1p24);

  /* Normal: keep 10 of the 52 mantissa bits and round on the other 42; a
   * carry out of the mantissa moves the exponent up, as it should. */
  {
    uint64_t exponent = ((bits >> 52) & 0x7ff) - 1023 + 15;
    uint64_t mantissa = bits & ((UINT64_C (1) << 52) - 1);
    uint64_t kept = mantissa >> 42;
    uint64_t rest = mantissa & ((UINT64_C (1) << 42) - 1);
    uint64_t tie = UINT64_C (1) << 41;

    kept |= exponent << 10;
    if (rest > tie || (rest == tie && (kept & 1)))
      kept++;
    return sign | (uint16_t) kept;
  }
}

