#include "kernel/descriptors.h"

#include <atomic>
#include <charconv>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

#include "sys/real_calls.h"

namespace {

/* Simultaneous opens of the simulated node, and numbers naming them; more fail with EMFILE. */
constexpr int max_files = 64;
constexpr int max_descriptors = 128;

/* Each open file description is a small shared file of its own, mapped where the process keeps it: the
 * system then carries it, with every descriptor that names it, across fork and exec, and into another
 * process with the descriptor (a child given it by subprocess's pass_fds), as it carries the kernel's. A
 * program started with such a descriptor finds it among its own at set-up, by the file's name. */
#define OPEN_FILE_NAME "tarvel-sim-i2c"
const char open_file_link[] = "/memfd:" OPEN_FILE_NAME " (deleted)";
const char open_file_magic[16] = "tarvel-sim i2c\n";

struct shared_open_file {
    char magic[16];
    sim_open_file file;
};

struct open_file_slot {
    int names; /* descriptors that name it; 0 for a free slot */
    shared_open_file *shared;
    ino_t inode; /* of the file behind it */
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
    open_file_slot &slot = slots[d->slot];
    if (--slot.names == 0) {
        munmap(slot.shared, sizeof(shared_open_file));
        slot.shared = nullptr;
    }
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

int free_slot()
{
    int slot = 0;
    while (slot < max_files && slots[slot].names != 0) {
        ++slot;
    }
    return slot < max_files ? slot : -1;
}

shared_open_file *map_open_file(int fd)
{
    void *mapped = mmap(nullptr, sizeof(shared_open_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<shared_open_file *>(mapped);
}

/* fd, inherited across exec, if it names an open of the node: into the table, with the other numbers
 * that name the same one. */
void adopt(int fd)
{
    char path[32];
    char target[sizeof open_file_link];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(path, target, sizeof target);
    struct stat st;
    if (length != static_cast<ssize_t>(sizeof target - 1) || memcmp(target, open_file_link, sizeof target - 1) != 0 ||
        sim_real()->fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(sizeof(shared_open_file))) {
        return;
    }
    shared_open_file head;
    if (pread(fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        memcmp(head.magic, open_file_magic, sizeof head.magic) != 0 || find(-1) == nullptr) {
        return;
    }
    int slot = 0;
    while (slot < max_files && !(slots[slot].names != 0 && slots[slot].inode == st.st_ino)) {
        ++slot;
    }
    if (slot == max_files) {
        slot = free_slot();
        shared_open_file *shared = slot >= 0 ? map_open_file(fd) : nullptr;
        if (shared == nullptr) {
            return;
        }
        slots[slot].shared = shared;
        slots[slot].inode = st.st_ino;
    }
    name(fd, slot);
}

/* The descriptors this program was started with, read with the system call itself: the set-up may come
 * before the program's allocator, which opendir needs, is ready. */
void adopt_inherited()
{
    int dir = sim_real()->open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return;
    }
    alignas(8) char buffer[4096];
    long n;
    while ((n = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            /* Not strtol, which glibc 2.38 and later bind to a version of their own, newer than the C
             * library that the wheels ask for. */
            const char *name_end = entry->d_name + strlen(entry->d_name);
            int fd = -1;
            std::from_chars_result parsed = std::from_chars(entry->d_name, name_end, fd);
            if (parsed.ec == std::errc() && parsed.ptr == name_end && fd != dir && fd >= 0) {
                adopt(fd);
            }
        }
    }
    sim_real()->close(dir);
}

}  // namespace

void sim_descriptors_setup(void)
{
    owner = getpid();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    adopt_inherited();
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
    return d != nullptr ? &slots[d->slot].shared->file : nullptr;
}

int sim_descriptor_open(int flags)
{
    int slot = free_slot();
    /* A child sharing its parent's memory has no table of its own to keep the descriptor in. */
    if (slot < 0 || find(-1) == nullptr || shares_parent_memory()) {
        errno = EMFILE;
        return -1;
    }
    int fd = memfd_create(OPEN_FILE_NAME, (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0) {
        return -1;
    }
    shared_open_file head = {};
    memcpy(head.magic, open_file_magic, sizeof head.magic);
    head.file = {0, 0, flags & O_ACCMODE};
    struct stat st;
    shared_open_file *shared = nullptr;
    if (pwrite(fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || sim_real()->fstat(fd, &st) != 0 ||
        (shared = map_open_file(fd)) == nullptr) {
        int saved = errno;
        sim_real()->close(fd);
        errno = saved;
        return -1;
    }
    slots[slot].shared = shared;
    slots[slot].inode = st.st_ino;
    name(fd, slot);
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
