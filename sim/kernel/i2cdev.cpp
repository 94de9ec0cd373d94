#include "kernel/i2cdev.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>

#include "kernel/adapter.h"
#include "kernel/bus.h"
#include "kernel/descriptors.h"
#include "kernel/smbus.h"
#include "kernel/trace.h"
#include "sys/real_calls.h"

namespace {

/* i2c-dev moves at most this much in one read or write (count is clamped) or one I2C_RDWR message. */
constexpr size_t max_message = 8192;
/* i2c-dev's character devices have major 89 (the kernel's devices.txt). */
constexpr unsigned int i2c_major = 89;
/* The highest address I2C_SLAVE takes: 7-bit, or 10-bit once I2C_TENBIT is set. */
constexpr unsigned long max_address = 0x7f;
constexpr unsigned long max_ten_bit_address = 0x3ff;

/* The run's nodes, one a bus, and their device numbers: i2c-dev's major, the bus number from a name such
 * as /dev/i2c-1. */
char device_paths[sim_max_buses][PATH_MAX];
dev_t device_numbers[sim_max_buses];
size_t device_count;

/* Looks the descriptor up, takes the table's lock and the bus lock and reads its open file description's
 * state into *file; false (and no lock) when it is not a simulated one. */
bool lock_file(int fd, sim_open_file *file)
{
    if (!sim_descriptor_maybe(fd)) {
        return false;
    }
    sim_descriptors_lock();
    sim_bus_lock();
    if (!sim_descriptor_load(fd, file)) {
        sim_bus_unlock();
        sim_descriptors_unlock();
        return false;
    }
    return true;
}

void unlock_file()
{
    sim_bus_unlock();
    sim_descriptors_unlock();
}

/* The kernel's i2cdev_ioctl_smbus: checks the request, copies the data in and out. */
long ioctl_smbus(const sim_open_file *file, const struct i2c_smbus_ioctl_data *arg)
{
    if (arg == nullptr) {
        return -EFAULT;
    }
    struct i2c_smbus_ioctl_data request = *arg;
    if (request.size > I2C_SMBUS_I2C_BLOCK_DATA ||
        (request.read_write != I2C_SMBUS_READ && request.read_write != I2C_SMBUS_WRITE)) {
        return -EINVAL;
    }
    if (request.size == I2C_SMBUS_QUICK || (request.size == I2C_SMBUS_BYTE && request.read_write == I2C_SMBUS_WRITE)) {
        return sim_smbus_xfer(file->bus, file->address, file->flags, request.read_write, request.command, request.size,
                              nullptr);
    }
    if (request.data == nullptr) {
        return -EINVAL;
    }
    size_t data_size = sizeof request.data->block;
    if (request.size == I2C_SMBUS_BYTE_DATA || request.size == I2C_SMBUS_BYTE) {
        data_size = sizeof request.data->byte;
    } else if (request.size == I2C_SMBUS_WORD_DATA || request.size == I2C_SMBUS_PROC_CALL) {
        data_size = sizeof request.data->word;
    }
    union i2c_smbus_data data = {};
    if (request.size == I2C_SMBUS_PROC_CALL || request.size == I2C_SMBUS_BLOCK_PROC_CALL ||
        request.size == I2C_SMBUS_I2C_BLOCK_DATA || request.read_write == I2C_SMBUS_WRITE) {
        memcpy(&data, request.data, data_size);
    }
    uint32_t size = request.size;
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (request.read_write == I2C_SMBUS_READ) {
            data.block[0] = I2C_SMBUS_BLOCK_MAX;
        }
    }
    long result =
        sim_smbus_xfer(file->bus, file->address, file->flags, request.read_write, request.command, size, &data);
    if (result == 0 && (size == I2C_SMBUS_PROC_CALL || request.read_write == I2C_SMBUS_READ)) {
        memcpy(request.data, &data, data_size);
    }
    return result;
}

/* The kernel's i2cdev_ioctl_rdwr: up to 42 messages in one combined transfer. */
long ioctl_rdwr(uint8_t bus, const struct i2c_rdwr_ioctl_data *arg)
{
    if (arg == nullptr) {
        return -EFAULT;
    }
    struct i2c_rdwr_ioctl_data request = *arg;
    if (request.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS || request.msgs == nullptr || request.nmsgs == 0) {
        return -EINVAL;
    }
    sim_i2c_message messages[I2C_RDWR_IOCTL_MAX_MSGS];
    for (uint32_t i = 0; i < request.nmsgs; ++i) {
        const struct i2c_msg &m = request.msgs[i];
        if (m.len > max_message || m.addr > max_address) {
            return -EINVAL;
        }
        if (m.buf == nullptr && m.len > 0) {
            return -EFAULT;
        }
        /* Ten-bit addresses, I2C_M_RECV_LEN and protocol mangling are not in the adapter's functionality. */
        if ((m.flags & ~(I2C_M_RD | I2C_M_DMA_SAFE)) != 0) {
            return -EOPNOTSUPP;
        }
        messages[i] = {m.addr, static_cast<uint16_t>(m.flags & I2C_M_RD), m.buf, m.len};
    }
    return sim_adapter_transfer(bus, messages, request.nmsgs);
}

/* A flag of the open file's client, set or cleared as I2C_TENBIT and I2C_PEC do, whatever the adapter
 * can do: that shows at the first transfer. */
long set_flag(sim_open_file *file, uint16_t flag, unsigned long on)
{
    file->flags = static_cast<uint16_t>(on != 0 ? file->flags | flag : file->flags & ~flag);
    return 0;
}

long ioctl_i2c(sim_open_file *file, unsigned int request, unsigned long arg)
{
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        if (arg > ((file->flags & I2C_M_TEN) != 0 ? max_ten_bit_address : max_address)) {
            return -EINVAL;
        }
        file->address = static_cast<uint16_t>(arg);
        return 0;
    case I2C_TENBIT:
        return set_flag(file, I2C_M_TEN, arg);
    case I2C_PEC:
        return set_flag(file, sim_smbus_pec, arg);
    case I2C_FUNCS:
        if (arg == 0) {
            return -EFAULT;
        }
        *reinterpret_cast<unsigned long *>(arg) = sim_adapter_functionality;
        return 0;
    case I2C_RDWR:
        return ioctl_rdwr(file->bus, reinterpret_cast<const struct i2c_rdwr_ioctl_data *>(arg));
    case I2C_SMBUS:
        return ioctl_smbus(file, reinterpret_cast<const struct i2c_smbus_ioctl_data *>(arg));
    case I2C_RETRIES:
    case I2C_TIMEOUT:
        return arg > INT_MAX ? -EINVAL : 0;
    default:
        return -ENOTTY;
    }
}

/* Descriptor flags are the file system's business, not the driver's. */
bool is_generic(unsigned long request)
{
    return request == FIOCLEX || request == FIONCLEX || request == FIONBIO || request == FIOASYNC;
}

/* The messages of a read or write: those of the client's address, with its 10-bit flag. */
sim_i2c_message client_message(const sim_open_file *file, uint16_t read, void *buf, size_t count)
{
    return {file->address, static_cast<uint16_t>((file->flags & I2C_M_TEN) | read), static_cast<uint8_t *>(buf), count};
}

/* A bus result (a count, or a negative errno) as read(2) and write(2) give it. */
ssize_t message_result(long r)
{
    if (r < 0) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
}

/* The checks of a vector as the kernel copies it in (import_iovec): its length, then each buffer's. Its
 * total length, or a negative errno. */
long vector_length(const struct iovec *iov, int count)
{
    if (count < 0 || count > IOV_MAX) {
        return -EINVAL;
    }
    if (iov == nullptr && count > 0) {
        return -EFAULT;
    }
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (static_cast<ssize_t>(iov[i].iov_len) < 0) {
            return -EINVAL;
        }
        if (iov[i].iov_base == nullptr && iov[i].iov_len > 0) {
            return -EFAULT;
        }
        total += iov[i].iov_len;
        if (static_cast<ssize_t>(total) < 0) {
            return -EINVAL;
        }
    }
    return static_cast<long>(total);
}

/* One message of the client's, as i2cdev_read and i2cdev_write make it: at most 8192 bytes. */
long message(const sim_open_file &file, bool is_read, void *buf, size_t count)
{
    if (count > max_message) {
        count = max_message;
    }
    if (buf == nullptr && count > 0) {
        return -EFAULT;
    }
    /* The bus only reads a write message's bytes. */
    return sim_adapter_message(file.bus, client_message(&file, is_read ? I2C_M_RD : 0, buf, count));
}

/* read, write and their positioned and vector forms, in the kernel's order of checks (ksys_pread64,
 * vfs_read, vfs_readv): a given offset must not be negative, nor end past the largest one, but i2c-dev
 * never looks at it; a vector is one message per buffer, as the kernel loops over it for a driver without
 * read_iter and write_iter, up to the first that fails or moves less than its length. */
bool transfer(int fd, bool is_read, const struct iovec *iov, int count, const int64_t *offset, int flags, bool vector,
              ssize_t *result)
{
    if (offset != nullptr && *offset < 0 && sim_descriptor_maybe(fd)) {
        errno = EINVAL;
        *result = -1;
        return true;
    }
    sim_open_file file;
    if (!lock_file(fd, &file)) {
        return false;
    }
    long r =
        vector ? vector_length(iov, count) : static_cast<long>(iov[0].iov_len > LONG_MAX ? LONG_MAX : iov[0].iov_len);
    if (file.access_mode == (is_read ? O_WRONLY : O_RDONLY)) {
        r = -EBADF;
    } else if (r >= 0 && offset != nullptr && *offset > INT64_MAX - r) {
        r = -EINVAL;
    } else if (!vector) {
        r = message(file, is_read, iov[0].iov_base, iov[0].iov_len);
    } else if (r > 0 && (flags & ~RWF_HIPRI) != 0) {
        r = -EOPNOTSUPP;
    } else if (r > 0) {
        /* As the kernel walks the vector: from its first buffer, empty or not, past the empty ones after. */
        long done = 0;
        for (int i = 0; done < r;) {
            long n = message(file, is_read, iov[i].iov_base, iov[i].iov_len);
            if (n < 0) {
                done = done > 0 ? done : n;
                break;
            }
            done += n;
            if (static_cast<size_t>(n) != iov[i].iov_len) {
                break;
            }
            do {
                ++i;
            } while (i < count && iov[i].iov_len == 0);
        }
        r = done;
    }
    unlock_file();
    *result = message_result(r);
    return true;
}

/* The bus number of a name as i2c-dev gives it, i2c-N, and 0 for a name of another form. Not sscanf, which
 * a newer C library would bind to a version of itself that older systems lack. */
unsigned int bus_of(const char *name)
{
    static const char prefix[] = "i2c-";
    if (strncmp(name, prefix, sizeof prefix - 1) != 0) {
        return 0;
    }
    const char *digits = name + sizeof prefix - 1;
    const char *end = digits + strlen(digits);
    unsigned int bus = 0;
    std::from_chars_result parsed = std::from_chars(digits, end, bus);
    return parsed.ec == std::errc() && parsed.ptr == end ? bus : 0;
}

}  // namespace

void sim_i2cdev_setup(const char *const *devices, size_t count)
{
    device_count = count < sim_max_buses ? count : sim_max_buses;
    for (size_t i = 0; i < device_count; ++i) {
        snprintf(device_paths[i], sizeof device_paths[i], "%s", devices[i]);
        const char *name = strrchr(device_paths[i], '/');
        device_numbers[i] = makedev(i2c_major, bus_of(name != nullptr ? name + 1 : device_paths[i]));
    }
}

int sim_i2cdev_node(int dirfd, const char *path)
{
    if (path == nullptr || (dirfd != AT_FDCWD && path[0] != '/')) {
        return -1;
    }
    for (size_t i = 0; i < device_count; ++i) {
        if (strcmp(path, device_paths[i]) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int sim_i2cdev_open(int bus, int flags)
{
    sim_descriptors_lock();
    sim_bus_lock();
    int fd = -1;
    if (sim_bus_vanished(static_cast<uint8_t>(bus))) {
        errno = ENXIO;
    } else {
        fd = sim_descriptor_open(flags, static_cast<uint8_t>(bus));
    }
    unlock_file();
    return fd;
}

bool sim_i2cdev_device_number(int fd, dev_t *number, unsigned *bus)
{
    sim_open_file file;
    if (!lock_file(fd, &file)) {
        return false;
    }
    unlock_file();
    *number = device_numbers[file.bus < device_count ? file.bus : 0];
    *bus = file.bus;
    return true;
}

bool sim_i2cdev_read(int fd, void *buf, size_t count, ssize_t *result)
{
    struct iovec one = {buf, count};
    return transfer(fd, true, &one, 1, nullptr, 0, false, result);
}

bool sim_i2cdev_write(int fd, const void *buf, size_t count, ssize_t *result)
{
    struct iovec one = {const_cast<void *>(buf), count};
    return transfer(fd, false, &one, 1, nullptr, 0, false, result);
}

bool sim_i2cdev_pread(int fd, void *buf, size_t count, int64_t offset, ssize_t *result)
{
    struct iovec one = {buf, count};
    return transfer(fd, true, &one, 1, &offset, 0, false, result);
}

bool sim_i2cdev_pwrite(int fd, const void *buf, size_t count, int64_t offset, ssize_t *result)
{
    struct iovec one = {const_cast<void *>(buf), count};
    return transfer(fd, false, &one, 1, &offset, 0, false, result);
}

bool sim_i2cdev_readv(int fd, const struct iovec *iov, int count, const int64_t *offset, int flags, ssize_t *result)
{
    return transfer(fd, true, iov, count, offset, flags, true, result);
}

bool sim_i2cdev_writev(int fd, const struct iovec *iov, int count, const int64_t *offset, int flags, ssize_t *result)
{
    return transfer(fd, false, iov, count, offset, flags, true, result);
}

bool sim_i2cdev_ioctl(int fd, unsigned long request, unsigned long arg, int *result)
{
    sim_open_file file;
    if (!lock_file(fd, &file)) {
        return false;
    }
    long r;
    if (is_generic(request)) {
        r = sim_real()->ioctl(fd, request, arg);
        r = r < 0 ? -errno : r;
    } else if (sim_bus_vanished(file.bus)) {
        r = -EIO;
    } else {
        const sim_open_file before = file;
        r = ioctl_i2c(&file, static_cast<unsigned int>(request), arg);
        if (file.address != before.address || file.flags != before.flags) {
            sim_descriptor_store(fd, &file);
        }
    }
    sim_trace_ioctl(file.bus, static_cast<unsigned int>(request), arg, r < 0 ? -1 : r,
                    r < 0 ? static_cast<int>(-r) : 0);
    unlock_file();
    if (r < 0) {
        errno = static_cast<int>(-r);
        *result = -1;
    } else {
        *result = static_cast<int>(r);
    }
    return true;
}

namespace {

/* The error number that refusal(fd's access mode) gives, where fd is simulated. */
template <typename Refusal>
bool refused(int fd, int *error, Refusal refusal)
{
    sim_open_file file;
    if (!lock_file(fd, &file)) {
        return false;
    }
    unlock_file();
    *error = refusal(file.access_mode);
    return true;
}

}  // namespace

bool sim_i2cdev_lseek(int fd, int whence, int *error)
{
    /* i2c-dev has no llseek: ESPIPE, for any whence that lseek knows. */
    return refused(fd, error, [&](int) { return whence < SEEK_SET || whence > SEEK_HOLE ? EINVAL : ESPIPE; });
}

bool sim_i2cdev_ftruncate(int fd, int *error)
{
    /* Only a regular file is truncated. */
    return refused(fd, error, [](int) { return EINVAL; });
}

bool sim_i2cdev_fallocate(int fd, int mode, int64_t offset, int64_t length, int *error)
{
    return refused(fd, error, [&](int access_mode) {
        constexpr int keep_size = 0x01, punch_hole = 0x02, collapse_range = 0x08, zero_range = 0x10,
                      insert_range = 0x20, unshare_range = 0x40;
        constexpr int kinds = punch_hole | collapse_range | zero_range | insert_range | unshare_range;
        const int kind = mode & kinds;
        if (offset < 0 || length <= 0) {
            return EINVAL;
        }
        if ((mode & ~(kinds | keep_size)) != 0 || (kind == punch_hole && (mode & keep_size) == 0) ||
            ((kind == collapse_range || kind == insert_range) && (mode & keep_size) != 0) ||
            (kind != 0 && kind != punch_hole && kind != collapse_range && kind != zero_range && kind != insert_range &&
             kind != unshare_range)) {
            return EOPNOTSUPP;
        }
        /* Space is only allocated in a regular file or a block device. */
        return access_mode == O_RDONLY ? EBADF : ENODEV;
    });
}

bool sim_i2cdev_mmap(int fd, size_t length, int protection, int flags, int64_t offset, int *error)
{
    return refused(fd, error, [&](int access_mode) {
        const int type = flags & MAP_TYPE;
        if (length == 0 || offset % sysconf(_SC_PAGESIZE) != 0 ||
            (type != MAP_SHARED && type != MAP_PRIVATE && type != MAP_SHARED_VALIDATE)) {
            return EINVAL;
        }
        if ((type != MAP_PRIVATE && (protection & PROT_WRITE) != 0 && access_mode == O_RDONLY) ||
            access_mode == O_WRONLY) {
            return EACCES;
        }
        /* i2c-dev has no mmap. */
        return ENODEV;
    });
}
