#include "pass/progress.h"

gint run_mode = GIMP_RUN_INTERACTIVE;

void
toalpha_progress_prepare (ToalphaProgress *progress,
                          gint x1, gint y1, gint x2, gint y2)
{
  /* 64 bits: a large image's pixel count overflows a gint. */
  progress->area  = (gint64) (x2 - x1) * (gint64) (y2 - y1);
  progress->done  = 0;
  progress->count = 0;
}

gboolean
toalpha_progress_account (ToalphaProgress *progress,
                          gint             width,
                          gint             height,
                          gdouble         *fraction)
{
  gboolean update;

  progress->done += (gint64) width * (gint64) height;
  update = progress->count % 10 == 0 && progress->area > 0;
  if (update)
    *fraction = (gdouble) progress->done / (gdouble) progress->area;
  progress->count++;

  return update;
}
