/* run/, above kernel/ and clock/, whose states it holds; preload/ sets it up.
 *
 * One run of the simulator: the state that all processes under one tarvel-sim share (the bus lock, the
 * chip and the bus, the virtual clock, the scenario's rows), in one shared file. The launcher makes the
 * file, with a header that marks it as a run's and the scenario it read, and hands it down as a descriptor
 * that every process of the run inherits, its number in TARVEL_SIM_RUN (and, with the file's inode, in
 * TARVEL_SIM_RUN_ID, by which a process finds it where a program before it moved it to another number):
 * the run lasts as long as the last process that holds it, whenever the command itself ends. The first process to map
 * it sets the bus and the clock up from its options, the others take them as they stand. A process without the variable
 * (the library preloaded without the launcher) has a run of its own, shared only with the processes it forks, and reads
 * the scenario file itself. */
#ifndef TARVEL_SIM_RUN_H_
#define TARVEL_SIM_RUN_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>

#include <atomic>

#include "clock/virtual_clock.h"
#include "config/sim_options.h"
#include "kernel/bus.h"
#include "model/scenario.h"

#define SIM_RUN_MAGIC     "tarvel-sim run\n"
#define SIM_RUN_FILE_NAME "tarvel-sim-run"
constexpr uint32_t sim_run_version = 2;

enum sim_run_stage : uint32_t { SIM_RUN_FRESH, SIM_RUN_READY };

/* Where a chip's scenario lies in the file. */
struct sim_run_rows {
    uint64_t offset;          /* where its rows start */
    uint64_t count;           /* 0 without a scenario */
    uint8_t absolute;
    uint8_t has[SIM_QUANTITIES];
};

/* The start of the file, written by the launcher. */
struct sim_run_header {
    char magic[16];           /* SIM_RUN_MAGIC: any other file is refused, and never written */
    uint32_t version;
    uint32_t stage;           /* sim_run_stage, under the lock on the file */
    uint64_t layout;          /* sizeof(sim_run): a file made by another build of the library is refused */
    uint64_t file_size;
    sim_run_rows scenarios[sim_max_chips]; /* each chip's, in the order of the options' chips */
};

struct sim_run {
    sim_run_header header;
    sim_bus_state bus;
    sim_clock_state clock;
    std::atomic<bool> trace_warned; /* a write to the trace failed, and a warning said so */
};

/* Maps this process's run and gives the world its chips measure: the scenarios that the launcher put into
 * the run, or, in a run of its own, those that the options name, read here. Returns the run (with the
 * rows of scenarios[chip] null where that chip has no scenario), or null with the reason in err. */
sim_run *sim_run_attach(const sim_options *options, sim_scenario scenarios[sim_max_chips], char *err, size_t err_size);

/* The descriptor through which this process's children inherit its run, or -1 (a run of its own). The
 * calls that close descriptors leave it open, as the program never opened it. */
int sim_run_fd(void);

/* The descriptor of the run's file that this process holds (sim_run_fd's, or, in a run of its own, one
 * that its forks share and its programs do not inherit): every open of the simulated node opens that
 * file again, so that the kernel keeps the node's locks. The calls that close descriptors leave it open
 * too. */
int sim_run_file_fd(void);

/* fd is about to be made a copy of another descriptor (dup2, dup3): where it is the run's, the run moves to
 * another number first, which the programs started later find by the run file's inode (TARVEL_SIM_RUN_ID).
 * Returns whether it moved; the node file (sim_run_file_fd) may then have another number. */
bool sim_run_step_aside(int fd);

/* The lowest number of the run's descriptor: high above those that a program is given (the trace sits
 * higher still), within a small descriptor limit too. */
inline int sim_run_descriptor_floor(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= 1000) {
        return static_cast<int>(limit.rlim_cur) * 5 / 8;
    }
    return 900;
}

/* The launcher's side: a new run's file, holding each chip's scenario (none where its count is 0), sealed
 * at its size. Returns its descriptor, open across exec, or -1 with the reason in err. */
int sim_run_make(const sim_scenario scenarios[sim_max_chips], char *err, size_t err_size);

#endif
