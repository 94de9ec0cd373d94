/* The module's calls on a sensor: their mutex across forks, and their waits. */
#include "calls.h"

#include <stdio.h>

unsigned long tarvel_forks;

namespace {

void count_fork()
{
    ++tarvel_forks;
}

int python_signal_raised(void *)
{
    PyGILState_STATE state = PyGILState_Ensure();
    /* The exception stays set on this thread for the call to return. */
    int raised = PyErr_CheckSignals() < 0;
    PyGILState_Release(state);
    return raised;
}

void print_warning(void *, const char *line)
{
    fprintf(stderr, "%s\n", line);
}

}  // namespace

const zelk_wait_hooks tarvel_python_hooks = {python_signal_raised, print_warning, nullptr};

void tarvel_call_mutex_init(tarvel_call_mutex *calls)
{
    pthread_mutex_init(&calls->mutex, nullptr);
    calls->forks = tarvel_forks;
}

void tarvel_call_mutex_renew(tarvel_call_mutex *calls)
{
    if (calls->forks != tarvel_forks) {
        tarvel_call_mutex_init(calls);
    }
}

void tarvel_watch_forks()
{
    static bool watching;
    if (!watching && pthread_atfork(nullptr, nullptr, count_fork) == 0) {
        watching = true;
    }
}
