/* The waits of a run under the virtual clock, in the mapping its processes share: each thread that sleeps
 * or waits with a deadline holds a slot with its deadline, and the processes of the run are listed, so
 * that one of the waiting threads can tell when every thread of the run waits and move the clock on to
 * the earliest deadline, as time passes in a world where nothing else happens meanwhile. */
#ifndef TARVEL_SIM_CLOCK_WAITS_H_
#define TARVEL_SIM_CLOCK_WAITS_H_

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

constexpr size_t sim_clock_max_waits = 256;
constexpr size_t sim_clock_max_processes = 128;
/* A deadline that never comes: a wait that only something else ends. */
constexpr int64_t sim_clock_never = INT64_MAX;

/* How a waiting thread waits, which tells whether /proc has to be asked if it still does. */
enum sim_wait_kind : uint32_t {
    SIM_WAIT_SLEEP, /* a sleep on the clock alone: only the clock ends it */
    SIM_WAIT_CALL,  /* a real call (poll, a condition variable, ...) that something else may end first */
};

struct sim_clock_wait {
    std::atomic<int32_t> tid;         /* the thread, 0 for a free slot */
    std::atomic<int32_t> pid;
    std::atomic<int64_t> deadline_ns; /* on the clock's elapsed time */
    std::atomic<uint32_t> kind;
    std::atomic<uint32_t> in_call;    /* a SIM_WAIT_CALL thread is inside the real call, not the simulator's code */
    std::atomic<uint32_t> turn;       /* changes whenever the thread goes in or out of the real call */
};

struct sim_clock_process {
    std::atomic<int32_t> pid;         /* 0 for a free entry */
    std::atomic<uint64_t> started;    /* its start time from /proc, which tells a reused pid apart */
    std::atomic<int64_t> reply_sent_ns; /* its latest send that awaits an answer from outside (replies.h), or 0 */
};

struct sim_clock_waits {
    std::atomic<uint32_t> generation; /* a futex word: changes whenever the clock is moved on to a deadline */
    std::atomic<uint32_t> begun;      /* counts the waits begun, whose deadlines a step has to know */
    std::atomic<int32_t> stepper;     /* the thread that is looking whether the run waits, or 0 */
    std::atomic<int64_t> stepper_since_ns; /* since when, on the system's monotonic clock */
    sim_clock_wait slots[sim_clock_max_waits];
    sim_clock_process processes[sim_clock_max_processes];
};

/* This thread's ids, kept per thread. */
pid_t sim_clock_tid(void);

/* The process joins the run's list (at its start, and a forked child at once). Returns its entry, or null
 * where the list is full. */
sim_clock_process *sim_clock_join(sim_clock_waits *waits);

/* This thread waits until deadline_ns (the clock's elapsed time, or sim_clock_never). Returns its slot, or
 * -1 when every slot is taken: the wait then goes on without one, as it would before any clock moved. */
int sim_clock_wait_begin(sim_clock_waits *waits, int64_t deadline_ns, sim_wait_kind kind);
void sim_clock_wait_in_call(sim_clock_waits *waits, int slot, bool in_call);
void sim_clock_wait_end(sim_clock_waits *waits, int slot);

/* The earliest deadline that is still to come at elapsed_ns, or sim_clock_never; and whether some wait's
 * deadline has already come (its thread has still to take it). */
int64_t sim_clock_earliest(const sim_clock_waits *waits, int64_t elapsed_ns, bool *some_due);

/* The clock has moved on to elapsed_ns: every wait whose deadline came is woken. */
void sim_clock_wake_due(sim_clock_waits *waits, int64_t elapsed_ns);

/* The signal that ends a real call whose deadline came; its handler marks the thread's call as ended by it,
 * which sim_clock_take_kick reads and clears. */
int sim_clock_kick_signal(void);
void sim_clock_install_kick(void);
bool sim_clock_take_kick(void);

#endif
