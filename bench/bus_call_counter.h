/* Counts the read and write calls that the system's register transport makes on the bus descriptor
 * (linux_device_handle). The bench program is linked with -Wl,--wrap=read,--wrap=write, so the
 * transport's calls come through here first. */
#ifndef TARVEL_BENCH_BUS_CALL_COUNTER_H_
#define TARVEL_BENCH_BUS_CALL_COUNTER_H_

unsigned long bench_bus_calls();

#endif
