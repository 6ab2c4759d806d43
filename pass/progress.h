/* Progress arithmetic for the pass: the bar moves after the 1st, 11th,
 * 21st... chunk.  Whether it moves at all is the shell's call. */
#pragma once

#include <stdint.h>

struct ToalphaProgress
{
  int64_t area;   /* pixels in the bounds */
  int64_t done;   /* pixels of the chunks transformed so far */
  int64_t count;  /* chunks counted so far */
};

void toalpha_progress_prepare (ToalphaProgress *progress,
                               int x1, int y1, int x2, int y2);

/* Accounts for one transformed chunk of width x height pixels.  Returns
 * nonzero when the bar should move, with the fraction done in *fraction. */
int toalpha_progress_account (ToalphaProgress *progress,
                              int              width,
                              int              height,
                              double          *fraction);
