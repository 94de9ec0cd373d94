/* kernel/, the kernel as a program sees it through the simulated node: the descriptors, i2c-dev, the
 * SMBus emulation, the adapter with its trace, and the bus with the chip on it. It uses model/, clock/,
 * config/ and sys/, and is reached from preload/ only.
 *
 * The Linux i2c-dev character driver, as a program sees it through the descriptors of the simulated
 * device node: I2C_SLAVE and its checks, the client flags I2C_TENBIT and I2C_PEC, one I2C message per
 * read or write, I2C_FUNCS, I2C_RDWR, and I2C_SMBUS handed to the SMBus emulation (smbus.h). Each call
 * returns false when the descriptor is not one of the simulator's, so that the caller passes it through. */
#ifndef TARVEL_SIM_I2CDEV_H_
#define TARVEL_SIM_I2CDEV_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

/* The run's nodes, one a bus, the first chip's first (sim_options_buses). */
void sim_i2cdev_setup(const char *const *devices, size_t count);

/* The bus whose simulated node an open of path (relative to dirfd, as openat takes it) opens, or -1. */
int sim_i2cdev_node(int dirfd, const char *path);

/* Opens the bus's simulated node: the lowest free descriptor, as the kernel hands out. -1 with errno
 * (ENXIO while its adapter has gone away). */
int sim_i2cdev_open(int bus, int flags);

bool sim_i2cdev_read(int fd, void *buf, size_t count, ssize_t *result);
bool sim_i2cdev_write(int fd, const void *buf, size_t count, ssize_t *result);
/* pread and pwrite are read and write on i2c-dev, which never looks at the offset; it only has to be one
 * the kernel takes (EINVAL for a negative one). */
bool sim_i2cdev_pread(int fd, void *buf, size_t count, int64_t offset, ssize_t *result);
bool sim_i2cdev_pwrite(int fd, const void *buf, size_t count, int64_t offset, ssize_t *result);
/* readv, writev and their positioned forms (offset null for none): one message per buffer, as the kernel
 * makes a vector of a driver's read and write; flags are those of preadv2 and pwritev2. */
bool sim_i2cdev_readv(int fd, const struct iovec *iov, int count, const int64_t *offset, int flags, ssize_t *result);
bool sim_i2cdev_writev(int fd, const struct iovec *iov, int count, const int64_t *offset, int flags, ssize_t *result);
bool sim_i2cdev_ioctl(int fd, unsigned long request, unsigned long arg, int *result);

/* The calls a character device without them refuses, and the error number each gives on a simulated
 * descriptor: lseek (ESPIPE), ftruncate (EINVAL), fallocate (ENODEV) and mmap (ENODEV), after the checks
 * of their arguments that the kernel makes first. The program can neither move the offset that holds the
 * open file's state nor reach the file behind it. */
bool sim_i2cdev_lseek(int fd, int whence, int *error);
bool sim_i2cdev_ftruncate(int fd, int *error);
bool sim_i2cdev_fallocate(int fd, int mode, int64_t offset, int64_t length, int *error);
bool sim_i2cdev_mmap(int fd, size_t length, int protection, int flags, int64_t offset, int *error);

/* The device number fstat shows for a simulated descriptor, i2c-dev's (major 89), and the bus of its node. */
bool sim_i2cdev_device_number(int fd, dev_t *number, unsigned *bus);

#endif
