/* Progress reporting for the pass: the bar moves after the 1st, 11th, 21st...
 * chunk, and never in non-interactive runs. */
#pragma once

#include <libgimp/gimp.h>

/* The current run's mode as the host numbers it, set by the run handler at
 * the start of every run. */
extern gint run_mode;

struct ToalphaProgress
{
  gint64 area;   /* pixels in the bounds */
  gint64 done;   /* pixels of the chunks transformed so far */
  gint   count;  /* chunks counted so far */
};

void toalpha_progress_prepare (ToalphaProgress *progress,
                               gint x1, gint y1, gint x2, gint y2);

/* Accounts for one transformed chunk of width x height pixels.  Returns TRUE
 * when the bar should move, with the fraction done in *fraction. */
gboolean toalpha_progress_account (ToalphaProgress *progress,
                                   gint             width,
                                   gint             height,
                                   gdouble         *fraction);
