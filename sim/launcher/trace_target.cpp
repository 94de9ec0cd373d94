#include "launcher/trace_target.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "config/sim_options.h"
#include "kernel/trace_descriptor.h"

namespace {

constexpr int exit_usage = 2;

/* The path is quoted with its control bytes and bytes of no character as \xHH, as the options' reasons are. */
[[noreturn]] void refuse(const char *format, const char *given, const char *reason = "")
{
    char message[PATH_MAX + 256];
    sim_set_error(message, sizeof message, format, given, reason);
    fprintf(stderr, "tarvel-sim: --trace: %s\n", message);
    exit(exit_usage);
}

bool decimal(const char *text, int *value)
{
    if (*text == '\0' || strlen(text) > 9) {
        return false;
    }
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    /* Not atoi, whose strtol glibc 2.38 and later bind to a version of their own. */
    std::from_chars(text, text + strlen(text), *value);
    return true;
}

/* The names by which a program means one of its own descriptors (what a shell redirected): opening them
 * would make a new open file of the same file, with an offset of its own, where the launcher's copy of
 * the descriptor shares the one that the command writes with. */
bool names_descriptor(const char *path, int *fd)
{
    const char *const standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (int i = 0; i < 3; ++i) {
        if (strcmp(path, standard[i]) == 0) {
            *fd = i;
            return true;
        }
    }
    const char *const folders[] = {"/dev/fd/", "/proc/self/fd/"};
    for (const char *folder : folders) {
        size_t length = strlen(folder);
        if (strncmp(path, folder, length) == 0 && decimal(path + length, fd)) {
            return true;
        }
    }
    return false;
}

/* A regular file is emptied only where no run writes to it: every run holds a shared lock on the open
 * file its processes write through, for as long as any of them has it, so that a launcher started inside
 * a traced run (which reads the run's TARVEL_SIM_TRACE as its own --trace) or a second run on the same
 * file appends to what the live run writes instead of cutting it off. Where the lock cannot be had (a
 * program's own lock on the file), nothing is emptied. */
void empty_unless_written(int fd, const char *given)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (ftruncate(fd, 0) != 0) {
            refuse("cannot create '%s': %s", given, strerror(errno));
        }
    }
    (void)flock(fd, LOCK_SH | LOCK_NB);
}

/* A file named by its path: a regular file starts empty (made if missing), and is appended to by every
 * process; a FIFO is a stream, refused when no process reads it, as writing to it would wait for one; a
 * device is written as it is. Nothing but a regular file is ever truncated. */
int open_path(const char *given)
{
    int fd = open(given, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENXIO) {
        struct stat st;
        if (stat(given, &st) == 0 && S_ISFIFO(st.st_mode)) {
            refuse("'%s' is a FIFO that no process reads", given);
        }
    }
    if (fd < 0) {
        refuse("cannot create '%s': %s", given, strerror(errno));
    }
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || flags < 0) {
        refuse("cannot create '%s': %s", given, strerror(errno));
    }
    flags &= ~O_NONBLOCK;
    if (S_ISREG(st.st_mode)) {
        flags |= O_APPEND;
        empty_unless_written(fd, given);
    }
    if (fcntl(fd, F_SETFL, flags) != 0) {
        refuse("cannot create '%s': %s", given, strerror(errno));
    }
    return fd;
}

}  // namespace

void sim_trace_target_open(const char *given, char *path, size_t path_size)
{
    int inherited = -1;
    int fd;
    if (names_descriptor(given, &inherited)) {
        int flags = fcntl(inherited, F_GETFL);
        if (flags < 0) {
            refuse("cannot write to '%s': %s", given, strerror(errno));
        }
        if ((flags & O_ACCMODE) == O_RDONLY) {
            refuse("cannot write to '%s': %s", given, strerror(EBADF));
        }
        fd = inherited;
        snprintf(path, path_size, "%s", given);
    } else {
        fd = open_path(given);
        char absolute[PATH_MAX];
        snprintf(path, path_size, "%s", realpath(given, absolute) != nullptr ? absolute : given);
    }
    /* Not closed on exec: every program of the run writes through this one open file. */
    int high = fcntl(fd, F_DUPFD, sim_trace_descriptor_floor());
    struct stat st;
    if (high < 0 || fstat(high, &st) != 0) {
        refuse("cannot write to '%s': %s", given, strerror(errno));
    }
    if (fd != inherited) {
        close(fd);
    }
    sim_trace_descriptor d = {high, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), inherited < 0};
    char value[96];
    sim_trace_descriptor_format(&d, value, sizeof value);
    setenv(SIM_TRACE_DESCRIPTOR_VARIABLE, value, 1);
}
