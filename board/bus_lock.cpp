/* TEMPORARY stand-in while the real one is written elsewhere. */
#include "bus_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

void zelk_bus_lock_init(zelk_bus_lock *lock)
{
    *lock = {};
    lock->fd = -1;
}

void zelk_bus_lock_path(zelk_bus_lock *lock, const char *path)
{
    if (lock->fd >= 0) {
        close(lock->fd);
        lock->fd = -1;
    }
    lock->held = false;
    lock->path_known = false;
    lock->address_known = false;
    if (path == nullptr) {
        return;
    }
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

zelk_failure zelk_bus_lock_take(zelk_bus_lock *lock, const char *step, const zelk_wait_hooks *, uint32_t)
{
    if (!lock->path_known || !lock->address_known) {
        return zelk_ok;
    }
    if (lock->fd < 0 || lock->fd_pid != getpid()) {
        lock->fd_pid = getpid();
        lock->fd = open(lock->path, O_RDWR | O_CLOEXEC);
        if (lock->fd < 0) {
            zelk_failure f = zelk_fail_errno(step, errno);
            f.cause = zelk_cause_lock_reopen;
            f.path = lock->path;
            return f;
        }
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(lock->address);
    fl.l_len = 1;
    while (fcntl(lock->fd, F_OFD_SETLKW, &fl) != 0 && errno == EINTR) {
    }
    lock->held = true;
    return zelk_ok;
}

void zelk_bus_unlock(zelk_bus_lock *lock)
{
    if (lock->held) {
        struct flock fl = {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(lock->address);
        fl.l_len = 1;
        fcntl(lock->fd, F_OFD_SETLK, &fl);
        lock->held = false;
    }
}

void zelk_bus_lock_close(zelk_bus_lock *lock)
{
    zelk_bus_lock_path(lock, nullptr);
}
