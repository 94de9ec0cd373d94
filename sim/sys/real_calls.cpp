#include "sys/real_calls.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

sim_real_calls calls;
// Stored with release after the last slot is written, so a thread that loads true with acquire
// sees all the pointers in calls.
std::atomic<bool> calls_full{false};

void resolve_all(sim_real_calls *calls)
{
    sim_real_resolve(&calls->open, "open");
    sim_real_resolve(&calls->open64, "open64");
    sim_real_resolve(&calls->openat, "openat");
    sim_real_resolve(&calls->openat64, "openat64");
    sim_real_resolve(&calls->open_2, "__open_2");
    sim_real_resolve(&calls->open64_2, "__open64_2");
    sim_real_resolve(&calls->openat_2, "__openat_2");
    sim_real_resolve(&calls->openat64_2, "__openat64_2");
    sim_real_resolve(&calls->close, "close");
    sim_real_resolve(&calls->close_range, "close_range");
    sim_real_resolve(&calls->closefrom, "closefrom");
    sim_real_resolve(&calls->dup, "dup");
    sim_real_resolve(&calls->dup2, "dup2");
    sim_real_resolve(&calls->dup3, "dup3");
    sim_real_resolve(&calls->fcntl, "fcntl");
    sim_real_resolve(&calls->fcntl64, "fcntl64");
    sim_real_resolve(&calls->lockf, "lockf");
    sim_real_resolve(&calls->lockf64, "lockf64");
    sim_real_resolve(&calls->fstat, "fstat");
    sim_real_resolve(&calls->fstat64, "fstat64");
    sim_real_resolve(&calls->fstatat, "fstatat");
    sim_real_resolve(&calls->fstatat64, "fstatat64");
    sim_real_resolve(&calls->read, "read");
    sim_real_resolve(&calls->read_chk, "__read_chk");
    sim_real_resolve(&calls->write, "write");
    sim_real_resolve(&calls->ioctl, "ioctl");
    sim_real_resolve(&calls->lseek, "lseek");
    sim_real_resolve(&calls->lseek64, "lseek64");
    sim_real_resolve(&calls->pread, "pread");
    sim_real_resolve(&calls->pread64, "pread64");
    sim_real_resolve(&calls->pread_chk, "__pread_chk");
    sim_real_resolve(&calls->pread64_chk, "__pread64_chk");
    sim_real_resolve(&calls->pwrite, "pwrite");
    sim_real_resolve(&calls->pwrite64, "pwrite64");
    sim_real_resolve(&calls->readv, "readv");
    sim_real_resolve(&calls->writev, "writev");
    sim_real_resolve(&calls->preadv, "preadv");
    sim_real_resolve(&calls->preadv64, "preadv64");
    sim_real_resolve(&calls->pwritev, "pwritev");
    sim_real_resolve(&calls->pwritev64, "pwritev64");
    sim_real_resolve(&calls->preadv2, "preadv2");
    sim_real_resolve(&calls->preadv64v2, "preadv64v2");
    sim_real_resolve(&calls->pwritev2, "pwritev2");
    sim_real_resolve(&calls->pwritev64v2, "pwritev64v2");
    sim_real_resolve(&calls->ftruncate, "ftruncate");
    sim_real_resolve(&calls->ftruncate64, "ftruncate64");
    sim_real_resolve(&calls->fallocate, "fallocate");
    sim_real_resolve(&calls->fallocate64, "fallocate64");
    sim_real_resolve(&calls->posix_fallocate, "posix_fallocate");
    sim_real_resolve(&calls->posix_fallocate64, "posix_fallocate64");
    sim_real_resolve(&calls->mmap, "mmap");
    sim_real_resolve(&calls->mmap64, "mmap64");
    sim_real_resolve(&calls->clock_gettime, "clock_gettime");
    sim_real_resolve(&calls->gettimeofday, "gettimeofday");
    sim_real_resolve(&calls->time, "time");
    sim_real_resolve(&calls->nanosleep, "nanosleep");
    sim_real_resolve(&calls->clock_nanosleep, "clock_nanosleep");
    sim_real_resolve(&calls->usleep, "usleep");
    sim_real_resolve(&calls->sleep, "sleep");
    sim_real_resolve(&calls->pthread_cond_timedwait, "pthread_cond_timedwait");
    sim_real_resolve(&calls->pthread_cond_clockwait, "pthread_cond_clockwait");
    sim_real_resolve(&calls->sem_timedwait, "sem_timedwait");
    sim_real_resolve(&calls->sem_clockwait, "sem_clockwait");
    sim_real_resolve(&calls->pthread_mutex_timedlock, "pthread_mutex_timedlock");
    sim_real_resolve(&calls->pthread_mutex_clocklock, "pthread_mutex_clocklock");
    sim_real_resolve(&calls->pthread_rwlock_timedrdlock, "pthread_rwlock_timedrdlock");
    sim_real_resolve(&calls->pthread_rwlock_timedwrlock, "pthread_rwlock_timedwrlock");
    sim_real_resolve(&calls->pthread_rwlock_clockrdlock, "pthread_rwlock_clockrdlock");
    sim_real_resolve(&calls->pthread_rwlock_clockwrlock, "pthread_rwlock_clockwrlock");
    sim_real_resolve(&calls->poll, "poll");
    sim_real_resolve(&calls->poll_chk, "__poll_chk");
    sim_real_resolve(&calls->ppoll, "ppoll");
    sim_real_resolve(&calls->ppoll_chk, "__ppoll_chk");
    sim_real_resolve(&calls->select, "select");
    sim_real_resolve(&calls->pselect, "pselect");
    sim_real_resolve(&calls->epoll_wait, "epoll_wait");
    sim_real_resolve(&calls->epoll_pwait, "epoll_pwait");
}

}  // namespace

// Constant-initialised, so it already reads false if a call arrives before this library's
// constructors have run.
std::atomic<bool> sim_real_filling{false};

void *sim_real_symbol(const char *name)
{
    // RTLD_NEXT searches only the objects after this one in the search order, which skips the
    // simulator's own definition of the same name.
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        /* Without the C library's own call nothing can pass through; stop before anything is lost.
         * The system call itself, because write() here would be the simulator's own. */
        static const char message[] = "tarvel-sim: the C library has no call the simulator needs\n";
        (void)!syscall(SYS_write, STDERR_FILENO, message, sizeof message - 1);
        // _exit skips the exit handlers and stream flushing of exit, which could make calls that
        // need the missing symbol.
        _exit(127);
    }
    return symbol;
}

// The answer can be the kernel table during a filling, so ask again for each call: a kept pointer
// could stay on the kernel table for good.
const sim_real_calls *sim_real(void)
{
    return sim_real_table(&calls_full, &calls, resolve_all, &sim_kernel_calls);
}
