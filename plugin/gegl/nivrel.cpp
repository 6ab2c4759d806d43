/* The GEGL operation nivrel:nivrel: the same pass as the plug-ins, as a
 * point filter GEGL runs on any rectangle and thread.  GIMP 3 applies it as
 * a non-destructive filter with an on-canvas preview; GIMP 2.10 lists it in
 * its GEGL Operation tool.
 *
 * gegl-op.h includes this file several times, once for the properties (there
 * are none) and once for the code. */
#include <glib/gi18n-lib.h>

#ifdef GEGL_PROPERTIES

/* No properties: the plug-ins' colour argument enters no computation. */

#else

#define GEGL_OP_POINT_FILTER
#define GEGL_OP_NAME     nivrel
#define GEGL_OP_C_SOURCE nivrel.cpp

#include "gegl-op.h"

#include <string.h>

#include "pass/babl_pixels.h"

/* babl's names for the sample types the pass has. */
static const char *const sample_types[] = { "u8", "u16", "u32", "half", "float", "double" };

/* The RGBA form of each colour model GEGL may hand over: the same tone
 * curve, so that the lightness is that of the values as stored. */
struct ModelForm
{
  const char *model;
  const char *rgba;
};

static const ModelForm model_forms[] =
{
  { "R'G'B'A", "R'G'B'A" }, { "R'G'B'", "R'G'B'A" }, { "R'aG'aB'aA", "R'G'B'A" },
  { "Y'A", "R'G'B'A" },     { "Y'", "R'G'B'A" },     { "Y'aA", "R'G'B'A" },
  { "R~G~B~A", "R~G~B~A" }, { "R~G~B~", "R~G~B~A" }, { "R~aG~aB~aA", "R~G~B~A" },
  { "Y~A", "R~G~B~A" },     { "Y~", "R~G~B~A" },     { "Y~aA", "R~G~B~A" },
  { "RGBA", "RGBA" },       { "RGB", "RGBA" },       { "RaGaBaA", "RGBA" },
  { "YA", "RGBA" },         { "Y", "RGBA" },         { "YaA", "RGBA" },
};

/* The format the pass works in for pixels that come in `source`: RGBA of
 * the source's own sample type, curve and space, the format a GIMP 3 layer
 * with alpha has, so that colours pass bit for bit and alpha is what the
 * GIMP 3 plug-in gives.  Gray becomes RGB of the same curve; other models
 * and sample types R'G'B'A float. */
static const Babl *
work_format (const Babl *source)
{
  const char *model = "R'G'B'A";
  const char *type = "float";
  const Babl *space = NULL;
  char        name[32];

  if (source != NULL)
    {
      const char *encoding = babl_format_get_encoding (source);
      const char *blank = strrchr (encoding, ' ');

      space = babl_format_get_space (source);
      if (babl_space_is_cmyk (space) || babl_space_is_gray (space))
        space = NULL;

      if (blank != NULL)
        {
          size_t model_length = (size_t) (blank - encoding);

          for (const ModelForm &form : model_forms)
            if (strlen (form.model) == model_length &&
                strncmp (encoding, form.model, model_length) == 0)
              {
                for (const char *sample : sample_types)
                  if (strcmp (blank + 1, sample) == 0)
                    {
                      model = form.rgba;
                      type = sample;
                    }
                break;
              }
        }
    }

  g_snprintf (name, sizeof name, "%s %s", model, type);
  return babl_format_with_space (name, space);
}

static void
prepare (GeglOperation *operation)
{
  const Babl *format = work_format (gegl_operation_get_source_format (operation, "input"));

  gegl_operation_set_format (operation, "input", format);
  gegl_operation_set_format (operation, "output", format);
}

/* Pixels a block: the perceptual copy lives on the stack, 8 KiB at most.
 * GEGL works in place after another point filter (in_buf == out_buf): the
 * pass reads each pixel before it writes that pixel, and no other. */
enum { BLOCK_PIXELS = 256, PIXEL_BYTES_MAX = 32 };

static gboolean
process (GeglOperation       *operation,
         void                *in_buf,
         void                *out_buf,
         glong                samples,
         const GeglRectangle *roi,
         gint                 level)
{
  ToalphaFormat  format;
  const guint8  *src = (const guint8 *) in_buf;
  guint8        *dest = (guint8 *) out_buf;
  guint8         scratch[BLOCK_PIXELS * PIXEL_BYTES_MAX];

  (void) roi;
  (void) level;

  /* The format prepare chose; its conversions are babl's cached ones. */
  if (! toalpha_format_prepare (&format, gegl_operation_get_format (operation, "output")))
    return FALSE;

  for (glong done = 0; done < samples; done += BLOCK_PIXELS)
    {
      size_t        width = (size_t) MIN (samples - done, (glong) BLOCK_PIXELS);
      size_t        offset = (size_t) done * format.pixel_size;

      toalpha_render_pixels (&format, src + offset, dest + offset, scratch, width);
    }

  return TRUE;
}

static void
gegl_op_class_init (GeglOpClass *klass)
{
  GeglOperationClass            *operation_class = GEGL_OPERATION_CLASS (klass);
  GeglOperationPointFilterClass *point_filter_class = GEGL_OPERATION_POINT_FILTER_CLASS (klass);

  operation_class->prepare = prepare;
  point_filter_class->process = process;

  /* needs-alpha: GIMP's filter dialog gives a layer without alpha one when
   * it merges the filter.  The menu entry is the GIMP 3 plug-in's live
   * procedure, which adds the alpha channel before the filter in any case. */
  gegl_operation_class_set_keys (operation_class,
    "name",            "nivrel:nivrel",
    "title",           "Nivrel",
    "categories",      "color",
    "needs-alpha",     "true",
    "description",     "Sets each pixel's alpha to its lightness, half the sum of its largest and "
                       "smallest colour value, and keeps its colours as they are: black becomes "
                       "transparent, white opaque. It has no settings.",
    NULL);
}

#endif
