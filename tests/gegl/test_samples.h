// Test pixels for both GEGL comparisons: sample `i` of `pixels`, in
// `precision`, from the generator's `state`. Integers take the state's bytes
// (so every value comes up); floats a value mostly in 0..1, some beyond.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/image.h"
#include "pass/half.h"

namespace gegl_test {

inline void put_sample(std::vector<uint8_t>& pixels, size_t i, host::Precision precision, uint32_t state) {
  const double value = (state >> 8) / double(1 << 24) * 1.4 - 0.2;
  const size_t bytes = host::component_bytes(precision);
  if (precision == host::Precision::Float) {
    const float f = float(value);
    std::memcpy(&pixels[i * 4], &f, 4);
  } else if (precision == host::Precision::Double) {
    std::memcpy(&pixels[i * 8], &value, 8);
  } else if (precision == host::Precision::Half) {
    const uint16_t h = double_to_half(value);
    std::memcpy(&pixels[i * 2], &h, 2);
  } else {
    for (size_t b = 0; b < bytes; ++b) pixels[i * bytes + b] = uint8_t(state >> (8 * (b % 3)));
  }
}

}  // namespace gegl_test
