#include "clock/proc_view.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

/* The bytes of a small /proc file into buffer, terminated; its length, or -1. */
ssize_t read_file(const char *path, char *buffer, size_t size)
{
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0));
    if (fd < 0) {
        return -1;
    }
    ssize_t total = 0;
    /* A file of /proc comes whole in one read that has room for it: a shorter read is its end. */
    for (;;) {
        const size_t room = size - 1 - static_cast<size_t>(total);
        ssize_t n = syscall(SYS_read, fd, buffer + total, room);
        if (n <= 0) {
            break;
        }
        total += n;
        if (static_cast<size_t>(n) < room || static_cast<size_t>(total) == size - 1) {
            break;
        }
    }
    syscall(SYS_close, fd);
    buffer[total] = '\0';
    return total;
}

/* The number after "name:\t" in a status file, or 0. */
uint64_t field(const char *text, const char *name)
{
    const char *at = strstr(text, name);
    if (at == nullptr) {
        return 0;
    }
    at += strlen(name);
    while (*at == '\t' || *at == ' ') {
        ++at;
    }
    uint64_t value = 0;
    while (*at >= '0' && *at <= '9') {
        value = value * 10 + static_cast<uint64_t>(*at - '0');
        ++at;
    }
    return value;
}

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

bool list_numbers(const char *path, void (*each)(pid_t, void *), void *context)
{
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (fd < 0) {
        return false;
    }
    alignas(8) char buffer[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (long at = 0; at < n;) {
            const linux_dirent64 *entry = reinterpret_cast<const linux_dirent64 *>(buffer + at);
            pid_t id = 0;
            const char *c = entry->d_name;
            while (*c >= '0' && *c <= '9') {
                id = id * 10 + (*c - '0');
                ++c;
            }
            if (*c == '\0' && id > 0) {
                each(id, context);
            }
            at += entry->d_reclen;
        }
    }
    syscall(SYS_close, fd);
    return true;
}

}  // namespace

bool sim_proc_started(pid_t pid, uint64_t *started)
{
    /* Its main thread's: qemu-user answers for /proc/PID/stat of the program it runs itself, with a start
     * time of its own, and leaves the task's file alone. */
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(pid));
    char text[1024];
    if (read_file(path, text, sizeof text) <= 0) {
        return false;
    }
    /* The fields after the name, which may hold anything up to its last ')'. */
    const char *at = strrchr(text, ')');
    if (at == nullptr) {
        return false;
    }
    /* starttime is the 22nd field; the state, the first after the name, is the 3rd. */
    int number = 2;
    for (++at; *at != '\0' && number < 22; ++at) {
        if (*at == ' ') {
            ++number;
        }
    }
    uint64_t value = 0;
    while (*at >= '0' && *at <= '9') {
        value = value * 10 + static_cast<uint64_t>(*at - '0');
        ++at;
    }
    *started = value;
    return number == 22;
}

bool sim_proc_thread_state(pid_t pid, pid_t tid, sim_proc_thread *thread)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/status", static_cast<int>(pid), static_cast<int>(tid));
    char text[4096];
    if (read_file(path, text, sizeof text) <= 0) {
        return false;
    }
    const char *state = strstr(text, "State:");
    if (state == nullptr) {
        return false;
    }
    state += 6;
    while (*state == '\t' || *state == ' ') {
        ++state;
    }
    thread->runs = *state == 'R' || *state == 'D';
    thread->switches = field(text, "\nvoluntary_ctxt_switches:") + field(text, "\nnonvoluntary_ctxt_switches:");
    return true;
}

pid_t sim_proc_own_tracer(void)
{
    char text[4096];
    if (read_file("/proc/thread-self/status", text, sizeof text) <= 0) {
        return 0;
    }
    return static_cast<pid_t>(field(text, "\nTracerPid:"));
}

bool sim_proc_threads(pid_t pid, void (*each)(pid_t tid, void *context), void *context)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    return list_numbers(path, each, context);
}

bool sim_proc_children(pid_t pid, pid_t tid, void (*each)(pid_t child, void *context), void *context)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid), static_cast<int>(tid));
    char text[4096];
    if (read_file(path, text, sizeof text) < 0) {
        return false;
    }
    pid_t id = 0;
    for (const char *c = text;; ++c) {
        if (*c >= '0' && *c <= '9') {
            id = id * 10 + (*c - '0');
        } else {
            if (id > 0) {
                each(id, context);
            }
            id = 0;
            if (*c == '\0') {
                break;
            }
        }
    }
    return true;
}
