/* The trace (--trace FILE): one line per I2C message and per ioctl on a simulated descriptor, from every
 * process of the run, each line starting with the id of the process that made the call:
 *
 *   PID write ADDR [HEX ...] -> RESULT        a write message and the bytes it carried
 *   PID read ADDR LEN [HEX ...] -> RESULT     a read message: LEN bytes asked, then the bytes delivered
 *   PID ioctl NAME ARG... -> RESULT           an ioctl; its messages, if any, are on the lines before it
 *
 * A message or ioctl on a bus other than the run's first has the bus's node after the process id
 * ("PID /dev/i2c-3 write 0x77 d0 -> 1"). ADDR is 0x77-style, bytes are two lower-case hex digits separated by blanks,
 * RESULT is the return value, followed by the errno name when it is -1 ("-> -1 EREMOTEIO"). Each line is written with
 * one write(2) as it completes, through the run's one open file description (kernel/trace_descriptor.h), in append mode
 * where the trace is a file, so a process that ends abruptly, several processes sharing the file, or a program writing
 * to the same file leave whole lines. */
#ifndef TARVEL_SIM_TRACE_H_
#define TARVEL_SIM_TRACE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

/* Longest line: a read or write of 8192 bytes (the i2c-dev limit) and its prefix and result. */
constexpr size_t sim_trace_line_max = 8192 * 3 + 64;

/* Sets this process's trace up: the run's descriptor that inherited (TARVEL_SIM_TRACE_FD's value) names,
 * or, without one (the library preloaded without the launcher), FILE opened for appending on a descriptor
 * far above those a program uses. Returns 0, or -1 with errno when FILE cannot be opened. warned is the
 * run's note that a write to the trace failed, so that one warning serves all its processes. */
int sim_trace_setup(const char *path, const char *inherited, std::atomic<bool> *warned);

/* The trace's descriptor, or -1. The calls that close descriptors leave it open: the program never
 * opened it, and its lines go on from the processes it starts. */
int sim_trace_fd(void);

/* fd is about to be made a copy of another descriptor (dup2, dup3): the trace moves to another number
 * first. */
void sim_trace_step_aside(int fd);

/* The line of one message (no newline, no process id); bytes holds the shown bytes. Returns the line's
 * length. */
size_t sim_trace_format_message(char *line, size_t size, bool is_read, uint16_t address, size_t asked,
                                const uint8_t *bytes, size_t shown, long result, int error);

/* The line of one ioctl (no newline, no process id), made after the call: the request's name and its argument as the
 * program passed it (for I2C_RDWR the number of messages, for I2C_SMBUS the direction, transaction and
 * command, for I2C_FUNCS the mask handed out). Returns the line's length. */
size_t sim_trace_format_ioctl(char *line, size_t size, unsigned int request, unsigned long arg, long result, int error);

/* The nodes of the run's buses, the first's first. */
void sim_trace_buses(const char *const *names, size_t count);

void sim_trace_message(uint8_t bus, bool is_read, uint16_t address, size_t asked, const uint8_t *bytes, size_t shown,
                       long result, int error);
void sim_trace_ioctl(uint8_t bus, unsigned int request, unsigned long arg, long result, int error);

#endif
