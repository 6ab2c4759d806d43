/* The run handler: locale and catalogue, the drawable checks, the pass over
 * the drawable's buffers and the returned status. */
#include <clocale>

#include <libintl.h>

#include "pass/babl_pixels.h"
#include "pass/buffer_walk.h"
#include "plugin/gimp3/shell.h"

static void
setup_locale (void)
{
  setlocale (LC_ALL, "");
  setlocale (LC_NUMERIC, "C");

  bindtextdomain ("gimp-std-plugins", gimp_locale_directory ());
  bind_textdomain_codeset ("gimp-std-plugins", "UTF-8");
  textdomain ("gimp-std-plugins");
}

GimpValueArray *
toalpha_failure (GimpProcedure     *procedure,
                 GimpPDBStatusType  status,
                 const gchar       *message)
{
  return gimp_procedure_new_return_values (procedure, status,
                                           g_error_new_literal (GIMP_PLUG_IN_ERROR, 0, message));
}

static void
report_progress (double fraction)
{
  gimp_progress_update (fraction);
}

/* Works through the selection's part of the drawable in the drawable's own
 * format, writes the shadow buffer and merges it as one undo step.  Returns
 * FALSE, touching nothing, for a format the pass lacks. */
static gboolean
toalpha (GimpDrawable *drawable,
         gboolean      show_progress)
{
  GeglBuffer    *src, *dest;
  GeglRectangle  area;
  ToalphaFormat  format;
  gboolean       done;

  if (! gimp_drawable_mask_intersect (drawable, &area.x, &area.y, &area.width, &area.height))
    return TRUE;

  src = gimp_drawable_get_buffer (drawable);
  if (! toalpha_format_prepare (&format, gegl_buffer_get_format (src)))
    {
      g_object_unref (src);
      return FALSE;
    }
  dest = gimp_drawable_get_shadow_buffer (drawable);
  done = toalpha_buffer (src, dest, &area, show_progress ? report_progress : NULL);
  g_object_unref (src);
  g_object_unref (dest);
  if (! done)
    return FALSE;

  gimp_drawable_merge_shadow (drawable, TRUE);
  gimp_drawable_update (drawable, area.x, area.y, area.width, area.height);
  return TRUE;
}

GimpValueArray *
toalpha_run (GimpProcedure        *procedure,
             GimpRunMode           run_mode,
             GimpImage            *image,
             GimpDrawable        **drawables,
             GimpProcedureConfig  *config,
             gpointer              run_data)
{
  GimpDrawable *drawable;

  (void) image;
  (void) run_data;

  setup_locale ();
  gegl_init (NULL, NULL);

  if (drawables == NULL || gimp_core_object_array_get_length ((GObject **) drawables) != 1)
    return toalpha_failure (procedure, GIMP_PDB_CALLING_ERROR,
                    "Procedure '" PROCEDURE_NAME "' works with exactly one drawable.");
  drawable = drawables[0];

  /* The settings step shows no window and always settles on white, which is
   * what the stored settings then keep.  The colour enters no computation. */
  if (run_mode == GIMP_RUN_INTERACTIVE)
    {
      GeglColor *white = gegl_color_new ("white");
      g_object_set (config, "color", white, NULL);
      g_object_unref (white);
    }

  if (GIMP_IS_LAYER (drawable) && ! gimp_drawable_has_alpha (drawable))
    gimp_layer_add_alpha (GIMP_LAYER (drawable));

  if (GIMP_IS_LAYER (drawable) && gimp_drawable_is_rgb (drawable) &&
      gimp_drawable_has_alpha (drawable))
    {
      gboolean show_progress = run_mode != GIMP_RUN_NONINTERACTIVE;

      if (show_progress)
        gimp_progress_init (gettext ("Removing color..."));

      if (! toalpha (drawable, show_progress))
        return toalpha_failure (procedure, GIMP_PDB_EXECUTION_ERROR,
                        "The layer's pixel format is not one Nivrel works in.");
      gimp_displays_flush ();
    }

  return gimp_procedure_new_return_values (procedure, GIMP_PDB_SUCCESS, NULL);
}
