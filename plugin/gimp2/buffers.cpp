#include "plugin/gimp2/buffers.h"

#include <stdlib.h>

#include "pass/babl_pixels.h"
#include "pass/buffer_walk.h"

gboolean
toalpha_needs_buffers (gint32 drawable_id)
{
  switch (gimp_image_get_precision (gimp_item_get_image (drawable_id)))
    {
    case GIMP_PRECISION_U8_LINEAR:
    case GIMP_PRECISION_U16_LINEAR:
    case GIMP_PRECISION_U16_GAMMA:
    case GIMP_PRECISION_U32_LINEAR:
    case GIMP_PRECISION_U32_GAMMA:
    case GIMP_PRECISION_HALF_LINEAR:
    case GIMP_PRECISION_HALF_GAMMA:
    case GIMP_PRECISION_FLOAT_LINEAR:
    case GIMP_PRECISION_FLOAT_GAMMA:
    case GIMP_PRECISION_DOUBLE_LINEAR:
    case GIMP_PRECISION_DOUBLE_GAMMA:
      return TRUE;
    default:
      return FALSE;
    }
}

static void
report_progress (double fraction)
{
  gimp_progress_update (fraction);
}

/* GEGL's end gives babl back its last reference: babl then writes the
 * conversion paths it measured to $XDG_CACHE_HOME/babl, where the next
 * start of the plug-in finds them instead of measuring them again.  At
 * exit, once libgimp is done with every buffer. */
static void
end_gegl (void)
{
  gegl_exit ();
}

gboolean
toalpha_buffers (gint32   drawable_id,
                 gboolean show_progress)
{
  GeglBuffer    *src, *dest;
  GeglRectangle  area;
  ToalphaFormat  format;
  gboolean       done;

  /* libgimp's buffers switch the plug-in to the drawable's precision.  The
   * pass uses GEGL's buffers and no operation: an empty module path (it
   * names no folder) keeps gegl_init from loading every operation module
   * there is, and the libraries they link, most of the start-up. */
  g_setenv ("GEGL_PATH", "", TRUE);
  gegl_init (NULL, NULL);
  atexit (end_gegl);

  if (! gimp_drawable_mask_intersect (drawable_id, &area.x, &area.y, &area.width, &area.height))
    return TRUE;

  src = gimp_drawable_get_buffer (drawable_id);
  if (src == NULL)
    return FALSE;
  if (! toalpha_format_prepare (&format, gegl_buffer_get_format (src)))
    {
      g_object_unref (src);
      return FALSE;
    }
  dest = gimp_drawable_get_shadow_buffer (drawable_id);
  done = toalpha_buffer (src, dest, &area, show_progress ? report_progress : NULL);
  g_object_unref (src);
  g_object_unref (dest);
  if (! done)
    return FALSE;

  gimp_drawable_merge_shadow (drawable_id, TRUE);
  gimp_drawable_update (drawable_id, area.x, area.y, area.width, area.height);
  return TRUE;
}
