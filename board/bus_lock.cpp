/* The sensor's turns across programs, as open file description locks on bytes of its device node. */
#include "bus_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

/* The marks of the sensor at address a lie at [(a + 1) * mark_span, (a + 2) * mark_span): above the
 * sensors' own bytes (their addresses, below 0x400 even for a ten-bit one), apart for each address, and
 * all below 2^31, so that a program with a 32-bit off_t reaches them too. */
constexpr off_t mark_span = off_t{1} << 20;
constexpr unsigned long mark_addresses = 0x400;

/* How often a wait asks its hooks and looks at the mark. */
constexpr uint32_t poll_ms = 25;

/* Each waiter holds a shared lock on its sensor's byte here while it waits, above the bytes that the queue
 * of earlier versions used and below the marks: a program that has just had its turn and asks again lets
 * a waiter have the next one first, rather than take the sensor back before the waiter the kernel woke
 * has run. */
constexpr off_t waiting_base = 0x4000;
/* It gives way for this many steps of a millisecond at the most: a waiter that was woken only has to be
 * scheduled, and one that is stopped keeps its claim but takes no turn, so it is passed after that. */
constexpr int give_way_steps = 20;

struct flock bytes(short type, off_t start, off_t length)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

int set_lock(int fd, short type, off_t start, off_t length)
{
    struct flock fl = bytes(type, start, length);
    return fcntl(fd, F_OFD_SETLK, &fl);
}

/* Lets every byte that the lock's own open file description holds go: the sensor's and the mark. */
void unlock_all(int fd)
{
    set_lock(fd, F_UNLCK, 0, 0);
}

off_t waiting_byte(const zelk_bus_lock *lock)
{
    return waiting_base + static_cast<off_t>(lock->address);
}

bool has_marks(const zelk_bus_lock *lock)
{
    return lock->address < mark_addresses;
}

off_t mark_base(const zelk_bus_lock *lock)
{
    return static_cast<off_t>(lock->address + 1) * mark_span;
}

/* This turn's mark: another for each turn of the lock, and most likely for each process and each lock. */
off_t mark_byte(const zelk_bus_lock *lock, pid_t pid)
{
    uint32_t token = static_cast<uint32_t>(pid) * 2654435761u + static_cast<uint32_t>(lock->fd) * 40503u + lock->turns;
    return mark_base(lock) + static_cast<off_t>(token & static_cast<uint32_t>(mark_span - 1));
}

/* Whether fd is still the lock's own descriptor of the node, not a number the program closed and reused. */
bool still_the_node(const zelk_bus_lock *lock)
{
    return zelk_own_descriptor_is(&lock->fd_own, lock->fd);
}

/* The descriptor goes: closed where it is still the node's, else only forgotten. A turn it holds goes
 * first, as children forked meanwhile keep the open, and its locks, alive. */
void let_descriptor_go(zelk_bus_lock *lock)
{
    if (lock->fd >= 0 && still_the_node(lock)) {
        if (lock->held && lock->fd_pid == getpid()) {
            unlock_all(lock->fd);
        }
        close(lock->fd);
    }
    lock->fd = -1;
    lock->held = false;
}

zelk_failure lock_failure(const zelk_bus_lock *lock, const char *step, zelk_cause cause, int error)
{
    zelk_failure failure = zelk_fail_errno(step, error);
    failure.cause = cause;
    failure.path = lock->path;
    failure.address = lock->address;
    return failure;
}

/* The lock's own descriptor of the node, in this process: kept while it is still the node's, else opened. */
zelk_failure own_descriptor(zelk_bus_lock *lock, const char *step, pid_t pid)
{
    if (lock->fd >= 0) {
        if (lock->fd_pid != pid) {
            /* A forked child's copy is its parent's open, whose locks are the parent's too. */
            let_descriptor_go(lock);
        } else if (!still_the_node(lock)) {
            lock->fd = -1;
        } else {
            return zelk_ok;
        }
    }
    int fd = open(lock->path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return lock_failure(lock, step, zelk_cause_lock_reopen, errno);
    }
    zelk_own_descriptor_note(&lock->fd_own, fd);
    if (!lock->fd_own.known) {
        int error = errno;
        close(fd);
        return lock_failure(lock, step, zelk_cause_lock_reopen, error);
    }
    lock->fd = fd;
    lock->fd_pid = pid;
    return zelk_ok;
}

bool unsupported(int error)
{
    return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP;
}

/* What a waiter sees of the sensor at one look: the holder's mark, no holder, or a holder that leaves no
 * mark (by its pid where the kernel names one: -1 for an open file description's lock). */
struct sighting {
    enum { mark, free, unmarked } kind;
    off_t what;

    bool operator==(const sighting &o) const { return kind == o.kind && what == o.what; }
};

sighting look(const zelk_bus_lock *lock)
{
    if (has_marks(lock)) {
        struct flock fl = bytes(F_WRLCK, mark_base(lock), mark_span);
        if (fcntl(lock->fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
            return {sighting::mark, fl.l_start};
        }
    }
    struct flock fl = bytes(F_WRLCK, static_cast<off_t>(lock->address), 1);
    if (fcntl(lock->fd, F_OFD_GETLK, &fl) != 0) {
        return {sighting::unmarked, 0};
    }
    if (fl.l_type == F_UNLCK) {
        return {sighting::free, 0};
    }
    return {sighting::unmarked, static_cast<off_t>(fl.l_pid)};
}

/* The wait itself: a thread of its own blocks in F_OFD_SETLKW on the sensor's byte, so that the kernel
 * wakes it the moment the byte is let go, while the caller's thread waits for it in short steps on a
 * condition, asking its hooks and looking at the mark meanwhile. The thread waits on an open of the node of
 * its own, which the lock adopts once the byte is held there. A wait given up is not cancelled (a cancelled
 * thread is unwound, which an address sanitizer reports at its exit, and an older glibc may act on the
 * cancellation after the kernel gave it the byte): the thread is left to wait on, and lets the byte go at
 * once should it still get it, then closes its open and ends. So that a holder that never lets go does not
 * gather them, a few such threads at most wait on in a process; beyond them a wait tries the byte at each
 * step instead. */
struct helper {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int fd;
    zelk_own_descriptor own;
    struct flock byte;
    int error;
    bool done;      /* the wait ended; error 0: the byte is held on fd */
    bool abandoned; /* the caller gave up: the thread lets everything go */
    int users;      /* the caller and the thread */
};

constexpr int abandoned_limit = 4;
pthread_mutex_t abandoned_mutex = PTHREAD_MUTEX_INITIALIZER;
pid_t abandoned_pid; /* the process that counted them: a forked child has none of its parent's threads */
int abandoned_count;

int abandoned(int change)
{
    pthread_mutex_lock(&abandoned_mutex);
    if (abandoned_pid != getpid()) {
        abandoned_pid = getpid();
        abandoned_count = 0;
    }
    abandoned_count += change;
    int count = abandoned_count;
    pthread_mutex_unlock(&abandoned_mutex);
    return count;
}

/* The helpers of the waits in progress, and of those given up whose threads wait on, come from a fixed
 * store: a wait takes nothing from the heap. Should it run out, a wait tries the byte at each step. */
constexpr int helper_slots = 32;
helper helpers[helper_slots];
bool helper_taken[helper_slots];
pid_t helpers_pid; /* the process whose waits took them: a forked child has none of its parent's threads */

helper *take_helper()
{
    helper *h = nullptr;
    pthread_mutex_lock(&abandoned_mutex);
    if (helpers_pid != getpid()) {
        helpers_pid = getpid();
        for (bool &taken : helper_taken) {
            taken = false;
        }
    }
    for (int i = 0; i < helper_slots && h == nullptr; ++i) {
        if (!helper_taken[i]) {
            helper_taken[i] = true;
            h = &helpers[i];
            *h = helper{};
        }
    }
    pthread_mutex_unlock(&abandoned_mutex);
    return h;
}

void give_helper_back(helper *h)
{
    pthread_mutex_lock(&abandoned_mutex);
    helper_taken[h - helpers] = false;
    pthread_mutex_unlock(&abandoned_mutex);
}

bool still_its_own(const helper *h)
{
    return zelk_own_descriptor_is(&h->own, h->fd);
}

/* The helper's open goes, with whatever it holds, where it is still the node's. */
void close_helper_fd(helper *h)
{
    if (still_its_own(h)) {
        unlock_all(h->fd);
        close(h->fd);
    }
}

/* One user is done with h, whose mutex it holds. */
void leave(helper *h)
{
    bool last = --h->users == 0;
    pthread_mutex_unlock(&h->mutex);
    if (last) {
        pthread_cond_destroy(&h->cond);
        pthread_mutex_destroy(&h->mutex);
        give_helper_back(h);
    }
}

void *wait_in_thread(void *arg)
{
    helper *h = static_cast<helper *>(arg);
    int result;
    do {
        result = fcntl(h->fd, F_OFD_SETLKW, &h->byte);
    } while (result != 0 && errno == EINTR);
    int error = result == 0 ? 0 : errno;
    pthread_mutex_lock(&h->mutex);
    h->error = error;
    h->done = true;
    if (h->abandoned) {
        close_helper_fd(h);
        abandoned(-1);
    } else {
        pthread_cond_signal(&h->cond);
    }
    leave(h);
    return nullptr;
}

/* A helper waiting on an open of its own, or null (no thread or no descriptor to spare, or enough
 * helpers left waiting already). */
helper *start_helper(const zelk_bus_lock *lock)
{
    if (abandoned(0) >= abandoned_limit) {
        return nullptr;
    }
    helper *h = take_helper();
    if (h == nullptr) {
        return nullptr;
    }
    h->fd = open(lock->path, O_RDWR | O_CLOEXEC);
    if (h->fd >= 0) {
        zelk_own_descriptor_note(&h->own, h->fd);
    }
    if (h->fd < 0 || !h->own.known || h->own.dev != lock->fd_own.dev || h->own.ino != lock->fd_own.ino) {
        if (h->fd >= 0) {
            close(h->fd);
        }
        give_helper_back(h);
        return nullptr;
    }
    h->byte = bytes(F_WRLCK, static_cast<off_t>(lock->address), 1);
    h->users = 2;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&h->cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&h->mutex, nullptr);

    /* The thread takes no signal, which the program's own threads are there for. */
    pthread_attr_t thread_attr;
    pthread_attr_init(&thread_attr);
    pthread_attr_setdetachstate(&thread_attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    bool started = pthread_create(&thread, &thread_attr, wait_in_thread, h) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&thread_attr);
    if (!started) {
        close(h->fd);
        pthread_cond_destroy(&h->cond);
        pthread_mutex_destroy(&h->mutex);
        give_helper_back(h);
        return nullptr;
    }
    return h;
}

void add_ms(struct timespec *t, uint32_t ms)
{
    t->tv_sec += static_cast<time_t>(ms / 1000);
    t->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t->tv_nsec >= 1000000000L) {
        t->tv_sec += 1;
        t->tv_nsec -= 1000000000L;
    }
}

/* A step of the wait without a helper: a condition nobody signals, waited on until the step's end, which
 * under the simulator's virtual clock is a wait of real time as a helper's is (a sleep would be none). */
void pause_a_step(struct timespec *step_end)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_t cond;
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_lock(&mutex);
    while (pthread_cond_timedwait(&cond, &mutex, step_end) == 0) {
    }
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

/* Waits for the sensor's byte, which another holds. The limit counts the time of the wait's own steps
 * since the waiter last saw the sensor free or given to another turn, not the clock: a virtual clock that
 * other processes move on does not run it out. Returns ok with the byte held on the lock's descriptor
 * (which may be a new one), or the failure, holding nothing. */
zelk_failure wait_on(zelk_bus_lock *lock, const char *step, const zelk_wait_hooks *hooks, uint32_t timeout_ms)
{
    helper *h = start_helper(lock);
    sighting seen = look(lock);
    uint32_t quiet_ms = 0;
    zelk_failure failure = zelk_ok;
    int error = 0;
    bool got = false;
    for (;;) {
        struct timespec step_end;
        clock_gettime(CLOCK_MONOTONIC, &step_end);
        add_ms(&step_end, poll_ms);
        if (h != nullptr) {
            pthread_mutex_lock(&h->mutex);
            int waited = 0;
            while (!h->done && waited == 0) {
                waited = pthread_cond_timedwait(&h->cond, &h->mutex, &step_end);
            }
            bool done = h->done;
            pthread_mutex_unlock(&h->mutex);
            if (done) {
                error = h->error;
                got = error == 0;
                break;
            }
        } else {
            pause_a_step(&step_end);
            if (set_lock(lock->fd, F_WRLCK, static_cast<off_t>(lock->address), 1) == 0) {
                got = true;
                break;
            }
            if (errno != EAGAIN && errno != EACCES) {
                error = errno;
                break;
            }
        }
        if (hooks != nullptr && hooks->interrupted != nullptr && hooks->interrupted(hooks->context)) {
            failure = lock_failure(lock, step, zelk_cause_interrupted, EINTR);
            break;
        }
        sighting now = look(lock);
        if (now.kind == sighting::free || !(now == seen)) {
            seen = now;
            quiet_ms = 0;
        } else if ((quiet_ms += poll_ms) >= timeout_ms) {
            failure = lock_failure(lock, step, zelk_cause_lock_timeout, ETIMEDOUT);
            failure.timeout_s = timeout_ms / 1000;
            break;
        }
    }
    if (failure.ok() && error != 0) {
        failure = lock_failure(lock, step, zelk_cause_lock, error);
    }
    if (h == nullptr) {
        return failure;
    }
    pthread_mutex_lock(&h->mutex);
    if (!h->done) {
        h->abandoned = true; /* the thread lets go of the byte, should it still get it, and of its open */
        abandoned(+1);
    } else if (failure.ok() && got) {
        /* The lock adopts the helper's open, which holds the byte, and lets its own go, with its claim. */
        set_lock(lock->fd, F_UNLCK, waiting_byte(lock), 1);
        let_descriptor_go(lock);
        lock->fd = h->fd;
        lock->fd_own = h->own;
        lock->fd_pid = getpid();
    } else {
        close_helper_fd(h); /* given up, or failed, just as the thread ended */
    }
    leave(h);
    return failure;
}

/* The wait, with this program's claim among the waiters held meanwhile. */
zelk_failure wait_for_turn(zelk_bus_lock *lock, const char *step, const zelk_wait_hooks *hooks, uint32_t timeout_ms)
{
    /* Said on the lock's own open, which goes once the helper's is adopted, and with it the claim. */
    set_lock(lock->fd, F_RDLCK, waiting_byte(lock), 1);
    zelk_failure failure = wait_on(lock, step, hooks, timeout_ms);
    if (lock->fd >= 0 && still_the_node(lock)) {
        set_lock(lock->fd, F_UNLCK, waiting_byte(lock), 1);
    }
    return failure;
}

bool others_wait(const zelk_bus_lock *lock)
{
    struct flock fl = bytes(F_WRLCK, waiting_byte(lock), 1);
    return fcntl(lock->fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

/* While others wait, until one of them has taken the turn this lock gave back. */
void give_way(const zelk_bus_lock *lock)
{
    for (int step = 0; step < give_way_steps && others_wait(lock); ++step) {
        sighting now = look(lock);
        if (now.kind == sighting::unmarked || (now.kind == sighting::mark && now.what != lock->mark)) {
            return;
        }
        struct timespec step_end;
        clock_gettime(CLOCK_MONOTONIC, &step_end);
        add_ms(&step_end, 1);
        pause_a_step(&step_end);
    }
}

void warn_lockless(zelk_bus_lock *lock, const char *step, const zelk_wait_hooks *hooks, int error)
{
    lock->lockless = true;
    if (hooks == nullptr || hooks->warn == nullptr) {
        return;
    }
    char line[PATH_MAX + 256];
    snprintf(line, sizeof line, "%s: %s takes no locks (%s): other programs' messages may come between this one's",
             step, lock->path, strerror(error));
    hooks->warn(hooks->context, line);
}

}  // namespace

void zelk_bus_lock_init(zelk_bus_lock *lock)
{
    *lock = {};
    lock->fd = -1;
}

void zelk_bus_lock_path(zelk_bus_lock *lock, const char *path)
{
    let_descriptor_go(lock);
    lock->lockless = false;
    lock->address_known = false;
    lock->path_known = false;
    if (path == nullptr) {
        return;
    }
    /* A forked child opens the node again by this name, perhaps after the program has changed directory. */
    size_t length = strlen(path);
    if (path[0] != '/' && getcwd(lock->path, sizeof lock->path) != nullptr &&
        strlen(lock->path) + 1 + length < sizeof lock->path) {
        strcat(lock->path, "/");
        strcat(lock->path, path);
        lock->path_known = true;
    } else if (length < sizeof lock->path) {
        memcpy(lock->path, path, length + 1);
        lock->path_known = true;
    }
}

void zelk_bus_lock_address(zelk_bus_lock *lock, unsigned long address)
{
    lock->address = address;
    lock->address_known = true;
}

zelk_failure zelk_bus_lock_take(zelk_bus_lock *lock, const char *step, const zelk_wait_hooks *hooks,
                                uint32_t timeout_ms)
{
    if (!lock->path_known || !lock->address_known || lock->lockless) {
        return zelk_ok;
    }
    const pid_t pid = getpid();
    if (lock->held && lock->fd_pid != pid) {
        lock->held = false; /* the parent's turn, taken before the fork */
    }
    if (lock->held) {
        return zelk_ok;
    }
    zelk_failure failure = own_descriptor(lock, step, pid);
    if (!failure.ok()) {
        return failure;
    }
    const off_t byte = static_cast<off_t>(lock->address);
    if (lock->turns > 0) {
        give_way(lock);
    }
    if (set_lock(lock->fd, F_WRLCK, byte, 1) != 0) {
        int error = errno;
        if (unsupported(error)) {
            warn_lockless(lock, step, hooks, error);
            return zelk_ok;
        }
        if (error != EAGAIN && error != EACCES) {
            return lock_failure(lock, step, zelk_cause_lock, error);
        }
        failure = wait_for_turn(lock, step, hooks, timeout_ms);
        if (!failure.ok()) {
            return failure;
        }
        if (!still_the_node(lock)) {
            /* Closed behind its back while it waited: the close let the byte go with the descriptor. */
            lock->fd = -1;
            return zelk_bus_lock_take(lock, step, hooks, timeout_ms);
        }
    }
    /* The mark only tells waiters that a new turn began; without it they count from their last look. */
    if (has_marks(lock)) {
        lock->mark = mark_byte(lock, pid);
        set_lock(lock->fd, F_WRLCK, lock->mark, 1);
    }
    lock->turns += 1;
    lock->held = true;
    return zelk_ok;
}

void zelk_bus_unlock(zelk_bus_lock *lock)
{
    if (!lock->held) {
        return;
    }
    lock->held = false;
    if (lock->fd < 0 || lock->fd_pid != getpid()) {
        return; /* the parent's turn, taken before the fork: its to let go */
    }
    if (!still_the_node(lock)) {
        lock->fd = -1; /* closed behind its back, which let the turn go; the number is another file's now */
        return;
    }
    unlock_all(lock->fd);
}

void zelk_bus_lock_close(zelk_bus_lock *lock)
{
    zelk_bus_lock_path(lock, nullptr);
}
