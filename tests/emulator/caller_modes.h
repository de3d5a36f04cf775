/* The caller's modes kept in sources of their own. */
#pragma once

/* Runs the launcher's mode that argv names: its exit status, or -1 when argv
 * names none (caller_launcher.c). */
int launcher_mode(int argc, char *argv[]);

/* The same for the modes of signals and jobs (caller_jobs.c). */
int jobs_mode(int argc, char *argv[]);
