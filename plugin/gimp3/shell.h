/* The GIMP 3 plug-in's host-facing side. */
#pragma once

#include <libgimp/gimp.h>

#define PROCEDURE_NAME "plug-in-nivrel"

/* Runs one invocation of "plug-in-nivrel". */
GimpValueArray *toalpha_run (GimpProcedure        *procedure,
                             GimpRunMode           run_mode,
                             GimpImage            *image,
                             GimpDrawable        **drawables,
                             GimpProcedureConfig  *config,
                             gpointer              run_data);
