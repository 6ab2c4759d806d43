/* The GIMP 2.10 plug-in's host-facing side: the procedure it registers and
 * the two procedures libgimp calls back. */
#pragma once

#include <libgimp/gimp.h>

#define PROCEDURE_NAME "plug_in_nivrel"

/* The current run's mode as the host numbers it, set by the run handler at
 * the start of every run and read by the progress reporting. */
extern gint run_mode;

/* Declares "plug_in_nivrel" to the host. */
void query (void);

/* Runs one invocation of "plug_in_nivrel". */
void run (const gchar      *name,
          gint              nparams,
          const GimpParam  *param,
          gint             *nreturn_vals,
          GimpParam       **return_vals);
