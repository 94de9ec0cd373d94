#include "preload/preload_setup.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clock/virtual_clock.h"
#include "config/sim_options.h"
#include "kernel/bus.h"
#include "kernel/descriptors.h"
#include "kernel/i2cdev.h"
#include "kernel/trace.h"
#include "kernel/trace_descriptor.h"
#include "model/scenario.h"
#include "run/run.h"
#include "sys/real_calls.h"

namespace {

pthread_once_t setup_once = PTHREAD_ONCE_INIT;
sim_options options;
sim_scenario scenarios[sim_max_chips];

[[noreturn]] void fail(const char *reason)
{
    char line[512];
    int n = snprintf(line, sizeof line, "tarvel-sim: %s\n", reason);
    size_t length = n < 0 ? 0 : static_cast<size_t>(n);
    (void)!sim_real()->write(STDERR_FILENO, line, length < sizeof line ? length : sizeof line - 1);
    _exit(2);
}

/* Calls that the set-up makes reach the interposers again, directly or through a runtime that sets itself
 * up on first use (a preloaded AddressSanitizer does, and reads the clock): on this thread they pass
 * through instead of waiting for the set-up they are part of. */
__attribute__((tls_model("initial-exec"))) thread_local bool setting_up = false;

void setup()
{
    setting_up = true;
    char reason[384];
    options = sim_options_defaults();
    if (sim_options_from_env(&options, reason, sizeof reason) != 0) {
        fail(reason);
    }
    sim_run *run = sim_run_attach(&options, scenarios, reason, sizeof reason);
    if (run == nullptr) {
        fail(reason);
    }
    sim_clock_setup(options.virtual_clock, &run->clock);
    const sim_scenario *worlds[sim_max_chips];
    for (size_t chip = 0; chip < sim_max_chips; ++chip) {
        worlds[chip] = scenarios[chip].rows != nullptr ? &scenarios[chip] : nullptr;
    }
    sim_bus_setup(&run->bus, worlds);
    const char *devices[sim_max_buses];
    const size_t bus_count = sim_options_buses(&options, devices);
    sim_i2cdev_setup(devices, bus_count);
    sim_trace_buses(devices, bus_count);
    sim_descriptors_setup(sim_run_file_fd());
    if (options.trace[0] != '\0' &&
        sim_trace_setup(options.trace, getenv(SIM_TRACE_DESCRIPTOR_VARIABLE), &run->trace_warned) != 0) {
        snprintf(reason, sizeof reason, "cannot open the trace file %.256s: %s", options.trace, strerror(errno));
        fail(reason);
    }
    setting_up = false;
}

__attribute__((constructor)) void on_load()
{
    sim_preload_ready();
}

}  // namespace

void sim_preload_ready(void)
{
    if (!setting_up) {
        pthread_once(&setup_once, setup);
    }
}
