#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "run/run.h"

namespace {

// pwrite may write less than it was asked to, so it is repeated from where it stopped.
bool write_at(int fd, const void *bytes, size_t length, off_t offset)
{
    const char *p = static_cast<const char *>(bytes);
    while (length > 0) {
        ssize_t n = pwrite(fd, p, length, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

int sim_run_make(const sim_scenario scenarios[sim_max_chips], char *err, size_t err_size)
{
    int fd = memfd_create(SIM_RUN_FILE_NAME, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        snprintf(err, err_size, "cannot make the run's shared file: %s", strerror(errno));
        return -1;
    }
    sim_run_header header{};
    memcpy(header.magic, SIM_RUN_MAGIC, sizeof header.magic);
    header.version = sim_run_version;
    header.stage = SIM_RUN_FRESH;
    header.layout = sizeof(sim_run);
    uint64_t end =
        (sizeof(sim_run) + alignof(sim_scenario_row) - 1) / alignof(sim_scenario_row) * alignof(sim_scenario_row);
    for (size_t chip = 0; chip < sim_max_chips; ++chip) {
        const sim_scenario &scenario = scenarios[chip];
        sim_run_rows &rows = header.scenarios[chip];
        rows.offset = end;
        rows.count = scenario.count;
        rows.absolute = scenario.absolute;
        for (int q = 0; q < SIM_QUANTITIES; ++q) {
            rows.has[q] = scenario.has[q];
        }
        end += scenario.count * sizeof(sim_scenario_row);
    }
    header.file_size = end;
    bool written = ftruncate(fd, static_cast<off_t>(header.file_size)) == 0 && write_at(fd, &header, sizeof header, 0);
    for (size_t chip = 0; chip < sim_max_chips && written; ++chip) {
        const size_t rows_size = scenarios[chip].count * sizeof(sim_scenario_row);
        written = rows_size == 0 ||
                  write_at(fd, scenarios[chip].rows, rows_size, static_cast<off_t>(header.scenarios[chip].offset));
    }
    if (!written || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        snprintf(err, err_size, "cannot make the run's shared file: %s", strerror(errno));
        close(fd);
        return -1;
    }
    int inherited = fcntl(fd, F_DUPFD, sim_run_descriptor_floor());
    int saved = errno;
    close(fd);
    if (inherited < 0) {
        snprintf(err, err_size, "cannot make the run's shared file: %s", strerror(saved));
        return -1;
    }
    return inherited;
}
