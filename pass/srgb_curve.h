/* The sRGB tone curve applied to linear RGBA samples, exactly: each
 * perceptual sample is the sRGB encoding of the linear one, computed in
 * double and rounded once to the type.  8-bit, 16-bit and half samples go
 * through a table of every code, made on first use.  No babl here.
 *
 * Values outside 0..1 are mirrored below zero and follow the curve above
 * one in the floating-point types; integers are in range by nature. */
#pragma once

#include <stddef.h>

#include "pass/lightness_pass.h"

/* The sRGB encoding of a linear value, mirrored below zero. */
double toalpha_srgb_encode (double linear);

/* Writes the perceptual form of the colour of `width` RGBA pixels of
 * `type` from `src` to `dest`; dest's alpha samples are left as they are
 * (the pass never reads them). */
void toalpha_srgb_encode_row (ToalphaSampleType  type,
                              const void        *src,
                              void              *dest,
                              size_t             width);
