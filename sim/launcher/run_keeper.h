/* The launcher's side of a run: the shared file that its processes map (see run.h), and a small
 * process that holds it open for as long as the launched command lives, so that a process started at any
 * time in the run, by whatever the command starts, finds it by name. It goes when the command ends; the
 * file goes with the last process that maps it. */
#ifndef TARVEL_SIM_RUN_KEEPER_H_
#define TARVEL_SIM_RUN_KEEPER_H_

#include <stddef.h>

/* Starts the keeper of file (close-on-exec: the command needs only its name), which watches this process
 * (the command, once it is executed). Writes the file's path into path. Returns 0, or -1 with the reason in
 * err. */
int sim_run_keeper_start(int file, char *path, size_t path_size, char *err, size_t err_size);

#endif
