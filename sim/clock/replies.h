/* Replies due from outside the run. A program that has sent on a network stream that it connected to a
 * server, or on which it received before (one whose other end answers), and has received nothing on it
 * since may be waiting for an answer that the world outside the run gives in real time: the clock does not move past
 * the wait for it while the answer may still come, for at most sim_clock_reply_hold_ns of real time after
 * the send, after which the answer counts as late (or as none coming: a stream that only sends). A stream
 * that never received (a socket pair that wakes a program's own thread) holds nothing. */
#ifndef TARVEL_SIM_REPLIES_H_
#define TARVEL_SIM_REPLIES_H_

#include <stdint.h>

#include "clock/clock_waits.h"

/* A broker on a machine busy with a whole check (several test runs at once) was seen to answer later than
 * 200 ms, and the clock then ran past a publisher's 30 s wait for its acknowledgements. */
constexpr int64_t sim_clock_reply_hold_ns = 1000000000;

/* This process's entry in the run's list, where the last send that still awaits an answer is kept. */
void sim_clock_replies_setup(sim_clock_process *entry);

/* Whether fd is among the streams this process received on. */
bool sim_clock_answers_known(int fd);
/* The program received bytes on fd, a network stream (0: its end; also when it connected fd to a server),
 * whose sends may be answered from now on.
 * Bytes that had come before the last send answer something earlier; beyond them, the send is answered. */
void sim_clock_answered(int fd, uint64_t bytes);
/* The program sent on fd, where waiting_bytes had come and were not read yet. */
void sim_clock_sent(int fd, uint64_t waiting_bytes);
/* The program read bytes from fd (0: its end), whatever it is: where that is one of those streams, as above. */
void sim_clock_received(int fd, uint64_t bytes);
/* fd is closed. */
void sim_clock_closed(int fd);

/* Whether a process of the run may still get an answer, on the system's monotonic clock now_ns. */
bool sim_clock_reply_due(const sim_clock_process *entry, int64_t now_ns);

#endif
