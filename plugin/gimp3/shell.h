/* The GIMP 3 plug-in's host-facing side. */
#pragma once

#include <libgimp/gimp.h>

#define PROCEDURE_NAME      "plug-in-nivrel"
#define LIVE_PROCEDURE_NAME "plug-in-nivrel-live"
#define LIVE_OPERATION      "nivrel:nivrel"

/* The return values of a failed run: `status` with `message` as its error. */
GimpValueArray *toalpha_failure (GimpProcedure     *procedure,
                                 GimpPDBStatusType  status,
                                 const gchar       *message);

/* Runs one invocation of "plug-in-nivrel". */
GimpValueArray *toalpha_run (GimpProcedure        *procedure,
                             GimpRunMode           run_mode,
                             GimpImage            *image,
                             GimpDrawable        **drawables,
                             GimpProcedureConfig  *config,
                             gpointer              run_data);

/* Runs one invocation of "plug-in-nivrel-live": the operation as a live
 * filter on each drawable, which gets an alpha channel first. */
GimpValueArray *toalpha_live_run (GimpProcedure        *procedure,
                                  GimpRunMode           run_mode,
                                  GimpImage            *image,
                                  GimpDrawable        **drawables,
                                  GimpProcedureConfig  *config,
                                  gpointer              run_data);
