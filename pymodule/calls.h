/* How the module's calls wait for the sensor: one call at a time on each sensor, with the interpreter
 * lock let go while it waits, signals acted on within a moment, and a forked child that never inherits
 * a mutex held by a thread it lacks. */
#ifndef TARVEL_PYMODULE_CALLS_H_
#define TARVEL_PYMODULE_CALLS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include "bus_lock.h"

/* The calls on one sensor, one at a time. A fork does not wait for a call in progress: the child, which
 * has only the forking thread, starts the mutex afresh at its first call instead. */
struct tarvel_call_mutex {
    pthread_mutex_t mutex;
    unsigned long forks; /* tarvel_forks when mutex was started */
};

/* Children forked so far on the way to this process; 0 in a process that was started, not forked. */
extern unsigned long tarvel_forks;

void tarvel_call_mutex_init(tarvel_call_mutex *calls);
/* With the interpreter lock held: starts the mutex afresh in a forked child. */
void tarvel_call_mutex_renew(tarvel_call_mutex *calls);

/* Hooks for the wait for a turn: Python's signal handlers run, and an exception from one (Ctrl-C's
 * KeyboardInterrupt) gives the wait up; a warning is printed on standard error. */
extern const zelk_wait_hooks tarvel_python_hooks;

/* Runs work with the interpreter lock let go and calls held: work may wait for the sensor, and touches no
 * Python object. */
template <typename Work>
void tarvel_without_interpreter(tarvel_call_mutex *calls, Work work)
{
    tarvel_call_mutex_renew(calls);
    PyThreadState *thread = PyEval_SaveThread();
    pthread_mutex_lock(&calls->mutex);
    work();
    pthread_mutex_unlock(&calls->mutex);
    PyEval_RestoreThread(thread);
}

/* Counts forks, once per process. */
void tarvel_watch_forks();

#endif
