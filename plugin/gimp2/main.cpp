/* Process entry and registration of the GIMP 2.10 plug-in. */
#include "plugin/gimp2/shell.h"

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
  static const GimpParamDef args[] =
  {
    { GIMP_PDB_INT32,    (gchar *) "run_mode", (gchar *) "Interactive, non-interactive" },
    { GIMP_PDB_IMAGE,    (gchar *) "image",    (gchar *) "Input image (unused)" },
    { GIMP_PDB_DRAWABLE, (gchar *) "drawable", (gchar *) "Input drawable" },
    { GIMP_PDB_COLOR,    (gchar *) "color",    (gchar *) "Color to remove" },
  };
  static const gint nargs = G_N_ELEMENTS (args);

  gimp_install_procedure (PROCEDURE_NAME,
                          "Force the alpha in an image to equal its luminosity",
                          "This replaces as much of a given color as possible in each "
                          "pixel with a corresponding amount of alpha, then readjusts "
                          "the color accordingly.",
                          "The Nivrel developers",
                          "The Nivrel developers",
                          "1 Feb 2003",
                          "<Image>/Filters/Tarnwick/Nivrel...",
                          "RGB*",
                          GIMP_PLUGIN,
                          nargs, 0,
                          args, NULL);
}
