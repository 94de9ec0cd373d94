/* Reads and parses a scenario file as the launcher does, the given number of times, and prints the wall
 * time of each as one JSON record per line: the cost that a run pays once. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "model/scenario.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: bench_scenario_load FILE TIMES\n");
        return 2;
    }
    const int times = atoi(argv[2]);
    for (int i = 0; i < times; ++i) {
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        sim_scenario scenario;
        char err[512];
        if (sim_scenario_load(argv[1], 0x01, &scenario, err, sizeof err) != 0) {
            fprintf(stderr, "bench_scenario_load: %s\n", err);
            return 1;
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        printf("{\"rows\": %zu, \"load_us\": %.1f}\n", scenario.count,
               (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3);
        sim_scenario_free(&scenario);
    }
    return 0;
}
