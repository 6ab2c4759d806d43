/*
 * Applies the alpha pass to rows of pixels in the RGBA format babl reports for them.
 * toalpha_format_prepare comes first and records the sample type, the pixel size and, where
 * needed, a conversion to perceptual values. toalpha_render_pixels then reads that record for each
 * row and gives toalpha_row the native pixels along with their perceptual form.
 */
#include "plugin/gimp3/pixels.h"

#include <stdio.h>
#include <string.h>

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

int
toalpha_format_prepare (ToalphaFormat *format,
                        const Babl    *native)
{
  const char *encoding;
  const Babl *sample;
  const char *type_name = NULL;
  char        perceptual[32];

  if (native == NULL || babl_format_get_n_components (native) != 4 ||
      ! babl_format_has_alpha (native))
    return 0;

  sample = babl_format_get_type (native, 0);
  // babl keeps one object per type name, so comparing pointers is enough.
  for (const SampleName &s : sample_names)
    if (sample == babl_type (s.name))
      {
        // An encoding refused further down leaves this already written, so *format counts only
        // after a return of 1.
        format->type = s.type;
        type_name = s.name;
      }
  if (type_name == NULL)
    return 0;
  format->pixel_size = 4 * toalpha_sample_size (format->type);

  /* Linear and sRGB-curve pixels alike: the lightness is that of the
   * space's own perceptual values. */
  encoding = babl_format_get_encoding (native);
  if (strncmp (encoding, "R'G'B'A ", 8) == 0)
    format->to_perceptual = NULL;
  else if (strncmp (encoding, "RGBA ", 5) == 0 || strncmp (encoding, "R~G~B~A ", 8) == 0)
    {
      // Keeps the sample type: linear "RGBA u16" is converted to "R'G'B'A u16".
      snprintf (perceptual, sizeof perceptual, "R'G'B'A %s", type_name);
      format->to_perceptual = babl_fish (native, babl_format_with_space (perceptual, native));
    }
  else
    return 0;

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

  if (format->to_perceptual != NULL)
    {
      babl_process (format->to_perceptual, src, scratch, (long) width);
      perceptual = scratch;
    }

  toalpha_row (format->type, src, perceptual, dest, width);
}
