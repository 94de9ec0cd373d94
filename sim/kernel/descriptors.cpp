#include "kernel/descriptors.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

#include "sys/real_calls.h"

namespace {

/* Simultaneous opens of the simulated node, and numbers naming them; more fail with EMFILE. */
constexpr int max_files = 64;
constexpr int max_descriptors = 128;

struct open_file_slot {
    int names; /* descriptors that name it; 0 for a free slot */
    sim_open_file file;
};

struct descriptor {
    std::atomic<int> fd_plus_one; /* 0 for a free entry; read without the lock */
    int slot;
};

open_file_slot slots[max_files];
descriptor descriptors[max_descriptors];
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

/* The process whose memory this is. A child made by vfork or posix_spawn shares its parent's memory
 * until it runs its program: its closes and copies are its own, so they must leave the parent's table
 * alone. fork's children have their own copy and follow it. */
pid_t owner = 0;

/* fork waits for the table to be left as it stands, so that the child never starts with the lock taken
 * by a thread it does not have. */
void before_fork()
{
    pthread_mutex_lock(&table_lock);
}

void after_fork_in_parent()
{
    pthread_mutex_unlock(&table_lock);
}

void after_fork_in_child()
{
    owner = getpid();
    pthread_mutex_unlock(&table_lock);
}

bool shares_parent_memory()
{
    return getpid() != owner;
}

descriptor *find(int fd)
{
    for (descriptor &d : descriptors) {
        if (d.fd_plus_one.load() == fd + 1) {
            return &d;
        }
    }
    return nullptr;
}

bool in_range(const descriptor &d, unsigned int first, unsigned int last)
{
    int fd = d.fd_plus_one.load() - 1;
    return fd >= 0 && static_cast<unsigned int>(fd) >= first && static_cast<unsigned int>(fd) <= last;
}

bool any_in_range(unsigned int first, unsigned int last)
{
    for (const descriptor &d : descriptors) {
        if (in_range(d, first, last)) {
            return true;
        }
    }
    return false;
}

void forget(descriptor *d)
{
    --slots[d->slot].names;
    d->fd_plus_one.store(0);
}

/* fd is no longer one of the simulator's: closed, or made a copy of something else. */
void forget(int fd)
{
    descriptor *d = find(fd);
    if (d != nullptr) {
        forget(d);
    }
}

void forget_range(unsigned int first, unsigned int last)
{
    for (descriptor &d : descriptors) {
        if (in_range(d, first, last)) {
            forget(&d);
        }
    }
}

/* An entry for a number that is about to name a description: its own, or a free one. */
bool room_for(int fd)
{
    return find(fd) != nullptr || find(-1) != nullptr;
}

/* fd, just made by the system, names slot: any entry a number closed behind the simulator's back left is
 * dropped, so that a reused number never inherits it. */
void name(int fd, int slot)
{
    forget(fd);
    descriptor *d = find(-1);
    d->slot = slot;
    ++slots[slot].names;
    d->fd_plus_one.store(fd + 1);
}

/* The system's copy of a simulated descriptor, followed in the table. */
template <typename Copy>
bool copy(int fd, int *result, Copy make)
{
    if (!sim_descriptor_maybe(fd) || shares_parent_memory()) {
        return false;
    }
    sim_descriptors_lock();
    descriptor *d = find(fd);
    if (d == nullptr) {
        sim_descriptors_unlock();
        return false;
    }
    int slot = d->slot;
    if (find(-1) == nullptr) {
        errno = EMFILE;
        *result = -1;
    } else {
        *result = make();
        if (*result >= 0) {
            name(*result, slot);
        }
    }
    sim_descriptors_unlock();
    return true;
}

/* dup2 and dup3: new_fd becomes a copy of old_fd, whatever it named before. */
template <typename Copy>
bool copy_over(int old_fd, int new_fd, int *result, Copy make)
{
    if ((!sim_descriptor_maybe(old_fd) && !sim_descriptor_maybe(new_fd)) || shares_parent_memory()) {
        return false;
    }
    sim_descriptors_lock();
    descriptor *from = find(old_fd);
    if (from == nullptr && find(new_fd) == nullptr) {
        sim_descriptors_unlock();
        return false;
    }
    if (from != nullptr && old_fd != new_fd && !room_for(new_fd)) {
        errno = EMFILE;
        *result = -1;
    } else {
        int slot = from != nullptr ? from->slot : -1;
        *result = make();
        if (*result >= 0 && old_fd != new_fd) {
            if (slot >= 0) {
                name(new_fd, slot);
            } else {
                forget(new_fd);
            }
        }
    }
    sim_descriptors_unlock();
    return true;
}

}  // namespace

void sim_descriptors_setup(void)
{
    owner = getpid();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

void sim_descriptors_lock(void)
{
    pthread_mutex_lock(&table_lock);
}

void sim_descriptors_unlock(void)
{
    pthread_mutex_unlock(&table_lock);
}

bool sim_descriptor_maybe(int fd)
{
    return fd >= 0 && find(fd) != nullptr;
}

sim_open_file *sim_descriptor_file(int fd)
{
    descriptor *d = fd >= 0 ? find(fd) : nullptr;
    return d != nullptr ? &slots[d->slot].file : nullptr;
}

int sim_descriptor_open(int flags)
{
    int slot = 0;
    while (slot < max_files && slots[slot].names != 0) {
        ++slot;
    }
    /* A child sharing its parent's memory has no table of its own to keep the descriptor in. */
    if (slot == max_files || find(-1) == nullptr || shares_parent_memory()) {
        errno = EMFILE;
        return -1;
    }
    int fd = sim_real()->open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd >= 0) {
        slots[slot].file = {0, 0, flags & O_ACCMODE};
        name(fd, slot);
    }
    return fd;
}

int sim_descriptor_fresh(int fd)
{
    if (sim_descriptor_maybe(fd) && !shares_parent_memory()) {
        sim_descriptors_lock();
        forget(fd);
        sim_descriptors_unlock();
    }
    return fd;
}

bool sim_descriptor_close(int fd, int *result)
{
    if (!sim_descriptor_maybe(fd) || shares_parent_memory()) {
        return false;
    }
    sim_descriptors_lock();
    /* The number is gone whatever close reports, as in the kernel. */
    forget(fd);
    *result = sim_real()->close(fd);
    sim_descriptors_unlock();
    return true;
}

bool sim_descriptor_dup(int fd, int *result)
{
    return copy(fd, result, [&] { return sim_real()->dup(fd); });
}

bool sim_descriptor_dup2(int old_fd, int new_fd, int *result)
{
    return copy_over(old_fd, new_fd, result, [&] { return sim_real()->dup2(old_fd, new_fd); });
}

bool sim_descriptor_dup3(int old_fd, int new_fd, int flags, int *result)
{
    return copy_over(old_fd, new_fd, result, [&] { return sim_real()->dup3(old_fd, new_fd, flags); });
}

bool sim_descriptor_fcntl(int fd, int command, void *arg, int *result)
{
    if (command != F_DUPFD && command != F_DUPFD_CLOEXEC) {
        return false;
    }
    int lowest = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    return copy(fd, result, [&] { return sim_real()->fcntl(fd, command, lowest); });
}

bool sim_descriptor_close_range(unsigned int first, unsigned int last, int flags, int *result)
{
    /* With CLOSE_RANGE_CLOEXEC nothing is closed now: the numbers go at the next exec, with the process. */
    if ((flags & CLOSE_RANGE_CLOEXEC) != 0 || !any_in_range(first, last) || shares_parent_memory()) {
        return false;
    }
    sim_descriptors_lock();
    *result = sim_real()->close_range(first, last, flags);
    if (*result == 0) {
        forget_range(first, last);
    }
    sim_descriptors_unlock();
    return true;
}

bool sim_descriptor_closefrom(int lowest)
{
    unsigned int first = lowest < 0 ? 0 : static_cast<unsigned int>(lowest);
    if (!any_in_range(first, ~0u) || shares_parent_memory()) {
        return false;
    }
    sim_descriptors_lock();
    sim_real()->closefrom(lowest);
    forget_range(first, ~0u);
    sim_descriptors_unlock();
    return true;
}
