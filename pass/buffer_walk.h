/* The pass over GEGL buffers, in the source buffer's own format, as both
 * shells get a drawable's pixels from libgimp.  Needs GEGL, not libgimp. */
#pragma once

#include <gegl.h>

/* Called with the fraction done after the first chunk and every tenth one
 * from then on. */
typedef void (*ToalphaProgressReport) (double fraction);

/* Works through `area` of `src` chunk by chunk and writes the result into
 * `dest` (the drawable's shadow buffer), in src's format.  Returns FALSE,
 * writing nothing, for a format the pass lacks.  `report` may be NULL. */
gboolean toalpha_buffer (GeglBuffer            *src,
                         GeglBuffer            *dest,
                         const GeglRectangle   *area,
                         ToalphaProgressReport  report);
