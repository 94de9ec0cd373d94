#include "run/run.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "sys/descriptor_list.h"
#include "sys/kernel_calls.h"
#include "sys/real_calls.h"

namespace {

void init(sim_run *run, const sim_options *options)
{
    sim_bus_state_init(&run->bus, options);
    sim_clock_state_init(&run->clock, options->clock_start_ns);
    run->trace_warned.store(false);
}

uint32_t stage_of(const sim_run *run)
{
    return __atomic_load_n(&run->header.stage, __ATOMIC_ACQUIRE);
}

/* The first process to map the run sets it up; one that starts meanwhile waits until it is done. The
 * lock is taken on an open of the file of its own: every process of the run shares the inherited open
 * file, on which the lock of one would not keep out another. A process that dies while it sets the run up
 * lets the lock go with it. The file is also the simulated node's, which the programs lock as they like
 * once the run is set up: a run found set up is never locked, and a lock that cannot be had at once is
 * tried again only while the run is not, so that no process waits for a program's lock. Returns 0, or -1
 * with errno. */
int set_up_once(int fd, sim_run *run, const sim_options *options)
{
    if (stage_of(run) == SIM_RUN_READY) {
        return 0;
    }
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int lock = sim_real()->open(path, O_RDONLY | O_CLOEXEC);
    if (lock < 0) {
        return -1;
    }
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR && errno != EWOULDBLOCK) {
            int saved = errno;
            sim_real()->close(lock);
            errno = saved;
            return -1;
        }
        if (stage_of(run) == SIM_RUN_READY) {
            sim_real()->close(lock);
            return 0;
        }
        sim_kernel_pause();
    }
    if (stage_of(run) != SIM_RUN_READY) {
        init(run, options);
        __atomic_store_n(&run->header.stage, SIM_RUN_READY, __ATOMIC_RELEASE);
    }
    sim_real()->close(lock);
    return 0;
}

/* Whether the header read from a file of size bytes is a run's that this build can use; null, or why not. */
const char *unusable(const sim_run_header &header, off_t size)
{
    if (memcmp(header.magic, SIM_RUN_MAGIC, sizeof header.magic) != 0) {
        return "is not the state of a tarvel-sim run";
    }
    if (header.version != sim_run_version || header.layout != sizeof(sim_run)) {
        return "was made by another build of the simulator";
    }
    if (header.file_size != static_cast<uint64_t>(size)) {
        return "is not the state of a tarvel-sim run";
    }
    for (const sim_run_rows &rows : header.scenarios) {
        const uint64_t rows_room = header.file_size > rows.offset ? header.file_size - rows.offset : 0;
        if (rows.offset < sizeof(sim_run) || rows.offset % alignof(sim_scenario_row) != 0 ||
            rows.count > rows_room / sizeof(sim_scenario_row)) {
            return "is not the state of a tarvel-sim run";
        }
    }
    return nullptr;
}

/* The run in the file behind fd, which is checked first and never written unless it is a run's; the
 * scenario's rows stay where the launcher put them. name is what TARVEL_SIM_RUN says, for the messages. */
sim_run *map_shared(int fd, const char *name, const sim_options *options, sim_scenario *scenarios, char *err,
                    size_t err_size)
{
    struct stat st;
    if (sim_real()->fstat(fd, &st) != 0) {
        snprintf(err, err_size, "%s (%s): %s", SIM_RUN_VARIABLE, name, strerror(errno));
        return nullptr;
    }
    sim_run_header header;
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof header) ||
        sim_real()->pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        snprintf(err, err_size, "%s (%s) is not the state of a tarvel-sim run", SIM_RUN_VARIABLE, name);
        return nullptr;
    }
    if (const char *wrong = unusable(header, st.st_size)) {
        snprintf(err, err_size, "%s (%s) %s", SIM_RUN_VARIABLE, name, wrong);
        return nullptr;
    }
    void *mapped = sim_real()->mmap(nullptr, header.file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        snprintf(err, err_size, "%s (%s): %s", SIM_RUN_VARIABLE, name, strerror(errno));
        return nullptr;
    }
    sim_run *run = static_cast<sim_run *>(mapped);
    if (set_up_once(fd, run, options) != 0) {
        snprintf(err, err_size, "%s (%s): %s", SIM_RUN_VARIABLE, name, strerror(errno));
        munmap(mapped, header.file_size);
        return nullptr;
    }
    for (size_t chip = 0; chip < sim_max_chips; ++chip) {
        const sim_run_rows &rows = header.scenarios[chip];
        if (rows.count == 0) {
            continue;
        }
        sim_scenario &scenario = scenarios[chip];
        scenario.absolute = rows.absolute != 0;
        for (int q = 0; q < SIM_QUANTITIES; ++q) {
            scenario.has[q] = rows.has[q] != 0;
        }
        scenario.count = rows.count;
        scenario.rows = reinterpret_cast<sim_scenario_row *>(static_cast<char *>(mapped) + rows.offset);
    }
    return run;
}

/* The descriptor of the run's file that this process holds for the opens of the node, or -1. Read without
 * a lock by the calls that close descriptors, which leave it alone. */
std::atomic<int> file_fd{-1};
/* The number under which this process holds its run for the programs it starts, or -1. */
std::atomic<int> held_fd{-1};
/* The process whose numbers these are: a child that shares its parent's memory (vfork, posix_spawn)
 * leaves them to the parent. A forked child takes them over. */
pid_t owner = 0;

/* The run's file, which the node's opens open again, sealed at its size: a write that would reach past its
 * end (through a descriptor of the node, whose offset lies there) changes nothing. */
bool seal(int fd)
{
    return sim_real()->fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
}

/* Without the launcher: a run for this process and its forks, in a file of its own that they share, and
 * the scenario files read here. */
sim_run *map_own(const sim_options *options, sim_scenario *scenarios, char *err, size_t err_size)
{
    for (size_t chip = 0; chip < options->chip_count; ++chip) {
        const sim_chip_options &o = options->chips[chip];
        if (o.scenario[0] != '\0' &&
            sim_scenario_load(o.scenario, o.variant_id, &scenarios[chip], err, err_size) != 0) {
            return nullptr;
        }
    }
    int made = memfd_create(SIM_RUN_FILE_NAME, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    void *mapped = MAP_FAILED;
    if (made >= 0 && sim_real()->ftruncate(made, sizeof(sim_run)) == 0 && seal(made)) {
        mapped = sim_real()->mmap(nullptr, sizeof(sim_run), PROT_READ | PROT_WRITE, MAP_SHARED, made, 0);
    }
    int fd = mapped != MAP_FAILED ? sim_real()->fcntl(made, F_DUPFD_CLOEXEC, sim_run_descriptor_floor()) : -1;
    int saved = errno;
    if (made >= 0) {
        sim_real()->close(made);
    }
    if (fd < 0) {
        snprintf(err, err_size, "cannot map the simulator's state: %s", strerror(saved));
        if (mapped != MAP_FAILED) {
            munmap(mapped, sizeof(sim_run));
        }
        return nullptr;
    }
    file_fd.store(fd);
    sim_run *run = static_cast<sim_run *>(mapped);
    init(run, options);
    return run;
}

/* What /proc shows for the launcher's file, as memfd_create names it. */
const char run_file_link[] = "/memfd:" SIM_RUN_FILE_NAME " (deleted)";

/* TARVEL_SIM_RUN's decimal number, or -1. */
int descriptor_number(const char *text)
{
    long value = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9' && value <= INT_MAX / 10) {
        value = value * 10 + (*p - '0');
        ++p;
    }
    return p != text && *p == '\0' && value <= INT_MAX ? static_cast<int>(value) : -1;
}

void note_owner()
{
    owner = getpid();
}

/* fd is the run's, for this process and the programs it starts. */
void hold(int fd)
{
    held_fd.store(fd);
    file_fd.store(fd);
}

/* The inode of the run's file, from the variable in which the launcher gives it with the number it put
 * the file on; false where that is not TARVEL_SIM_RUN's number (a variable set by hand names what it
 * names). */
bool launcher_inode(int fd, uint64_t *inode)
{
    const char *text = getenv(SIM_RUN_ID_VARIABLE);
    if (text == nullptr) {
        return false;
    }
    const char *end = text + strlen(text);
    int number = -1;
    std::from_chars_result parsed = std::from_chars(text, end, number);
    if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ' ' || number != fd) {
        return false;
    }
    parsed = std::from_chars(parsed.ptr + 1, end, *inode);
    return parsed.ec == std::errc() && parsed.ptr == end;
}

/* A launcher's file with the inode: another file system's file may have the same number. */
bool is_run_file(int fd, void *inode)
{
    struct stat st;
    char path[32];
    char target[sizeof run_file_link];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(path, target, sizeof target);
    return length == static_cast<ssize_t>(sizeof target - 1) && memcmp(target, run_file_link, sizeof target - 1) == 0 &&
           sim_real()->fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_ino) == *static_cast<uint64_t *>(inode);
}

/* A program before this one put a descriptor of its own on the run's number (a shell's exec 900>file), and
 * the run stepped aside to another number, which TARVEL_SIM_RUN, kept as it was by the shell, does not
 * know: the run's file is found among the inherited descriptors by its inode, and err cleared. */
sim_run *moved(int fd, const char *name, const sim_options *options, sim_scenario *scenarios, char *err)
{
    uint64_t inode = 0;
    if (!launcher_inode(fd, &inode)) {
        return nullptr;
    }
    int found = sim_find_descriptor(is_run_file, &inode);
    if (found < 0) {
        return nullptr;
    }
    char ignored[256];
    sim_run *run = map_shared(found, name, options, scenarios, ignored, sizeof ignored);
    if (run != nullptr) {
        err[0] = '\0';
        hold(found);
    }
    return run;
}

/* A program that closes the descriptors it did not open before it starts another (Python's subprocess
 * does, closefrom does) leaves that one without the run; its parent, still waiting for it as a rule, has the
 * run under the same number, and a second opening of the file through the parent's /proc entry is the
 * same run. Taken back under its own number when that is free, it reaches this process's own children
 * again. Without it the first reason, already in err, stands. */
sim_run *from_parent(int fd, const char *name, bool number_free, const sim_options *options, sim_scenario *scenarios,
                     char *err)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(getppid()), fd);
    /* Only the launcher's file is opened again: whatever else the parent has there (a terminal, a FIFO)
     * may not take being opened. */
    char target[sizeof run_file_link];
    ssize_t length = readlink(path, target, sizeof target);
    if (length != static_cast<ssize_t>(sizeof target - 1) || memcmp(target, run_file_link, sizeof target - 1) != 0) {
        return nullptr;
    }
    int reopened = sim_real()->open(path, O_RDWR | O_CLOEXEC);
    if (reopened < 0) {
        return nullptr;
    }
    char ignored[256];
    sim_run *run = map_shared(reopened, name, options, scenarios, ignored, sizeof ignored);
    if (run != nullptr) {
        err[0] = '\0';
    }
    if (run != nullptr && number_free && reopened == fd) {
        sim_real()->fcntl(fd, F_SETFD, 0);
        hold(fd);
        return run;
    }
    /* Where the number is taken, the run serves this process all the same, whose opens of the node open
     * the file through the descriptor it has; only its children would have to look for it again. */
    if (run != nullptr && number_free && sim_real()->dup3(reopened, fd, 0) == fd) {
        hold(fd);
    } else if (run != nullptr) {
        int high = sim_real()->fcntl(reopened, F_DUPFD_CLOEXEC, sim_run_descriptor_floor());
        if (high < 0) {
            file_fd.store(reopened);
            return run;
        }
        file_fd.store(high);
    }
    sim_real()->close(reopened);
    return run;
}

}  // namespace

sim_run *sim_run_attach(const sim_options *options, sim_scenario scenarios[sim_max_chips], char *err, size_t err_size)
{
    for (size_t chip = 0; chip < sim_max_chips; ++chip) {
        scenarios[chip] = {};
    }
    note_owner();
    static pthread_once_t at_fork = PTHREAD_ONCE_INIT;
    pthread_once(&at_fork, [] { pthread_atfork(nullptr, nullptr, note_owner); });
    const char *name = getenv(SIM_RUN_VARIABLE);
    if (name == nullptr) {
        return map_own(options, scenarios, err, err_size);
    }
    int fd = descriptor_number(name);
    if (fd < 0) {
        snprintf(err, err_size, "%s (%s) is not the number of a descriptor", SIM_RUN_VARIABLE, name);
        return nullptr;
    }
    struct stat st;
    if (sim_real()->fstat(fd, &st) != 0) {
        snprintf(err, err_size, "cannot open %s (%s): %s; has the tarvel-sim run that started this process ended?",
                 SIM_RUN_VARIABLE, name, strerror(errno));
        sim_run *run = moved(fd, name, options, scenarios, err);
        return run != nullptr ? run : from_parent(fd, name, true, options, scenarios, err);
    }
    sim_run *run = map_shared(fd, name, options, scenarios, err, err_size);
    if (run != nullptr) {
        hold(fd);
        return run;
    }
    run = moved(fd, name, options, scenarios, err);
    return run != nullptr ? run : from_parent(fd, name, false, options, scenarios, err);
}

int sim_run_fd(void)
{
    return held_fd.load();
}

int sim_run_file_fd(void)
{
    return file_fd.load();
}

bool sim_run_step_aside(int fd)
{
    if (fd < 0 || (fd != held_fd.load() && fd != file_fd.load()) || getpid() != owner) {
        return false;
    }
    int keep_on_exec = sim_real()->fcntl(fd, F_GETFD);
    int moved = sim_real()->fcntl(fd, keep_on_exec >= 0 && (keep_on_exec & FD_CLOEXEC) == 0 ? F_DUPFD : F_DUPFD_CLOEXEC,
                                  sim_run_descriptor_floor());
    if (moved < 0) {
        return false;
    }
    if (held_fd.load() == fd) {
        held_fd.store(moved);
    }
    if (file_fd.load() == fd) {
        file_fd.store(moved);
    }
    sim_real()->close(fd);
    return true;
}
