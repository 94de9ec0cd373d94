/* The sensor's turns across programs, as open file description locks on bytes of its device node. */
#include "bus_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

/* Programs waiting for the sensor queue through this many bytes, one waiter holding each, and the holder
 * of the last waits for the sensor's own. A program in the queue takes the next byte before it lets its own
 * go, so nobody passes it; up to this many waiters are served strictly in turn, more still all get theirs. */
constexpr int queue_stages = 8;
/* The sensor's own byte is its address, below 0x400 even for a ten-bit one; the queue's lie above. */
constexpr off_t queue_base = 0x400;

char lock_path[PATH_MAX];
bool path_known;
unsigned long lock_address;
bool address_known;

int lock_fd = -1;
pid_t lock_pid;   /* the process that opened lock_fd: a forked child opens its own */
bool held;
bool lockless;    /* the node takes no locks, and a warning has said so */

/* Byte i of the way to the sensor: the queue's outermost first, the sensor's own last. */
off_t way_byte(int i)
{
    if (i == queue_stages) {
        return static_cast<off_t>(lock_address);
    }
    return queue_base + static_cast<off_t>(lock_address) * queue_stages + i;
}

struct flock bytes(short type, off_t start, off_t length)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

int set_lock(int command, short type, off_t byte)
{
    struct flock fl = bytes(type, byte, 1);
    int result;
    do {
        result = fcntl(lock_fd, command, &fl);
    } while (result != 0 && errno == EINTR);
    return result;
}

void drop(int i)
{
    set_lock(F_OFD_SETLK, F_UNLCK, way_byte(i));
}

/* Whether any program waits in the queue; the sensor's byte is left out, as its holder may be alone. */
bool queue_empty()
{
    struct flock fl = bytes(F_WRLCK, way_byte(0), queue_stages);
    return fcntl(lock_fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
}

/* Takes the bytes of the way from *next on, each before it lets the one before go, waiting at each or not
 * as command says. Returns 0 once the sensor's byte is held, or the errno at byte *next, holding the one
 * before it. */
int walk(int *next, int command)
{
    for (; *next <= queue_stages; ++*next) {
        if (set_lock(command, F_WRLCK, way_byte(*next)) != 0) {
            return errno;
        }
        if (*next > 0) {
            drop(*next - 1);
        }
    }
    return 0;
}

/* The rest of the way from byte next on, holding byte next - 1, waiting at each byte; a failure lets
 * everything go. */
int walk_waiting(int next)
{
    int error = walk(&next, F_OFD_SETLKW);
    if (error != 0 && next > 0) {
        drop(next - 1);
    }
    return error;
}

/* The wait of walk_waiting in a thread of its own. */
struct walk_state {
    int next;
    int error;
    bool done;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

walk_state the_walk;

void *walk_in_thread(void *)
{
    int error = walk_waiting(the_walk.next);
    pthread_mutex_lock(&the_walk.mutex);
    the_walk.error = error;
    the_walk.done = true;
    pthread_cond_signal(&the_walk.cond);
    pthread_mutex_unlock(&the_walk.mutex);
    return nullptr;
}

[[noreturn]] void fail(const char *step, const char *what, int error)
{
    fprintf(stderr, "%s: %s %s: %s\n", step, what, lock_path, strerror(error));
    exit(-1);
}

bool unsupported(int error)
{
    return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP;
}

void warn_lockless(const char *step, int error)
{
    fprintf(stderr, "%s: %s takes no locks (%s): other programs' messages may come between this one's\n", step,
            lock_path, strerror(error));
    lockless = true;
}

/* No fcntl waits with a time limit: a thread of its own waits for the locks, and this one for the thread.
 * Should the time run out, the process ends, the waiting thread with it. Returns 0 or the errno that
 * ended the walk. */
int walk_with_limit(const char *step, int next, uint32_t timeout_ms)
{
    static bool prepared;
    if (!prepared) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&the_walk.cond, &attr);
        pthread_condattr_destroy(&attr);
        pthread_mutex_init(&the_walk.mutex, nullptr);
        prepared = true;
    }
    the_walk.next = next;
    the_walk.error = 0;
    the_walk.done = false;

    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }

    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, walk_in_thread, nullptr) != 0) {
        /* No thread to spare: wait here, without the limit, rather than not at all. */
        return walk_waiting(next);
    }
    pthread_mutex_lock(&the_walk.mutex);
    int waited = 0;
    while (!the_walk.done && waited != ETIMEDOUT) {
        waited = pthread_cond_timedwait(&the_walk.cond, &the_walk.mutex, &deadline);
    }
    bool done = the_walk.done;
    pthread_mutex_unlock(&the_walk.mutex);
    if (!done) {
        fprintf(stderr, "%s: no turn on the sensor at 0x%02lx on %s in %u s: another program holds it\n", step,
                lock_address, lock_path, static_cast<unsigned>(timeout_ms / 1000));
        exit(-1);
    }
    pthread_join(waiter, nullptr);
    return the_walk.error;
}

}  // namespace

void zelk_bus_lock_path(const char *path)
{
    if (lock_fd >= 0) {
        close(lock_fd);
        lock_fd = -1;
    }
    held = false;
    lockless = false;
    address_known = false;
    path_known = false;
    if (path == nullptr) {
        return;
    }
    /* A forked child opens the node again by this name, perhaps after the program has changed directory. */
    size_t length = strlen(path);
    if (path[0] != '/' && getcwd(lock_path, sizeof lock_path) != nullptr &&
        strlen(lock_path) + 1 + length < sizeof lock_path) {
        strcat(lock_path, "/");
        strcat(lock_path, path);
        path_known = true;
    } else if (length < sizeof lock_path) {
        memcpy(lock_path, path, length + 1);
        path_known = true;
    }
}

void zelk_bus_lock_address(unsigned long address)
{
    lock_address = address;
    address_known = true;
}

void zelk_bus_lock(const char *step, uint32_t timeout_ms)
{
    if (!path_known || !address_known || lockless) {
        return;
    }
    if (lock_fd < 0 || lock_pid != getpid()) {
        /* The descriptor a forked child inherited is its parent's open, whose locks are the parent's too. */
        if (lock_fd >= 0) {
            close(lock_fd);
        }
        lock_pid = getpid();
        lock_fd = open(lock_path, O_RDWR | O_CLOEXEC);
        if (lock_fd < 0) {
            fail(step, "cannot open again, to share the sensor,", errno);
        }
    }

    if (queue_empty() && set_lock(F_OFD_SETLK, F_WRLCK, way_byte(queue_stages)) == 0) {
        held = true;
        return;
    }
    /* As far as no program is in the way, without waiting; from the first byte held, in the thread. */
    int next = 0;
    int error = walk(&next, F_OFD_SETLK);
    if (error == EAGAIN || error == EACCES) {
        error = walk_with_limit(step, next, timeout_ms);
    } else if (error != 0 && next > 0) {
        drop(next - 1);
    }
    if (error != 0) {
        if (unsupported(error)) {
            warn_lockless(step, error);
            return;
        }
        fail(step, "cannot lock", error);
    }
    held = true;
}

void zelk_bus_unlock(void)
{
    if (held) {
        drop(queue_stages);
        held = false;
    }
}
