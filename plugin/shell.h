/* The plug-in's host-facing side: the procedure it registers and the two
 * procedures libgimp calls back. */
#pragma once

#include <libgimp/gimp.h>

#include "pass/progress.h" /* run_mode, read by the pass's progress reporting */

#define PROCEDURE_NAME "plug_in_nivrel"

/* Declares "plug_in_nivrel" to the host. */
void query (void);

/* Runs one invocation of "plug_in_nivrel". */
void run (const gchar      *name,
          gint              nparams,
          const GimpParam  *param,
          gint             *nreturn_vals,
          GimpParam       **return_vals);
