/* run/, above kernel/ and clock/, whose states it holds; preload/ sets it up.
 *
 * One run of the simulator: the state that all processes under one tarvel-sim share (the bus lock, the
 * chip and the bus, the virtual clock), in one shared mapping. The launcher makes an empty shared file for
 * the run and hands its path down in TARVEL_SIM_RUN; the first process to map it sets it up from its
 * options, the others take it as it stands. A process without the variable (the library preloaded without
 * the launcher) has a run of its own, shared only with the processes it forks. */
#ifndef TARVEL_SIM_RUN_H_
#define TARVEL_SIM_RUN_H_

#include <stddef.h>

#include <atomic>

#include "clock/virtual_clock.h"
#include "config/sim_options.h"
#include "kernel/bus.h"

struct sim_run {
    uint64_t layout; /* sizeof(sim_run): a file made by another build of the library is refused */
    sim_bus_state bus;
    sim_clock_state clock;
    std::atomic<bool> trace_warned; /* a write to the trace failed, and a warning said so */
};

/* Maps this process's run. Returns it, or null with the reason in err. */
sim_run *sim_run_attach(const sim_options *options, char *err, size_t err_size);

#endif
