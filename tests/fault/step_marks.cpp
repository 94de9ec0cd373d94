/* Preloaded beside the simulator for the fault matrix's clean runs. Each time stamp the program takes
 * (localtime) adds the line "mark localtime" to the simulator's trace, which splits a reading's bus
 * traffic into the trigger (before the stamp) and the read of the result (after it). Standard output is
 * made unbuffered, so that a program whose output is appended to the trace shows each line where it was
 * printed among the bus messages. */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void unbuffer_stdout()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
}

void mark(const char *line, size_t length)
{
    const char *trace = getenv("TARVEL_SIM_TRACE");
    if (trace == nullptr)
        return;
    int fd = open(trace, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    /* One write in append mode keeps the line whole and in order with the simulator's own lines. */
    if (write(fd, line, length) != static_cast<ssize_t>(length))
        perror("step_marks: trace");
    close(fd);
}

} // namespace

extern "C" struct tm *localtime(const time_t *t)
{
    using localtime_fn = struct tm *(*)(const time_t *);
    static const localtime_fn next = reinterpret_cast<localtime_fn>(dlsym(RTLD_NEXT, "localtime"));
    static const char line[] = "mark localtime\n";
    mark(line, sizeof line - 1);
    return next(t);
}
