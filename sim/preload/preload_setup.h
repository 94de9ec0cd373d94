/* preload/, the library's entry points: the C library's calls under their own names (preload.map),
 * each handing the simulated descriptors and clocks to the layers below and passing everything else
 * through. No other layer calls these; they reach the C library through sys/.
 *
 * Start-up of the preload library: reads the TARVEL_SIM_* variables once and sets up the clock, the bus
 * and the trace. */
#ifndef TARVEL_SIM_PRELOAD_SETUP_H_
#define TARVEL_SIM_PRELOAD_SETUP_H_

/* The calls the library takes over; everything else in it stays hidden from the program. */
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

/* Runs the set-up once; every taken-over call starts with it, as some may come before the library's
 * constructor (from another library's). A bad setting ends the process with status 2. */
void sim_preload_ready(void);

#endif
