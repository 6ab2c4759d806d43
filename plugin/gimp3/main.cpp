/* Process entry and registration of the GIMP 3 plug-in. */
#include "plugin/gimp3/shell.h"
#include "plugin/registration.h"

#define TOALPHA_LIVE_BLURB "Add Nivrel to the layers as a live filter, giving them an alpha channel"
#define TOALPHA_LIVE_HELP                                                         \
  "Adds the nivrel:nivrel operation as a non-destructive filter on top of each " \
  "layer's filters, after giving a layer without an alpha channel one, so that " \
  "the filter's alpha shows, merges and exports. The filter can be toggled, "    \
  "edited and merged in the layer's effects."

struct _ToalphaPlugIn
{
  GimpPlugIn parent_instance;
};

#define TOALPHA_TYPE_PLUG_IN (toalpha_plug_in_get_type ())
G_DECLARE_FINAL_TYPE (ToalphaPlugIn, toalpha_plug_in, TOALPHA, PLUG_IN, GimpPlugIn)
G_DEFINE_TYPE (ToalphaPlugIn, toalpha_plug_in, GIMP_TYPE_PLUG_IN)

/* The plug-in uses GEGL's buffers, no operation (the live procedure has
 * GIMP make its filter, in GIMP's own GEGL): an empty module path (it
 * names no folder) keeps the GEGL initialisation libgimp makes before the
 * run from loading every operation module there is, which was most of the
 * plug-in's start-up.  Buffers, babl and what is computed do not depend on
 * the modules. */
int
main (int argc, char *argv[])
{
  g_setenv ("GEGL_PATH", "", TRUE);
  return gimp_main (TOALPHA_TYPE_PLUG_IN, argc, argv);
}

static GList *
toalpha_query_procedures (GimpPlugIn *plug_in)
{
  (void) plug_in;
  return g_list_append (g_list_append (NULL, g_strdup (PROCEDURE_NAME)), g_strdup (LIVE_PROCEDURE_NAME));
}

/* The operation as a live filter: the menu entry the operation's own keys
 * would give, as a procedure, so that the layer gets its alpha channel. */
static GimpProcedure *
toalpha_create_live_procedure (GimpPlugIn  *plug_in,
                               const gchar *name)
{
  GimpProcedure *procedure = gimp_image_procedure_new (plug_in, name, GIMP_PDB_PROC_TYPE_PLUGIN,
                                                       toalpha_live_run, NULL, NULL);

  gimp_procedure_set_image_types (procedure, "RGB*");
  gimp_procedure_set_sensitivity_mask (procedure,
                                       GIMP_PROCEDURE_SENSITIVE_DRAWABLE |
                                       GIMP_PROCEDURE_SENSITIVE_DRAWABLES);
  gimp_procedure_set_menu_label (procedure, "Nivrel (non-destructive)...");
  gimp_procedure_add_menu_path (procedure, "<Image>/Filters/Tarnwick");
  gimp_procedure_set_documentation (procedure,
                                    TOALPHA_LIVE_BLURB,
                                    TOALPHA_LIVE_HELP,
                                    name);
  gimp_procedure_set_attribution (procedure,
                                  TOALPHA_AUTHORS,
                                  TOALPHA_COPYRIGHT,
                                  TOALPHA_DATE);
  return procedure;
}

static GimpProcedure *
toalpha_create_procedure (GimpPlugIn  *plug_in,
                          const gchar *name)
{
  GimpProcedure *procedure;
  GeglColor     *white;

  if (g_strcmp0 (name, LIVE_PROCEDURE_NAME) == 0)
    return toalpha_create_live_procedure (plug_in, name);
  if (g_strcmp0 (name, PROCEDURE_NAME) != 0)
    return NULL;

  /* Registration runs before the host has configured anything, and a
   * colour needs babl. */
  babl_init ();

  procedure = gimp_image_procedure_new (plug_in, name, GIMP_PDB_PROC_TYPE_PLUGIN,
                                        toalpha_run, NULL, NULL);

  gimp_procedure_set_image_types (procedure, "RGB*");
  gimp_procedure_set_sensitivity_mask (procedure, GIMP_PROCEDURE_SENSITIVE_DRAWABLE);
  gimp_procedure_set_menu_label (procedure, "Nivrel...");
  gimp_procedure_add_menu_path (procedure, "<Image>/Filters/Tarnwick");
  gimp_procedure_set_documentation (procedure,
                                    TOALPHA_BLURB,
                                    TOALPHA_HELP,
                                    name);
  gimp_procedure_set_attribution (procedure,
                                  TOALPHA_AUTHORS,
                                  TOALPHA_COPYRIGHT,
                                  TOALPHA_DATE);

  white = gegl_color_new ("white");
  gimp_procedure_add_color_argument (procedure, "color", "Color", TOALPHA_COLOR_BLURB,
                                     TRUE, white, G_PARAM_READWRITE);
  g_object_unref (white);

  return procedure;
}

/* The one translated text comes from the shared catalogue, bound at run
 * time; the plug-in has no catalogue of its own. */
static gboolean
toalpha_set_i18n (GimpPlugIn   *plug_in,
                  const gchar  *procedure_name,
                  gchar       **gettext_domain,
                  gchar       **catalog_dir)
{
  (void) plug_in;
  (void) procedure_name;
  (void) gettext_domain;
  (void) catalog_dir;
  return FALSE;
}

static void
toalpha_plug_in_class_init (ToalphaPlugInClass *klass)
{
  GimpPlugInClass *plug_in_class = GIMP_PLUG_IN_CLASS (klass);

  plug_in_class->query_procedures = toalpha_query_procedures;
  plug_in_class->create_procedure = toalpha_create_procedure;
  plug_in_class->set_i18n         = toalpha_set_i18n;
}

static void
toalpha_plug_in_init (ToalphaPlugIn *plug_in)
{
  (void) plug_in;
}
