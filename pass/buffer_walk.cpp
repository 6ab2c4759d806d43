/*
 * Runs the lightness pass over a rectangle of one GEGL buffer into another. The source's own
 * format is checked first, then used for both sides of one iterator; each chunk it hands out is
 * rendered row by row and then counted for the progress report. A single scratch row, shared by
 * all chunks, takes the perceptual copy when the stored pixels cannot serve as one.
 */
#include "pass/buffer_walk.h"

#include "pass/babl_pixels.h"
#include "pass/progress.h"

gboolean
toalpha_buffer (GeglBuffer            *src,
                GeglBuffer            *dest,
                const GeglRectangle   *area,
                ToalphaProgressReport  report)
{
  const Babl         *native = gegl_buffer_get_format (src);
  GeglBufferIterator *iter;
  ToalphaFormat       format;
  ToalphaProgress     progress;
  guint8             *scratch = NULL;
  gint                scratch_width = 0;

  if (! toalpha_format_prepare (&format, native))
    return FALSE;

  toalpha_progress_prepare (&progress, area->x, area->y,
                            area->x + area->width, area->y + area->height);

  iter = gegl_buffer_iterator_new (src, area, 0, native,
                                   GEGL_ACCESS_READ, GEGL_ABYSS_NONE, 2);
  gegl_buffer_iterator_add (iter, dest, area, 0, native,
                            GEGL_ACCESS_WRITE, GEGL_ABYSS_NONE);

  while (gegl_buffer_iterator_next (iter))
    {
      const GeglRectangle *roi    = &iter->items[0].roi;
      const guint8        *s      = (const guint8 *) iter->items[0].data;
      guint8              *d      = (guint8 *) iter->items[1].data;
      gsize                stride = (gsize) roi->width * format.pixel_size;
      gdouble              fraction;

      // One row is enough, since each row is finished before the next. It is replaced only when a
      // wider chunk comes, and its old contents need no copying.
      if (format.perceptual != TOALPHA_AS_STORED && roi->width > scratch_width)
        {
          g_free (scratch);
          scratch = (guint8 *) g_malloc (stride);
          scratch_width = roi->width;
        }

      for (gint row = 0; row < roi->height; row++)
        toalpha_render_pixels (&format, s + row * stride, d + row * stride,
                               scratch, (size_t) roi->width);

      if (report != NULL &&
          toalpha_progress_account (&progress, roi->width, roi->height, &fraction))
        report (fraction);
    }

  g_free (scratch);
  gegl_buffer_flush (dest);
  return TRUE;
}
