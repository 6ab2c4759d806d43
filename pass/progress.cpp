/*
 * Weighs the pixels transformed so far against the area of the bounds. Prepare must run first, as
 * it sets the area and zeroes both counters.
 */
#include "pass/progress.h"

void
toalpha_progress_prepare (ToalphaProgress *progress,
                          int x1, int y1, int x2, int y2)
{
  /* 64 bits: a large image's pixel count overflows an int. */
  progress->area  = (int64_t) (x2 - x1) * (int64_t) (y2 - y1);
  progress->done  = 0;
  progress->count = 0;
}

int
toalpha_progress_account (ToalphaProgress *progress,
                          int              width,
                          int              height,
                          double          *fraction)
{
  int update;

  progress->done += (int64_t) width * (int64_t) height;
  // Empty bounds give no update, which avoids a division by zero; *fraction is then left
  // unwritten.
  update = progress->count % 10 == 0 && progress->area > 0;
  if (update)
    *fraction = (double) progress->done / (double) progress->area;
  progress->count++;

  return update;
}
