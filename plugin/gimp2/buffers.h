/* The GIMP 2.10 plug-in on drawables of more than 8 bits: the pass over the
 * drawable's GEGL buffers in its own precision, as the GIMP 3 build works. */
#pragma once

#include <libgimp/gimp.h>

/* True when the drawable's image holds anything but 8-bit perceptual
 * pixels, which the legacy pixel regions would lower to 8 bits.  False too
 * when the host does not say. */
gboolean toalpha_needs_buffers (gint32 drawable_id);

/* Works through the selection's part of the drawable in its own precision, writes the shadow buffer and merges it as one
 * undo step.  Returns FALSE, touching nothing, for a format the pass
 * lacks. */
gboolean toalpha_buffers (gint32   drawable_id,
                          gboolean show_progress);
