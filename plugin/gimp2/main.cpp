/* Process entry and registration of the GIMP 2.10 plug-in. */
#include "plugin/gimp2/shell.h"
#include "plugin/registration.h"

// MAIN () passes this table to libgimp by name, so the name must stay. The NULL slots leave
// nothing to call at start-up or exit.
const GimpPlugInInfo PLUG_IN_INFO =
{
  NULL,  /* init_proc */
  NULL,  /* quit_proc */
  query, /* query_proc */
  run,   /* run_proc */
};

MAIN ()

void
query (void)
{
  // run reads these by position: param[0] is the mode, param[2] the drawable and param[3] the
  // colour. Reordering the entries means changing run as well.
  static const GimpParamDef args[] =
  {
    { GIMP_PDB_INT32,    (gchar *) "run_mode", (gchar *) "Interactive, non-interactive" },
    { GIMP_PDB_IMAGE,    (gchar *) "image",    (gchar *) "Input image (unused)" },
    { GIMP_PDB_DRAWABLE, (gchar *) "drawable", (gchar *) "Input drawable" },
    { GIMP_PDB_COLOR,    (gchar *) "color",    (gchar *) TOALPHA_COLOR_BLURB },
  };
  static const gint nargs = G_N_ELEMENTS (args);

  // "RGB*" admits layers without alpha too, since run adds the channel itself.
  gimp_install_procedure (PROCEDURE_NAME,
                          TOALPHA_BLURB,
                          TOALPHA_HELP,
                          TOALPHA_AUTHORS,
                          TOALPHA_COPYRIGHT,
                          TOALPHA_DATE,
                          "<Image>/Filters/Tarnwick/Nivrel...",
                          "RGB*",
                          GIMP_PLUGIN,
                          nargs, 0,
                          args, NULL);
}
