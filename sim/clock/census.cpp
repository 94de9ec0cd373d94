#include "clock/census.h"

#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "clock/proc_view.h"
#include "clock/replies.h"
#include "sys/real_calls.h"

namespace {

constexpr size_t max_threads = 2048;
constexpr size_t max_processes = 512;

/* A slot as the first look found it. */
struct slot_seen {
    int32_t tid;
    uint32_t turn;
    bool by_slot; /* the slot alone tells that it waits: a sleep, or the thread that looks */
    bool found;   /* among the run's threads */
};

constexpr size_t max_children = 16;

struct thread_seen {
    pid_t pid;
    pid_t tid;
    int slot;          /* or -1 */
    uint64_t switches; /* as /proc showed them, where it was asked */
    uint64_t mark;     /* what shows that it has not run since: its slot's turn, or its switches */
    bool by_turn;
    bool all_children; /* children holds every child it had */
    uint8_t child_count;
    pid_t children[max_children];
};

/* One look at a time in the whole run (the stepper); in case a stepper so slow that it was taken for dead
 * looks on beside the one that took over, the process's own threads also take turns on these. */
std::atomic_flag looking = ATOMIC_FLAG_INIT;
slot_seen slots[sim_clock_max_waits];
thread_seen threads[max_threads];
size_t thread_count;
/* The threads of the last whole first look in this process. A process none of whose threads has run since
 * (the same marks) can have started no thread or child since either: its threads and children are taken
 * from there, without listing them again. */
thread_seen known[max_threads];
size_t known_count;
pid_t queue[max_processes];
size_t queue_count;
bool busy;
/* The tracer of the thread that looks: each system call of the look stops the thread for it, so it runs
 * because of the look and is left out. */
pid_t tracer;

void enqueue(pid_t pid, void *)
{
    for (size_t i = 0; i < queue_count; ++i) {
        if (queue[i] == pid) {
            return;
        }
    }
    if (queue_count == max_processes) {
        busy = true; /* more than can be looked at: time does not move on a guess */
        return;
    }
    queue[queue_count++] = pid;
}

int slot_of(pid_t tid)
{
    for (size_t i = 0; i < sim_clock_max_waits; ++i) {
        if (slots[i].tid == tid) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void add_child(pid_t child, void *context)
{
    thread_seen &t = *static_cast<thread_seen *>(context);
    if (t.child_count == max_children) {
        t.all_children = false;
    } else {
        t.children[t.child_count++] = child;
    }
    enqueue(child, nullptr);
}

/* How the thread stands now: false where it runs (busy set) or has ended. */
bool stands(thread_seen *t)
{
    t->slot = slot_of(t->tid);
    if (t->slot >= 0) {
        slots[t->slot].found = true;
    }
    t->by_turn = t->slot >= 0 && slots[t->slot].by_slot;
    if (t->by_turn) {
        t->mark = slots[t->slot].turn;
        return true;
    }
    sim_proc_thread state;
    if (!sim_proc_thread_state(t->pid, t->tid, &state)) {
        return false;
    }
    if (state.runs) {
        busy = true;
        return false;
    }
    t->switches = state.switches;
    t->mark = state.switches;
    return true;
}

void look_at_thread(pid_t tid, void *context)
{
    const pid_t pid = *static_cast<const pid_t *>(context);
    if (busy) {
        return;
    }
    if (pid == tracer) {
        sim_proc_children(pid, tid, enqueue, nullptr);
        return;
    }
    if (thread_count == max_threads) {
        busy = true;
        return;
    }
    thread_seen &t = threads[thread_count];
    t = {};
    t.pid = pid;
    t.tid = tid;
    t.slot = -1;
    if (!stands(&t)) {
        return;
    }
    ++thread_count;
    t.all_children = sim_proc_children(pid, tid, add_child, &t);
}

/* The process's threads as the last look found them, where none has run since; false otherwise, with
 * nothing taken. */
bool as_known(pid_t pid)
{
    const size_t first = thread_count;
    bool any = false;
    for (size_t i = 0; i < known_count && !busy; ++i) {
        const thread_seen &k = known[i];
        if (k.pid != pid) {
            continue;
        }
        any = true;
        if (thread_count == max_threads) {
            busy = true;
            break;
        }
        thread_seen &t = threads[thread_count];
        t = k;
        if (!k.all_children || !stands(&t) || t.by_turn != k.by_turn || t.mark != k.mark) {
            thread_count = first;
            return false;
        }
        ++thread_count;
    }
    if (!any || busy) {
        thread_count = first;
        return false;
    }
    for (size_t i = first; i < thread_count; ++i) {
        for (uint8_t c = 0; c < threads[i].child_count; ++c) {
            enqueue(threads[i].children[c], nullptr);
        }
    }
    return true;
}

/* Whether the process of the run's list is still there: one seen before with that start time is while it
 * takes signals, which is far cheaper to ask than its start time. */
struct process_seen {
    pid_t pid;
    uint64_t started;
};
process_seen processes_seen[sim_clock_max_processes];

bool still_there(pid_t pid, uint64_t started)
{
    process_seen &seen = processes_seen[static_cast<size_t>(pid) % sim_clock_max_processes];
    if (seen.pid == pid && seen.started == started) {
        if (kill(pid, 0) == 0 || errno == EPERM) {
            return true;
        }
        seen.pid = 0;
        return false;
    }
    uint64_t now_started = 0;
    if (!sim_proc_started(pid, &now_started) || now_started != started) {
        return false;
    }
    seen = {pid, started};
    return true;
}

/* Frees the slot of tid where that thread has gone; false while it is there. */
bool let_go_if_gone(sim_clock_wait *w, int32_t tid)
{
    sim_proc_thread state;
    if (sim_proc_thread_state(w->pid.load(), tid, &state)) {
        return false;
    }
    w->tid.compare_exchange_strong(tid, 0);
    return true;
}

/* The first look: false as soon as a thread is found running, or a wait whose deadline came. */
bool first_look(sim_clock_waits *waits, int64_t elapsed_ns)
{
    const int32_t self = sim_clock_tid();
    for (size_t i = 0; i < sim_clock_max_waits; ++i) {
        sim_clock_wait &w = waits->slots[i];
        slot_seen &s = slots[i];
        s.turn = w.turn.load();
        s.tid = w.tid.load();
        s.found = false;
        if (s.tid == 0) {
            continue;
        }
        if (s.tid < 0) {
            return false; /* being taken */
        }
        /* Its thread has to take its deadline, or is between two slices of its call, about to make the
         * next: unless it has gone, killed where it was (SIGKILL), when the slot would hold the clock for
         * good. */
        if (w.deadline_ns.load() <= elapsed_ns ||
            (w.kind.load() != SIM_WAIT_SLEEP && w.in_call.load() == 0 && s.tid != self)) {
            if (!let_go_if_gone(&w, s.tid)) {
                return false;
            }
            s.tid = 0;
            continue;
        }
        s.by_slot = w.kind.load() == SIM_WAIT_SLEEP || s.tid == self;
    }
    busy = false;
    thread_count = 0;
    queue_count = 0;
    tracer = sim_proc_own_tracer();
    struct timespec real_now;
    sim_real()->clock_gettime(CLOCK_MONOTONIC, &real_now);
    const int64_t now_ns = static_cast<int64_t>(real_now.tv_sec) * 1000000000 + real_now.tv_nsec;
    for (sim_clock_process &p : waits->processes) {
        int32_t pid = p.pid.load();
        if (pid == 0) {
            continue;
        }
        if (!still_there(pid, p.started.load())) {
            p.pid.compare_exchange_strong(pid, 0); /* it has ended */
            continue;
        }
        if (sim_clock_reply_due(&p, now_ns)) {
            return false; /* an answer from outside may still come */
        }
        enqueue(pid, nullptr);
    }
    for (size_t i = 0; i < queue_count && !busy; ++i) {
        pid_t pid = queue[i];
        if (pid == tracer || !as_known(pid)) {
            sim_proc_threads(pid, look_at_thread, &pid);
        }
    }
    if (busy) {
        return false;
    }
    for (size_t i = 0; i < thread_count; ++i) {
        known[i] = threads[i];
    }
    known_count = thread_count;
    /* A slot whose thread has gone (its process ended, or replaced its program, while it waited) is let go:
     * its deadline would hold the clock otherwise. */
    for (size_t i = 0; i < sim_clock_max_waits; ++i) {
        sim_clock_wait &w = waits->slots[i];
        sim_proc_thread state;
        int32_t tid = slots[i].tid;
        if (tid > 0 && !slots[i].found && !sim_proc_thread_state(w.pid.load(), tid, &state)) {
            w.tid.compare_exchange_strong(tid, 0);
        }
    }
    return true;
}

/* The second look: every thread still waits as it did, and none ran in between. */
bool second_look(sim_clock_waits *waits, int64_t elapsed_ns)
{
    for (size_t i = 0; i < thread_count; ++i) {
        const thread_seen &t = threads[i];
        if (t.slot >= 0) {
            const sim_clock_wait &w = waits->slots[t.slot];
            if (w.tid.load() != t.tid || w.turn.load() != slots[t.slot].turn) {
                return false;
            }
            if (slots[t.slot].by_slot) {
                continue;
            }
        }
        sim_proc_thread state;
        if (sim_proc_thread_state(t.pid, t.tid, &state) && (state.runs || state.switches != t.switches)) {
            return false;
        }
    }
    /* No wait began or ended since the first look either: the earliest deadline is still the one found. */
    for (size_t i = 0; i < sim_clock_max_waits; ++i) {
        const sim_clock_wait &w = waits->slots[i];
        if (w.tid.load() != slots[i].tid || (slots[i].tid != 0 && w.turn.load() != slots[i].turn)) {
            return false;
        }
    }
    bool some_due = false;
    sim_clock_earliest(waits, elapsed_ns, &some_due);
    return !some_due;
}

}  // namespace

bool sim_census_let_go_gone(sim_clock_waits *waits, int64_t elapsed_ns)
{
    bool any = false;
    for (sim_clock_wait &w : waits->slots) {
        int32_t tid = w.tid.load();
        if (tid > 0 && w.deadline_ns.load() <= elapsed_ns && let_go_if_gone(&w, tid)) {
            any = true;
        }
    }
    return any;
}

bool sim_census_all_wait(sim_clock_waits *waits, int64_t elapsed_ns, uint32_t generation)
{
    if (looking.test_and_set()) {
        return false;
    }
    bool all_wait = first_look(waits, elapsed_ns) && waits->generation.load() == generation &&
                    second_look(waits, elapsed_ns) && waits->generation.load() == generation;
    looking.clear();
    return all_wait;
}
