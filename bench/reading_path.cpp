/* bench_reading_path: the C++ reading path as the front ends drive it, one forced reading after another,
 * with what each reading costs: wall and CPU time, heap allocations, calls on the bus descriptor and,
 * with --trace, where the reading's lines lie in the simulator's trace file. One JSON object per line. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "bus_call_counter.h"
#include "bus_open.h"
#include "default_zone.h"
#include "heap_counter.h"
#include "sensor.h"
#include "transport.h"

namespace {

const char usage[] =
    "usage: bench_reading_path [--readings N] [--device PATH] [--address ADDR] [--trace FILE] [--untimed]\n"
    "\n"
    "Opens PATH (default /dev/i2c-1) as the module's init does, selects ADDR (default 0x77), sets the\n"
    "sensor up, loads the forced-mode settings and takes N readings (default 30, 1 to 100000), printing one\n"
    "JSON object per reading: del_period_us, wall_us, cpu_us, heap_allocations, bus_calls and, with\n"
    "--trace, trace_begin and trace_end, the byte offsets of the reading's lines in FILE (the file that\n"
    "tarvel-sim --trace writes). --untimed reads no clock around the readings and leaves out wall_us and\n"
    "cpu_us, so that a count of the system calls (strace) holds only the readings' own.\n"
    "Run it under tarvel-sim, or on a Raspberry Pi with the sensor attached.\n";

/* putenv keeps this text as the environment entry; the time stamps take their zone from it, as in the
 * front ends. */
char tz_default[] = TARVEL_DEFAULT_ZONE;

struct options {
    long readings = 30;
    const char *device = "/dev/i2c-1";
    long address = 0x77;
    const char *trace = nullptr;
    bool timed = true;
};

[[noreturn]] void usage_error(const char *text)
{
    fprintf(stderr, "bench_reading_path: %s\n%s", text, usage);
    exit(2);
}

long parse_number(const char *text, long low, long high, const char *what)
{
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || n < low || n > high) {
        usage_error(what);
    }
    return n;
}

options parse_options(int argc, char **argv)
{
    options opt;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            fputs(usage, stdout);
            exit(0);
        }
        if (strcmp(arg, "--untimed") == 0) {
            opt.timed = false;
            continue;
        }
        if (i + 1 >= argc) {
            usage_error("an option without its value, or an unknown argument");
        }
        const char *value = argv[++i];
        if (strcmp(arg, "--readings") == 0) {
            opt.readings = parse_number(value, 1, 100000, "--readings takes a number from 1 to 100000");
        } else if (strcmp(arg, "--device") == 0) {
            opt.device = value;
        } else if (strcmp(arg, "--address") == 0) {
            opt.address = parse_number(value, 0, 0x7f, "--address takes a 7-bit address");
        } else if (strcmp(arg, "--trace") == 0) {
            opt.trace = value;
        } else {
            usage_error("unknown option");
        }
    }
    return opt;
}

/* CLOCK_PROCESS_CPUTIME_ID is served by a system call, not read from the vDSO: --untimed leaves it out. */
double now_us(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

/* The trace is appended one whole line per message, so its size marks a point between two messages. */
long long trace_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        perror("bench_reading_path: trace file");
        exit(1);
    }
    return static_cast<long long>(st.st_size);
}

}  // namespace

int main(int argc, char **argv)
{
    const options opt = parse_options(argc, argv);
    putenv(tz_default);

    zelk_failure failure = zelk_bus_open(&linux_device_bus, opt.device, "i2c_open",
                                         static_cast<unsigned long>(opt.address), "i2c_set_addr");
    if (failure.ok()) {
        failure = sensor_setup_device();
    }
    if (failure.ok()) {
        failure = sensor_configure_forced();
    }
    if (!failure.ok()) {
        zelk_report(stderr, &linux_device_bus.notes, &failure);
        return 1;
    }

    for (long i = 1; i <= opt.readings; ++i) {
        const long long trace_begin = opt.trace != nullptr ? trace_size(opt.trace) : -1;
        const unsigned long allocations_before = bench_heap_allocations();
        const unsigned long bus_calls_before = bench_bus_calls();
        struct tm tm;

        double wall_before = 0, wall_after = 0, cpu_before = 0, cpu_after = 0;

        bench_heap_counting(true);
        if (opt.timed) {
            cpu_before = now_us(CLOCK_PROCESS_CPUTIME_ID);
            wall_before = now_us(CLOCK_MONOTONIC);
        }
        failure = sensor_measure_forced(&tm);
        if (opt.timed) {
            wall_after = now_us(CLOCK_MONOTONIC);
            cpu_after = now_us(CLOCK_PROCESS_CPUTIME_ID);
        }
        bench_heap_counting(false);
        if (!failure.ok()) {
            zelk_report(stderr, &linux_device_bus.notes, &failure);
            return 1;
        }

        printf("{\"reading\": %ld, \"del_period_us\": %u, \"heap_allocations\": %lu, \"bus_calls\": %lu", i,
               static_cast<unsigned>(del_period), bench_heap_allocations() - allocations_before,
               bench_bus_calls() - bus_calls_before);
        if (opt.timed) {
            printf(", \"wall_us\": %.3f, \"cpu_us\": %.3f", wall_after - wall_before, cpu_after - cpu_before);
        }
        if (opt.trace != nullptr) {
            printf(", \"trace_begin\": %lld, \"trace_end\": %lld", trace_begin, trace_size(opt.trace));
        }
        printf("}\n");
    }
    return 0;
}
