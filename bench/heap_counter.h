/* Counts the heap allocations of the whole process (the system's code, the C and C++ run-time and the
 * simulated bus alike) while counting is on. */
#ifndef TARVEL_BENCH_HEAP_COUNTER_H_
#define TARVEL_BENCH_HEAP_COUNTER_H_

void bench_heap_counting(bool on);
unsigned long bench_heap_allocations();

#endif
