// binary16 for test expectations, independent of the code under test and of
// the compiler's _Float16 (which not every compiler the project uses has):
// one rounding from long double, to nearest, ties to even.
#pragma once

#include <cmath>
#include <cstdint>

inline long double half_value(uint16_t bits) {
  const int exponent = (bits >> 10) & 31, mantissa = bits & 1023;
  long double v;
  if (exponent == 31)
    v = mantissa ? NAN : INFINITY;
  else if (exponent == 0)
    v = std::ldexp(static_cast<long double>(mantissa), -24);
  else
    v = std::ldexp(static_cast<long double>(1024 + mantissa), exponent - 25);
  return bits & 0x8000 ? -v : v;
}

inline uint16_t half_bits(long double v) {
  if (std::isnan(v)) return 0x7e00;
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const long double a = std::fabs(v);
  if (a >= 65520.0L) return sign | 0x7c00;  // past the last finite half, rounded
  if (a < std::ldexp(1.0L, -14))            // subnormal; 1024 carries into the smallest normal
    return sign | uint16_t(std::nearbyint(std::ldexp(a, 24)));
  int e;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  int exponent = e - 1;
  long double q = std::nearbyint(std::ldexp(a, 10 - exponent));  // in [1024, 2048]
  if (q == 2048) q = 1024, exponent++;
  if (exponent + 15 >= 31) return sign | 0x7c00;
  return sign | uint16_t(((exponent + 15) << 10) | (int(q) - 1024));
}
