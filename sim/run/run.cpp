#include "run/run.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/real_calls.h"

namespace {

void init(sim_run *run, const sim_options *options)
{
    run->layout = sizeof(sim_run);
    sim_bus_state_init(&run->bus, options);
    sim_clock_state_init(&run->clock, options->clock_start_ns);
    run->trace_warned.store(false);
}

/* The run's file, locked while it is looked at, so that of two processes starting together one sets it
 * up and the other waits to map it ready. */
sim_run *map_shared(const char *path, const sim_options *options, char *err, size_t err_size)
{
    int fd = sim_real()->open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        snprintf(err, err_size, "cannot open %s (%s): %s; has the tarvel-sim run that started this process ended?",
                 SIM_RUN_VARIABLE, path, strerror(errno));
        return nullptr;
    }
    sim_run *run = nullptr;
    struct stat st;
    if (flock(fd, LOCK_EX) != 0 || sim_real()->fstat(fd, &st) != 0) {
        snprintf(err, err_size, "%s (%s): %s", SIM_RUN_VARIABLE, path, strerror(errno));
    } else if (st.st_size != 0 && st.st_size != static_cast<off_t>(sizeof(sim_run))) {
        snprintf(err, err_size, "%s (%s) was made by another build of the simulator", SIM_RUN_VARIABLE, path);
    } else if (st.st_size == 0 && ftruncate(fd, sizeof(sim_run)) != 0) {
        snprintf(err, err_size, "%s (%s): %s", SIM_RUN_VARIABLE, path, strerror(errno));
    } else {
        void *mapped = mmap(nullptr, sizeof(sim_run), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            snprintf(err, err_size, "%s (%s): %s", SIM_RUN_VARIABLE, path, strerror(errno));
        } else {
            run = static_cast<sim_run *>(mapped);
            if (st.st_size == 0) {
                init(run, options);
            } else if (run->layout != sizeof(sim_run)) {
                snprintf(err, err_size, "%s (%s) was made by another build of the simulator", SIM_RUN_VARIABLE, path);
                munmap(mapped, sizeof(sim_run));
                run = nullptr;
            }
        }
    }
    flock(fd, LOCK_UN);
    sim_real()->close(fd);
    return run;
}

}  // namespace

sim_run *sim_run_attach(const sim_options *options, char *err, size_t err_size)
{
    const char *path = getenv(SIM_RUN_VARIABLE);
    if (path != nullptr) {
        return map_shared(path, options, err, err_size);
    }
    void *mapped = mmap(nullptr, sizeof(sim_run), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        snprintf(err, err_size, "cannot map the simulator's state: %s", strerror(errno));
        return nullptr;
    }
    sim_run *run = static_cast<sim_run *>(mapped);
    init(run, options);
    return run;
}
