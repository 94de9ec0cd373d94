/* The trace's descriptor as the launcher hands it to the processes of its run: one open file description,
 * opened once and inherited, so that all their lines share its offset (and the program's, where the trace
 * is a descriptor the program writes too) and no process truncates or reopens what another writes to.
 * TARVEL_SIM_TRACE_FD names it, with the device and inode it was opened on, so that a process can tell
 * whether the number still is the trace before it writes to it. */
#ifndef TARVEL_SIM_TRACE_DESCRIPTOR_H_
#define TARVEL_SIM_TRACE_DESCRIPTOR_H_

#include <stddef.h>
#include <stdint.h>

#define SIM_TRACE_DESCRIPTOR_VARIABLE "TARVEL_SIM_TRACE_FD"

struct sim_trace_descriptor {
    int fd;
    uint64_t device;
    uint64_t inode;
    /* The trace is a file the launcher opened by its path (TARVEL_SIM_TRACE), which a process that lost
     * the descriptor may open again for appending; a descriptor the launcher inherited has no such path. */
    bool reopen;
};

/* The lowest number for the trace's descriptor: 1000, or three quarters of a smaller descriptor limit, so
 * that it never takes a number the traced program would otherwise have been given. */
int sim_trace_descriptor_floor(void);

/* "FD DEVICE INODE REOPEN", the variable's value. */
void sim_trace_descriptor_format(const sim_trace_descriptor *d, char *text, size_t size);

/* Reads the variable's value; false for anything that is not one. */
bool sim_trace_descriptor_parse(const char *text, sim_trace_descriptor *d);

#endif
