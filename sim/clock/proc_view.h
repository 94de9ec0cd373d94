/* What the kernel shows under /proc of the run's processes and threads, read with the system calls
 * themselves: no memory is taken and none of the simulator's own entry points is reached. */
#ifndef TARVEL_SIM_PROC_VIEW_H_
#define TARVEL_SIM_PROC_VIEW_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* A process's start time (in clock ticks since boot), which tells it apart from a later one with its pid. */
bool sim_proc_started(pid_t pid, uint64_t *started);

/* A thread as the scheduler sees it: whether it is running or ready to run (state R, or D: in the
 * kernel on the way to running again), and how often it has been switched out, which changes whenever it
 * ran in between two looks. False where the thread has gone. */
struct sim_proc_thread {
    bool runs;
    uint64_t switches;
};
bool sim_proc_thread_state(pid_t pid, pid_t tid, sim_proc_thread *thread);

/* The process that traces the calling thread (strace, a debugger), or 0. */
pid_t sim_proc_own_tracer(void);

/* Calls each(id, context) for every number in a /proc listing: the threads of a process (its task
 * folder), or the children of one thread. Returns false where the listing could not be read. */
bool sim_proc_threads(pid_t pid, void (*each)(pid_t tid, void *context), void *context);
bool sim_proc_children(pid_t pid, pid_t tid, void (*each)(pid_t child, void *context), void *context);

#endif
