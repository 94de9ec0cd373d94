/* What the entry points of the plain and the 64-bit time calls share (clock_preload.cpp,
 * i2cdev_preload.cpp, time64_preload.cpp): the checks of their arguments and the fstat of a simulated
 * descriptor, for the C library's structures of either width. */
#ifndef TARVEL_SIM_ENTRY_POINTS_H_
#define TARVEL_SIM_ENTRY_POINTS_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "kernel/i2cdev.h"
#include "sys/kernel_calls.h"

/* The C library declares these pointers non-null, but a caller may still pass null: the barrier keeps the
 * compiler from dropping the check on the strength of that declaration. */
template <typename T>
T *sim_unchecked(T *pointer)
{
    asm("" : "+r"(pointer));
    return pointer;
}

/* A sleep's request as nanosleep takes it: no negative time, and nanoseconds below a second. */
template <typename Timespec>
bool sim_valid_request(const Timespec &request)
{
    return request.tv_sec >= 0 && sim_valid_ns(request.tv_nsec);
}

/* A simulated descriptor shows as the device it stands for: a character device of i2c-dev, with the
 * permissions of a node that everyone may use, rather than the small file that holds its open file. Every
 * open of one node shows one st_dev and st_ino, those of the run's file that all opens open again, with
 * the inode numbered on by the node's place among the run's buses, so that two nodes never show the same. */
template <typename Stat>
int sim_described(int fd, Stat *st, int result)
{
    dev_t number;
    unsigned bus;
    if (result == 0 && sim_i2cdev_device_number(fd, &number, &bus)) {
        st->st_mode = S_IFCHR | 0666;
        st->st_size = 0;
        st->st_blocks = 0;
        st->st_rdev = number;
        st->st_ino += bus;
    }
    return result;
}

/* fstatat's call on the descriptor itself: an empty path with AT_EMPTY_PATH. */
inline bool sim_names_descriptor(const char *path, int flags)
{
    return (flags & AT_EMPTY_PATH) != 0 && path != nullptr && path[0] == '\0';
}

#endif
