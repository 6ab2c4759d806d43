/* The live procedure: the GEGL operation appended to each layer as a
 * non-destructive filter.  The filter's alpha shows, merges and exports
 * only on a layer that has an alpha channel, so one is added first. */
#include "plugin/gimp3/shell.h"

/* Why the procedure cannot work on `drawable`; NULL when it can. */
static const gchar *
refusal (GimpDrawable *drawable)
{
  if (! GIMP_IS_LAYER (drawable))
    return "Procedure '" LIVE_PROCEDURE_NAME "' works on layers only: live filters sit on layers.";
  if (! gimp_drawable_is_rgb (drawable))
    return "Procedure '" LIVE_PROCEDURE_NAME "' works on RGB layers only.";
  return NULL;
}

/* Whether `filter` is in the drawable's filter stack. */
static gboolean
in_stack (GimpDrawable       *drawable,
          GimpDrawableFilter *filter)
{
  GimpDrawableFilter **filters = gimp_drawable_get_filters (drawable);
  gboolean             found = FALSE;

  for (gsize i = 0; filters != NULL && filters[i] != NULL; i++)
    found |= gimp_drawable_filter_get_id (filters[i]) == gimp_drawable_filter_get_id (filter);
  g_free (filters);
  return found;
}

/* Gives the layer alpha and a live filter on top of its others.  Returns
 * NULL on success, else why it failed, with what GIMP said. */
static gchar *
add_live_filter (GimpDrawable *drawable)
{
  GimpDrawableFilter *filter;

  if (! gimp_drawable_has_alpha (drawable) && ! gimp_layer_add_alpha (GIMP_LAYER (drawable)))
    return g_strdup_printf ("GIMP could not add an alpha channel to the layer: %s",
                            gimp_pdb_get_last_error (gimp_get_pdb ()));

  filter = gimp_drawable_filter_new (drawable, LIVE_OPERATION, "Nivrel");
  if (filter == NULL)
    return g_strdup_printf ("GIMP could not make the filter " LIVE_OPERATION
                            " (is Nivrel's GEGL operation installed where GIMP's GEGL finds it?): %s",
                            gimp_pdb_get_last_error (gimp_get_pdb ()));

  /* Appending reports nothing: what GIMP said, and the stack, tell. */
  gimp_drawable_append_filter (drawable, filter);
  if (gimp_pdb_get_last_status (gimp_get_pdb ()) != GIMP_PDB_SUCCESS)
    return g_strdup_printf ("GIMP could not add the filter " LIVE_OPERATION " to the layer: %s",
                            gimp_pdb_get_last_error (gimp_get_pdb ()));
  if (! in_stack (drawable, filter))
    return g_strdup ("GIMP did not add the filter " LIVE_OPERATION " to the layer.");
  return NULL;
}

GimpValueArray *
toalpha_live_run (GimpProcedure        *procedure,
                  GimpRunMode           run_mode,
                  GimpImage            *image,
                  GimpDrawable        **drawables,
                  GimpProcedureConfig  *config,
                  gpointer              run_data)
{
  gsize  count = drawables ? gimp_core_object_array_get_length ((GObject **) drawables) : 0;
  gchar *error = NULL;

  (void) config;
  (void) run_data;

  if (count == 0)
    return toalpha_failure (procedure, GIMP_PDB_CALLING_ERROR,
                    "Procedure '" LIVE_PROCEDURE_NAME "' works with at least one drawable.");
  /* Every drawable is checked before any is changed. */
  for (gsize i = 0; i < count; i++)
    if (const gchar *why = refusal (drawables[i]))
      return toalpha_failure (procedure, GIMP_PDB_CALLING_ERROR, why);

  gimp_image_undo_group_start (image);
  for (gsize i = 0; i < count && error == NULL; i++)
    error = add_live_filter (drawables[i]);
  gimp_image_undo_group_end (image);

  if (run_mode != GIMP_RUN_NONINTERACTIVE)
    gimp_displays_flush ();

  if (error != NULL)
    {
      GimpValueArray *values = toalpha_failure (procedure, GIMP_PDB_EXECUTION_ERROR, error);

      g_free (error);
      return values;
    }
  return gimp_procedure_new_return_values (procedure, GIMP_PDB_SUCCESS, NULL);
}
