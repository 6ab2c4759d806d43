#include "pass/lightness_pass.h"

#include <cstdlib>
#include <cstring>

#include "pass/progress.h"

/* The lightness of 0..255 components is exact in small integers:
 * floor((max + min) / 2) needs no wider type than 16 bits. */
static inline guchar
max (guchar a, guchar b)
{
  return b < a ? a : b;
}

static inline guchar
min (guchar a, guchar b)
{
  return b > a ? a : b;
}

static inline void
render_pixel (const guchar *s, guchar *d)
{
  guchar hi = max (s[0], max (s[1], s[2]));
  guchar lo = min (s[0], min (s[1], s[2]));

  d[0] = s[0];
  d[1] = s[1];
  d[2] = s[2];
  d[3] = (guchar) ((hi + lo) >> 1);
}

#if G_BYTE_ORDER == G_LITTLE_ENDIAN
typedef guint32 Words __attribute__ ((vector_size (16)));  /* 4 pixels */
typedef guint8  Bytes __attribute__ ((vector_size (16)));

static inline Words
bytewise_max (Words a, Words b)
{
  Bytes x = (Bytes) a, y = (Bytes) b;
  return (Words) (y < x ? x : y);
}

static inline Words
bytewise_min (Words a, Words b)
{
  Bytes x = (Bytes) a, y = (Bytes) b;
  return (Words) (y > x ? x : y);
}

/* Four RGBA pixels at once: each 32-bit lane holds r | g << 8 | b << 16 |
 * a << 24, so shifting the lane lines g and b up under r. */
static inline gint
render_four_at_a_time (const guchar *__restrict src,
                       guchar       *__restrict dest,
                       gint                     width)
{
  gint i = 0;

  for (; i + 4 <= width; i += 4)
    {
      Words v, hi, lo, alpha;

      memcpy (&v, src + i * 4, sizeof v);
      hi = bytewise_max (bytewise_max (v, v >> 8), v >> 16) & 0xff;
      lo = bytewise_min (bytewise_min (v, v >> 8), v >> 16) & 0xff;
      alpha = ((hi + lo) >> 1) << 24;
      v = (v & 0x00ffffff) | alpha;
      memcpy (dest + i * 4, &v, sizeof v);
    }

  return i;
}
#else
static inline gint
render_four_at_a_time (const guchar *, guchar *, gint)
{
  return 0;
}
#endif

void
toalpha_render_row (const guchar *src_row,
                    guchar       *dest_row,
                    gint          width,
                    gint          bpp)
{
  gint i = 0;

  if (bpp == 4)
    i = render_four_at_a_time (src_row, dest_row, width);

  for (; i < width; i++)
    render_pixel (src_row + (gsize) i * bpp, dest_row + (gsize) i * bpp);
}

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

  gimp_drawable_flush (drawable);
  gimp_drawable_merge_shadow (drawable->drawable_id, TRUE);
  gimp_drawable_update (drawable->drawable_id, x1, y1, x2 - x1, y2 - y1);
}
