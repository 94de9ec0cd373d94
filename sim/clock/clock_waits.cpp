#include "clock/clock_waits.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "clock/proc_view.h"

namespace {

__attribute__((tls_model("initial-exec"))) thread_local pid_t own_tid = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint32_t own_tid_forks = 0;
/* Moved on in each forked child (sim_clock_join), where the thread ids kept are the parent's. */
std::atomic<uint32_t> fork_count{0};
/* This process's id, as sim_clock_join found it. */
pid_t own_pid = 0;
__attribute__((tls_model("initial-exec"))) thread_local volatile sig_atomic_t kicked = 0;

void on_kick(int)
{
    kicked = 1;
}

bool alive(const sim_clock_process &p)
{
    uint64_t started = 0;
    return sim_proc_started(p.pid.load(), &started) && started == p.started.load();
}

}  // namespace

pid_t sim_clock_tid(void)
{
    /* A forked child's thread has the parent's value until a fork moves the count on. */
    const uint32_t forks = fork_count.load(std::memory_order_relaxed);
    if (own_tid == 0 || own_tid_forks != forks) {
        own_tid = static_cast<pid_t>(syscall(SYS_gettid));
        own_tid_forks = forks;
    }
    return own_tid;
}

sim_clock_process *sim_clock_join(sim_clock_waits *waits)
{
    fork_count.fetch_add(1);
    const pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
    own_pid = pid;
    uint64_t started = 0;
    if (!sim_proc_started(pid, &started)) {
        return nullptr;
    }
    /* A free entry, else one of a process that has ended. */
    for (int pass = 0; pass < 2; ++pass) {
        for (sim_clock_process &p : waits->processes) {
            int32_t seen = p.pid.load();
            if (seen == pid) {
                p.started.store(started);
                return &p;
            }
            if ((pass == 0 && seen == 0) || (pass == 1 && seen != 0 && !alive(p))) {
                if (p.pid.compare_exchange_strong(seen, pid)) {
                    p.started.store(started);
                    return &p;
                }
            }
        }
    }
    return nullptr;
}

int sim_clock_wait_begin(sim_clock_waits *waits, int64_t deadline_ns, sim_wait_kind kind)
{
    const pid_t tid = sim_clock_tid();
    for (size_t i = 0; i < sim_clock_max_waits; ++i) {
        sim_clock_wait &w = waits->slots[i];
        int32_t free_tid = 0;
        if (w.tid.load(std::memory_order_relaxed) == 0 && w.tid.compare_exchange_strong(free_tid, -1)) {
            w.pid.store(own_pid);
            w.deadline_ns.store(deadline_ns);
            w.kind.store(kind);
            w.in_call.store(0);
            w.turn.fetch_add(1);
            w.tid.store(tid);
            waits->begun.fetch_add(1);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void sim_clock_wait_in_call(sim_clock_waits *waits, int slot, bool in_call)
{
    if (slot < 0) {
        return;
    }
    sim_clock_wait &w = waits->slots[slot];
    w.in_call.store(in_call ? 1 : 0);
    w.turn.fetch_add(1);
}

void sim_clock_wait_end(sim_clock_waits *waits, int slot)
{
    if (slot < 0) {
        return;
    }
    sim_clock_wait &w = waits->slots[slot];
    /* A slot that a look at the run found stale and freed may already be another thread's. */
    int32_t own = sim_clock_tid();
    w.turn.fetch_add(1);
    w.tid.compare_exchange_strong(own, 0);
}

int64_t sim_clock_earliest(const sim_clock_waits *waits, int64_t elapsed_ns, bool *some_due)
{
    int64_t earliest = sim_clock_never;
    *some_due = false;
    for (const sim_clock_wait &w : waits->slots) {
        if (w.tid.load() <= 0) {
            continue;
        }
        int64_t deadline = w.deadline_ns.load();
        if (deadline <= elapsed_ns) {
            *some_due = true;
        } else if (deadline < earliest) {
            earliest = deadline;
        }
    }
    return earliest;
}

void sim_clock_wake_due(sim_clock_waits *waits, int64_t elapsed_ns)
{
    bool any = false;
    for (sim_clock_wait &w : waits->slots) {
        int32_t tid = w.tid.load();
        if (tid <= 0 || w.deadline_ns.load() > elapsed_ns) {
            continue;
        }
        any = true;
        if (w.kind.load() == SIM_WAIT_CALL && w.in_call.load() != 0) {
            syscall(SYS_tgkill, w.pid.load(), tid, sim_clock_kick_signal());
        }
    }
    if (any) {
        waits->generation.fetch_add(1);
        syscall(SYS_futex, &waits->generation, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

int sim_clock_kick_signal(void)
{
    return SIGRTMAX - 1;
}

void sim_clock_install_kick(void)
{
    struct sigaction action = {};
    action.sa_handler = on_kick;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sim_clock_kick_signal(), &action, nullptr);
}

bool sim_clock_take_kick(void)
{
    bool was = kicked != 0;
    kicked = 0;
    return was;
}
