#include "pass/babl_pixels.h"

#include <stdio.h>
#include <string.h>

#include "pass/srgb_curve.h"

struct SampleName
{
  const char        *name;
  ToalphaSampleType  type;
};

static const SampleName sample_names[] =
{
  { "u8",     TOALPHA_U8 },
  { "u16",    TOALPHA_U16 },
  { "u32",    TOALPHA_U32 },
  { "half",   TOALPHA_HALF },
  { "float",  TOALPHA_FLOAT },
  { "double", TOALPHA_DOUBLE },
};

enum SpaceCurve
{
  CURVE_SRGB,
  CURVE_LINEAR,
  CURVE_OTHER
};

/* The tone curve of the format's space, when all three channels share it. */
static SpaceCurve
space_curve (const Babl *format)
{
  double      xw, yw, xr, yr, xg, yg, xb, yb;
  const Babl *trc[3];

  babl_space_get (babl_format_get_space (format), &xw, &yw, &xr, &yr, &xg, &yg, &xb, &yb,
                  &trc[0], &trc[1], &trc[2]);
  if (trc[0] == trc[1] && trc[1] == trc[2])
    {
      if (trc[0] == babl_trc ("sRGB"))
        return CURVE_SRGB;
      if (trc[0] == babl_trc ("linear"))
        return CURVE_LINEAR;
    }
  return CURVE_OTHER;
}

int
toalpha_format_prepare (ToalphaFormat *format,
                        const Babl    *native)
{
  const char *encoding;
  const Babl *sample;
  const char *type_name = NULL;
  char        perceptual[32];
  SpaceCurve  curve;

  if (native == NULL || babl_format_get_n_components (native) != 4 ||
      ! babl_format_has_alpha (native))
    return 0;

  sample = babl_format_get_type (native, 0);
  for (const SampleName &s : sample_names)
    if (sample == babl_type (s.name))
      {
        format->type = s.type;
        type_name = s.name;
      }
  if (type_name == NULL)
    return 0;
  format->pixel_size = 4 * toalpha_sample_size (format->type);
  format->to_perceptual = NULL;

  /* Pixels with a tone curve, the space's own (') or the sRGB one (~), are
   * perceptual as they are stored. */
  encoding = babl_format_get_encoding (native);
  if (strncmp (encoding, "R'G'B'A ", 8) == 0 || strncmp (encoding, "R~G~B~A ", 8) == 0)
    {
      format->perceptual = TOALPHA_AS_STORED;
      return 1;
    }
  if (strncmp (encoding, "RGBA ", 5) != 0)
    return 0;

  /* Linear pixels: the perceptual form is that of the space's own curve, or
   * of the sRGB curve in a space whose curve is linear too, as a linear
   * image's built-in profile is.  The sRGB curve is applied here, exactly
   * (babl's own is good to about 2^-22, which moves a rounding now and
   * then); a space with another curve goes through babl. */
  curve = space_curve (native);
  if (curve != CURVE_OTHER)
    {
      format->perceptual = TOALPHA_SRGB_CURVE;
      return 1;
    }
  snprintf (perceptual, sizeof perceptual, "R'G'B'A %s", type_name);
  format->perceptual = TOALPHA_BY_BABL;
  format->to_perceptual = babl_fish (native, babl_format_with_space (perceptual, native));
  return 1;
}

void
toalpha_render_pixels (const ToalphaFormat *format,
                       const void          *src,
                       void                *dest,
                       void                *scratch,
                       size_t               width)
{
  const void *perceptual = src;

  switch (format->perceptual)
    {
    case TOALPHA_AS_STORED:
      break;
    case TOALPHA_BY_BABL:
      babl_process (format->to_perceptual, src, scratch, (long) width);
      perceptual = scratch;
      break;
    case TOALPHA_SRGB_CURVE:
      toalpha_srgb_encode_row (format->type, src, scratch, width);
      perceptual = scratch;
      break;
    }

  toalpha_row (format->type, src, perceptual, dest, width);
}
