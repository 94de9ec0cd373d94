/*
 * Looks up the C library's own definitions of the calls that the simulator replaces and keeps
 * their addresses in one table. The first sim_real() fills the table through resolve_all; threads
 * that call it meanwhile wait, and later calls get the same table. Each name goes through
 * sim_real_symbol, which ends the process when there is none, so the slots filled here are never
 * null.
 */
#include "real_calls.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

sim_real_calls calls;
pthread_once_t calls_once = PTHREAD_ONCE_INIT;

// F comes from the slot, so the cast always fits the slot's type; nothing checks that the name
// fits it too. Each pair in resolve_all must therefore be right by hand.
template <typename F>
void resolve(F *slot, const char *name)
{
    *slot = reinterpret_cast<F>(sim_real_symbol(name));
}

void resolve_all()
{
    resolve(&calls.open, "open");
    resolve(&calls.open64, "open64");
    resolve(&calls.openat, "openat");
    resolve(&calls.openat64, "openat64");
    // The names with underscores are the checked variants that programs built with _FORTIFY_SOURCE
    // call.
    resolve(&calls.open_2, "__open_2");
    resolve(&calls.open64_2, "__open64_2");
    resolve(&calls.openat_2, "__openat_2");
    resolve(&calls.openat64_2, "__openat64_2");
    resolve(&calls.close, "close");
    resolve(&calls.close_range, "close_range");
    resolve(&calls.closefrom, "closefrom");
    resolve(&calls.dup, "dup");
    resolve(&calls.dup2, "dup2");
    resolve(&calls.dup3, "dup3");
    resolve(&calls.fcntl, "fcntl");
    resolve(&calls.fcntl64, "fcntl64");
    resolve(&calls.fstat, "fstat");
    resolve(&calls.fstat64, "fstat64");
    resolve(&calls.fstatat, "fstatat");
    resolve(&calls.fstatat64, "fstatat64");
    resolve(&calls.read, "read");
    resolve(&calls.read_chk, "__read_chk");
    resolve(&calls.write, "write");
    resolve(&calls.ioctl, "ioctl");
    resolve(&calls.clock_gettime, "clock_gettime");
    resolve(&calls.gettimeofday, "gettimeofday");
    resolve(&calls.time, "time");
    resolve(&calls.nanosleep, "nanosleep");
    resolve(&calls.clock_nanosleep, "clock_nanosleep");
    resolve(&calls.usleep, "usleep");
    resolve(&calls.sleep, "sleep");
    resolve(&calls.pthread_cond_timedwait, "pthread_cond_timedwait");
    resolve(&calls.pthread_cond_clockwait, "pthread_cond_clockwait");
    resolve(&calls.sem_timedwait, "sem_timedwait");
    resolve(&calls.sem_clockwait, "sem_clockwait");
    resolve(&calls.pthread_mutex_timedlock, "pthread_mutex_timedlock");
    resolve(&calls.pthread_mutex_clocklock, "pthread_mutex_clocklock");
    resolve(&calls.pthread_rwlock_timedrdlock, "pthread_rwlock_timedrdlock");
    resolve(&calls.pthread_rwlock_timedwrlock, "pthread_rwlock_timedwrlock");
    resolve(&calls.pthread_rwlock_clockrdlock, "pthread_rwlock_clockrdlock");
    resolve(&calls.pthread_rwlock_clockwrlock, "pthread_rwlock_clockwrlock");
    resolve(&calls.poll, "poll");
    resolve(&calls.poll_chk, "__poll_chk");
    resolve(&calls.ppoll, "ppoll");
    resolve(&calls.ppoll_chk, "__ppoll_chk");
    resolve(&calls.select, "select");
    resolve(&calls.pselect, "pselect");
    resolve(&calls.epoll_wait, "epoll_wait");
    resolve(&calls.epoll_pwait, "epoll_pwait");
}

}  // namespace

void *sim_real_symbol(const char *name)
{
    // RTLD_NEXT searches the objects after the one that makes this call. A search from the start
    // could find the simulator's own function, which would then call itself without end.
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        /* Without the C library's own call nothing can pass through; stop before anything is lost.
         * The system call itself, because write() here would be the simulator's own. */
        static const char message[] = "tarvel-sim: the C library has no call the simulator needs\n";
        (void)!syscall(SYS_write, STDERR_FILENO, message, sizeof message - 1);
        // _exit runs no exit handlers and flushes no streams, which could call into the unfinished
        // table again.
        _exit(127);
    }
    return symbol;
}

const sim_real_calls *sim_real(void)
{
    pthread_once(&calls_once, resolve_all);
    return &calls;
}
