/* The run handler: locale and catalogues, run modes, the settings record
 * and the returned status. */
#include <clocale>

#include <malloc.h>

#include <libintl.h>

#include "plugin/gimp2/buffers.h"
#include "plugin/gimp2/region.h"
#include "plugin/gimp2/shell.h"

/* The settings record kept in the host's data store between runs.  Its
 * colour enters no computation. */
struct ToalphaVals
{
  guchar color[3];
};

static ToalphaVals pvals = { { 255, 255, 255 } };

/* The interactive settings step: shows no window, always settles on white. */
static void
toalpha_dialog (GimpDrawable *drawable)
{
  (void) drawable;
  pvals.color[0] = 255;
  pvals.color[1] = 255;
  pvals.color[2] = 255;
}

/* The process locale comes from the user's environment.  The plug-in shows
 * no window, so it sets the locale itself rather than through GTK, whose
 * libraries (GTK, GDK, Pango, the X client libraries: a third of what the
 * plug-in links) would otherwise be loaded at every start for this alone. */
static void
setup_locale (void)
{
  setlocale (LC_ALL, "");
  setlocale (LC_NUMERIC, "C");

  bindtextdomain ("gimp-libgimp", gimp_locale_directory ());
  bind_textdomain_codeset ("gimp-libgimp", "UTF-8");
  bindtextdomain ("gimp-std-plugins", gimp_locale_directory ());
  bind_textdomain_codeset ("gimp-std-plugins", "UTF-8");
  textdomain ("gimp-std-plugins");
}

/* Only a record of exactly the settings' size is taken: the store may hold
 * anything under the name, and copying more would overflow pvals. */
static void
load_last_values (void)
{
  if (gimp_procedural_db_get_data_size (PROCEDURE_NAME) == (gint) sizeof pvals)
    gimp_procedural_db_get_data (PROCEDURE_NAME, &pvals);
}

/* The settings the run mode asks for: the dialog's, the call's colour or the
 * last run's.  A non-interactive call must pass every argument. */
static GimpPDBStatusType
settle_settings (gint             nparams,
                 const GimpParam *param,
                 GimpDrawable    *drawable)
{
  GimpPDBStatusType status = GIMP_PDB_SUCCESS;

  switch (run_mode)
    {
    case GIMP_RUN_INTERACTIVE:
      toalpha_dialog (drawable);
      break;

    case GIMP_RUN_NONINTERACTIVE:
      if (nparams != 4)
        status = GIMP_PDB_CALLING_ERROR;
      if (status == GIMP_PDB_SUCCESS)
        gimp_rgb_get_uchar (&param[3].data.d_color,
                            &pvals.color[0], &pvals.color[1], &pvals.color[2]);
      break;

    case GIMP_RUN_WITH_LAST_VALS:
      load_last_values ();
      break;

    default:
      break;
    }
  return status;
}

/* Gives the layer its alpha channel and, on an RGB layer, runs the pass.
 * *drawable becomes the layer's fresh record: NULL when it is gone. */
static GimpPDBStatusType
filter_layer (gint32         drawable_id,
              GimpDrawable **drawable)
{
  GimpPDBStatusType status = GIMP_PDB_SUCCESS;

  gimp_layer_add_alpha (drawable_id);

  /* A fresh record shows the layer's new pixel size. */
  gimp_drawable_detach (*drawable);
  *drawable = gimp_drawable_get (drawable_id);
  if (*drawable == NULL)
    return GIMP_PDB_CALLING_ERROR;

  if (gimp_drawable_is_rgb (drawable_id) && gimp_item_is_layer (drawable_id))
    {
      /* 8-bit perceptual pixels go through pixel regions; anything
       * deeper through buffers in its own precision, which pixel
       * regions would lower to 8 bits. */
      gboolean deep = toalpha_needs_buffers (drawable_id);

      if (run_mode != GIMP_RUN_NONINTERACTIVE)
        gimp_progress_init (gettext ("Removing color..."));

#ifdef M_MMAP_THRESHOLD
      /* libgimp (pixel regions) and GEGL (buffers) free each tile once
       * the pass is past it and allocate the next: kept in the heap,
       * the memory is taken again as it is, not handed back to the
       * system and faulted in anew, a page at a time, every tile. */
      mallopt (M_MMAP_THRESHOLD, 32 << 20);
      mallopt (M_TRIM_THRESHOLD, 64 << 20);
#endif
      if (! deep)
        toalpha (*drawable);
      else if (! toalpha_buffers (drawable_id, run_mode != GIMP_RUN_NONINTERACTIVE))
        status = GIMP_PDB_EXECUTION_ERROR;
      gimp_displays_flush ();
    }
  return status;
}

void
run (const gchar      *name,
     gint              nparams,
     const GimpParam  *param,
     gint             *nreturn_vals,
     GimpParam       **return_vals)
{
  static GimpParam   values[1];
  GimpPDBStatusType  status = GIMP_PDB_SUCCESS;
  GimpDrawable      *drawable = NULL;
  gint32             drawable_id;

  (void) name;

  if (nparams >= 1)
    run_mode = param[0].data.d_int32;
  *nreturn_vals = 1;
  *return_vals  = values;

  setup_locale ();

  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = status;

  /* Without a drawable argument there is nothing to work on in any mode. */
  if (nparams < 3)
    {
      values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
      return;
    }

  drawable_id = param[2].data.d_drawable;
  drawable = gimp_drawable_get (drawable_id);
  if (drawable == NULL)
    {
      values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
      return;
    }

  status = settle_settings (nparams, param, drawable);
  if (status == GIMP_PDB_SUCCESS)
    {
      status = filter_layer (drawable_id, &drawable);
      if (drawable == NULL)
        {
          values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
          return;
        }
    }

  if (run_mode == GIMP_RUN_INTERACTIVE)
    gimp_procedural_db_set_data (PROCEDURE_NAME, &pvals, sizeof pvals);

  values[0].data.d_status = status;

  gimp_drawable_detach (drawable);
}
