/* The launcher's side of the trace: the target of --trace opened once for the whole run. */
#ifndef TARVEL_SIM_TRACE_TARGET_H_
#define TARVEL_SIM_TRACE_TARGET_H_

#include <stddef.h>

/* Opens the trace's target on a descriptor that the command inherits and sets TARVEL_SIM_TRACE_FD to
 * name it; path is what the command's processes know the trace by (TARVEL_SIM_TRACE). A target that cannot
 * be written ends the launcher with one line and status 2. */
void sim_trace_target_open(const char *given, char *path, size_t path_size);

#endif
