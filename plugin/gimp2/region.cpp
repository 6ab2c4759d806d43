/*
 * Runs the lightness pass over the bounds of a drawable's selection through libgimp's pixel
 * regions. toalpha registers a reading and a shadow-writing region together, so each step of the
 * iterator puts both on the same chunk, and toalpha_render_region transforms that chunk row by
 * row. The drawable itself changes only at the merge that follows the last chunk.
 */
#include "plugin/gimp2/region.h"

#include <cstdlib>

#include "pass/lightness_pass.h"
#include "pass/progress.h"
#include "plugin/gimp2/shell.h"

gint run_mode = GIMP_RUN_INTERACTIVE;

void
toalpha_render_region (GimpPixelRgn src,
                       GimpPixelRgn dest)
{
  const guchar *src_row  = src.data;
  guchar       *dest_row = dest.data;

  for (gint row = 0; row < src.h; row++)
    {
      if (src.bpp != 4)
        {
          gimp_message ("Not the proper bpp! \n");
          exit (1);
        }

      toalpha_render_row (src_row, dest_row, src.w, src.bpp);

      // Rows may lie further apart than w * bpp bytes, so the stride moves the pointers.
      src_row  += src.rowstride;
      dest_row += dest.rowstride;
    }
}

void
toalpha (GimpDrawable *drawable)
{
  GimpPixelRgn    src_rgn;
  GimpPixelRgn    dest_rgn;
  ToalphaProgress progress;
  gpointer        iter;
  gint            x1, y1, x2, y2;

  gimp_drawable_mask_bounds (drawable->drawable_id, &x1, &y1, &x2, &y2);
  toalpha_progress_prepare (&progress, x1, y1, x2, y2);

  gimp_pixel_rgn_init (&src_rgn, drawable, x1, y1, x2 - x1, y2 - y1, FALSE, FALSE);
  gimp_pixel_rgn_init (&dest_rgn, drawable, x1, y1, x2 - x1, y2 - y1, TRUE, TRUE);

  for (iter = gimp_pixel_rgns_register (2, &src_rgn, &dest_rgn);
       iter != NULL;
       iter = gimp_pixel_rgns_process (iter))
    {
      gdouble fraction;

      toalpha_render_region (src_rgn, dest_rgn);

      if (run_mode != GIMP_RUN_NONINTERACTIVE &&
          toalpha_progress_account (&progress, src_rgn.w, src_rgn.h, &fraction))
        gimp_progress_update (fraction);
    }

  // Sends changed tiles back to the host, which must hold them before it merges.
  gimp_drawable_flush (drawable);
  gimp_drawable_merge_shadow (drawable->drawable_id, TRUE);
  gimp_drawable_update (drawable->drawable_id, x1, y1, x2 - x1, y2 - y1);
}
