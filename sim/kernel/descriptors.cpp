#include "kernel/descriptors.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/descriptor_list.h"
#include "sys/real_calls.h"

namespace {

/* Numbers naming the simulated node at once; more fail with EMFILE. */
constexpr int max_descriptors = 128;

/* The offset of an open file description of the node: this tag, then the bus in the four bits above the
 * client's flags and its address, which fill the two lower 16-bit halves. It lies far beyond the end of
 * the node file (a run's state of some kilobytes) and within the offsets that a 32-bit kernel lets a memfd
 * take (2^44 bytes). */
constexpr uint64_t offset_tag = uint64_t{1} << 40;
constexpr unsigned bus_shift = 32;
constexpr uint64_t tag_mask = ~uint64_t{0xfffffffff};

struct descriptor {
    std::atomic<int> fd_plus_one; /* 0 for a free entry; read without the lock */
    int access_mode;              /* as opened, which F_GETFL gives and nothing changes */
    uint8_t bus;                  /* of the node opened, which nothing changes either */
};

descriptor descriptors[max_descriptors];
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

/* The file every open of the node opens again, and what /proc shows for it: an inherited descriptor that
 * shows the same, at a tagged offset, is an open of the node (of this run, or of the run around a nested
 * one, whose opens i2c-dev's emulation takes over alike). */
int node_file = -1;
dev_t node_device;
ino_t node_inode;
char node_link[64];
ssize_t node_link_length = -1;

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

/* fd, just made by the system, names an open of the node: any entry a number closed behind the
 * simulator's back left is dropped, so that a reused number never inherits it. */
void name(int fd, int access_mode, uint8_t bus)
{
    forget(fd);
    descriptor *d = find(-1);
    d->access_mode = access_mode;
    d->bus = bus;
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
    int access_mode = d->access_mode;
    uint8_t bus = d->bus;
    if (find(-1) == nullptr) {
        errno = EMFILE;
        *result = -1;
    } else {
        *result = make();
        if (*result >= 0) {
            name(*result, access_mode, bus);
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
        int access_mode = from != nullptr ? from->access_mode : -1;
        uint8_t bus = from != nullptr ? from->bus : 0;
        *result = make();
        if (*result >= 0 && old_fd != new_fd) {
            if (from != nullptr) {
                name(new_fd, access_mode, bus);
            } else {
                forget(new_fd);
            }
        }
    }
    sim_descriptors_unlock();
    return true;
}

off64_t offset_of(const sim_open_file &file)
{
    return static_cast<off64_t>(offset_tag | uint64_t{file.bus} << bus_shift | uint64_t{file.flags} << 16 |
                                file.address);
}

/* The client's address and flags from fd's offset; false where it carries no tag. */
bool tagged(int fd, sim_open_file *file)
{
    off64_t at = sim_real()->lseek64(fd, 0, SEEK_CUR);
    if (at < 0 || (static_cast<uint64_t>(at) & tag_mask) != offset_tag) {
        return false;
    }
    file->address = static_cast<uint16_t>(at & 0xffff);
    file->flags = static_cast<uint16_t>(at >> 16 & 0xffff);
    file->bus = static_cast<uint8_t>(at >> bus_shift & 0xf);
    return true;
}

bool is_node_file(int fd)
{
    struct stat st;
    return sim_real()->fstat(fd, &st) == 0 && st.st_dev == node_device && st.st_ino == node_inode;
}

/* fd, inherited across exec, if it names an open of the node: into the table. */
void adopt(int fd)
{
    char path[32];
    char target[sizeof node_link];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(path, target, sizeof target);
    struct stat st;
    sim_open_file file;
    if (length != node_link_length || memcmp(target, node_link, static_cast<size_t>(length)) != 0 ||
        sim_real()->fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !tagged(fd, &file) || find(-1) == nullptr) {
        return;
    }
    int flags = sim_real()->fcntl(fd, F_GETFL);
    if (flags >= 0) {
        name(fd, flags & O_ACCMODE, file.bus);
    }
}

/* Each descriptor this program was started with that names an open of the node goes into the table. */
bool adopt_each(int fd, void *)
{
    adopt(fd);
    return false;
}

}  // namespace

void sim_descriptors_setup(int node_file_fd)
{
    owner = getpid();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    node_file = node_file_fd;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", node_file);
    struct stat st;
    if (node_file >= 0 && sim_real()->fstat(node_file, &st) == 0) {
        node_device = st.st_dev;
        node_inode = st.st_ino;
        node_link_length = readlink(path, node_link, sizeof node_link);
    }
    sim_find_descriptor(adopt_each, nullptr);
}

void sim_descriptors_move_node_file(int fd)
{
    node_file = fd;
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

bool sim_descriptor_load(int fd, sim_open_file *file)
{
    descriptor *d = fd >= 0 ? find(fd) : nullptr;
    if (d == nullptr) {
        return false;
    }
    file->access_mode = d->access_mode;
    if (tagged(fd, file)) {
        return true;
    }
    /* The offset was moved where the simulator could not see it (inside the C library): still an open of
     * the node, whose client starts again as a fresh open's. A number that names another file by now
     * (closed and given out again unseen) is no longer the node's. */
    if (!is_node_file(fd)) {
        forget(d);
        return false;
    }
    *file = {0, 0, d->access_mode, d->bus};
    sim_descriptor_store(fd, file);
    return true;
}

void sim_descriptor_store(int fd, const sim_open_file *file)
{
    sim_real()->lseek64(fd, offset_of(*file), SEEK_SET);
}

int sim_descriptor_open(int flags, uint8_t bus)
{
    /* A child sharing its parent's memory has no table of its own to keep the descriptor in. */
    if (find(-1) == nullptr || shares_parent_memory() || node_link_length < 0) {
        errno = EMFILE;
        return -1;
    }
    /* Another open file description of the node file, with what the program asked of the open that
     * F_GETFL shows; never O_TRUNC, O_CREAT or O_APPEND, which would touch the file behind it. */
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", node_file);
    int fd = sim_real()->open(path, flags & (O_ACCMODE | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        return -1;
    }
    const sim_open_file fresh = {0, 0, flags & O_ACCMODE, bus};
    if (!is_node_file(fd) || sim_real()->lseek64(fd, offset_of(fresh), SEEK_SET) < 0) {
        /* The node file's number names something else now (a dup2 of the program's over it). */
        sim_real()->close(fd);
        errno = ENODEV;
        return -1;
    }
    name(fd, fresh.access_mode, bus);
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

bool sim_descriptor_is_record_lock(int fd, int command)
{
    const bool lock = command == F_GETLK || command == F_SETLK || command == F_SETLKW || command == F_GETLK64 ||
                      command == F_SETLK64 || command == F_SETLKW64 || command == F_OFD_GETLK ||
                      command == F_OFD_SETLK || command == F_OFD_SETLKW;
    return lock && sim_descriptor_maybe(fd);
}

bool sim_descriptor_lockf(int fd, int command, int64_t length, int *result)
{
    if (!sim_descriptor_maybe(fd)) {
        return false;
    }
    struct flock64 lock = {};
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = length;
    switch (command) {
    case F_TEST:
        lock.l_type = F_RDLCK;
        *result = sim_real()->fcntl64(fd, F_GETLK64, &lock);
        if (*result == 0 && lock.l_type != F_UNLCK && lock.l_pid != getpid()) {
            errno = EACCES;
            *result = -1;
        }
        return true;
    case F_ULOCK:
        lock.l_type = F_UNLCK;
        *result = sim_real()->fcntl64(fd, F_SETLK64, &lock);
        return true;
    case F_LOCK:
        lock.l_type = F_WRLCK;
        *result = sim_real()->fcntl64(fd, F_SETLKW64, &lock);
        return true;
    case F_TLOCK:
        lock.l_type = F_WRLCK;
        *result = sim_real()->fcntl64(fd, F_SETLK64, &lock);
        return true;
    default:
        errno = EINVAL;
        *result = -1;
        return true;
    }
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
