/* One sensor, several programs: the turn that each bus sequence (set-up, settings, one reading) takes on the
 * sensor, so that no other program's messages land inside it.
 *
 * The turn is an open file description lock (F_OFD_SETLKW) on the byte of the device node at the sensor's
 * address, which every program that opens the node can see and the kernel frees when its holder dies. It
 * is taken on a descriptor of the lock's own, opened again in a forked child, so that children forked
 * after set-up exclude each other and no close of another descriptor of the node lets it go.
 *
 * Waiters wait on the sensor's byte itself, and no strict order is promised: when the holder lets it go,
 * the kernel wakes them all to try again, and the first to try has the next turn. Each waiter also holds a
 * shared lock on a byte of its sensor's (0x4000 plus the address) while it waits, so that a program that
 * has just had its turn and asks again at once gives way until one of them has taken the next turn, for
 * 20 ms at the most. A waiter holds nothing else, so one that is stopped keeps nobody from a free sensor. Each holder,
 * having taken the byte, also takes one byte of the sensor's marks, another for each turn ((address + 1) << 20 plus a
 * token of the turn, below 2^31 for a 32-bit off_t), and lets both go with one unlock: a waiter that sees the mark
 * change knows the sensor is being given round, and counts its limit from the last change (or from when it saw the
 * sensor free), so that only a holder that has kept the sensor that long ends a wait. A holder that leaves no mark
 * (another tool's lock on the byte) counts as one that has held it all the time it was seen held.
 *
 * A lock serves one thread at a time: the kernel sees the threads that share one as one holder, so they
 * take turns on it among themselves. */
#ifndef TARVEL_BOARD_BUS_LOCK_H_
#define TARVEL_BOARD_BUS_LOCK_H_

#include <limits.h>
#include <stdint.h>
#include <sys/types.h>

#include "failure.h"
#include "own_descriptor.h"

/* No reading takes more than a fraction of a second: a turn that no program has been given for this long
 * is kept by a holder that is stopped or hung. */
constexpr uint32_t zelk_bus_lock_timeout_ms = 10000;

/* What a wait for a turn asks of its caller. Either may be null. */
struct zelk_wait_hooks {
    /* Asked every few tens of milliseconds while the wait goes on: nonzero gives the wait up, with
     * zelk_cause_interrupted (the module acts on Python's signal handlers here). */
    int (*interrupted)(void *context);
    /* A line for the program's user that is no failure (a node that takes no locks), without line end. */
    void (*warn)(void *context, const char *line);
    void *context;
};

/* The turns of one sensor: a node and an address. Zero it, then zelk_bus_lock_init. */
struct zelk_bus_lock {
    char path[PATH_MAX]; /* absolute, so that a forked child opens the node again after a chdir */
    bool path_known;
    unsigned long address;
    bool address_known;
    int fd; /* the lock's own descriptor of the node; -1 when none */
    zelk_own_descriptor fd_own; /* what fd was opened as: a descriptor the program closed and reused is not closed */
    pid_t fd_pid; /* the process that opened fd: a forked child opens its own */
    bool held;
    bool lockless; /* the node takes no locks, and a warning has said so */
    uint32_t turns; /* this lock's turns so far, for the mark a holder leaves for waiters to see */
    off_t mark;     /* the mark of its last turn */
};

void zelk_bus_lock_init(zelk_bus_lock *lock);

/* The device node just opened, and the address just selected on it: the sensor whose turns the lock
 * takes. A new path lets the descriptor of an earlier sensor go (closing it only while it is still the
 * node's). A null path names none. */
void zelk_bus_lock_path(zelk_bus_lock *lock, const char *path);
void zelk_bus_lock_address(zelk_bus_lock *lock, unsigned long address);

/* Waits for this process's turn on the sensor. A wait ends in failure under step only when no program
 * has been given the sensor for timeout_ms (a queue that moves is no hung holder), when hooks say so, or
 * when the node cannot be opened again or locked. Without a sensor named it returns at once; where the
 * node takes no locks it warns once through hooks and returns. */
zelk_failure zelk_bus_lock_take(zelk_bus_lock *lock, const char *step, const zelk_wait_hooks *hooks,
                                uint32_t timeout_ms = zelk_bus_lock_timeout_ms);
void zelk_bus_unlock(zelk_bus_lock *lock);

/* Lets the lock's descriptor go, if it is still the node's; the lock names no sensor afterwards. */
void zelk_bus_lock_close(zelk_bus_lock *lock);

#endif
