/*
 * Answers open, read, write and ioctl for the simulated i2c-dev node by turning them into messages
 * on the simulated bus. sim_i2cdev_setup has to run first, since it stores the path and device
 * number that the other calls compare with or report. The calls on a descriptor look it up under
 * the bus lock and return false, leaving the result untouched, when it is not a simulated one.
 * Inside, outcomes travel as a count or a negative errno; the entry points turn them into -1 and
 * errno after releasing the lock. The address chosen by ioctl is kept in the open file, where
 * later reads, writes and SMBus requests find it.
 */
#include "i2cdev.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include "bus.h"
#include "descriptors.h"
#include "real_calls.h"
#include "trace.h"

namespace {

/* i2c-dev moves at most this much in one read or write (count is clamped) or one I2C_RDWR message. */
constexpr size_t max_message = 8192;
/* i2c-dev's character devices have major 89 (the kernel's devices.txt). */
constexpr unsigned int i2c_major = 89;
/* A 7-bit bus: the emulated adapter has no 10-bit addressing (I2C_FUNC_10BIT_ADDR). */
constexpr unsigned long max_address = 0x7f;
/* What a Raspberry Pi's adapter reports: plain I2C and the SMBus transactions the core emulates with it,
 * less packet error checking, which the simulator does not compute. */
constexpr unsigned long functionality = I2C_FUNC_I2C | (I2C_FUNC_SMBUS_EMUL & ~I2C_FUNC_SMBUS_PEC);
// Written by sim_i2cdev_setup and read without the bus lock, like the number below, so setup has
// to be finished before other threads come in.
char device_path[PATH_MAX];
/* The node's device number: i2c-dev's major, the bus number from a name such as /dev/i2c-1. */
dev_t device_number;

/* Looks the descriptor up and takes the bus lock; null (and no lock) when it is not a simulated one. */
sim_open_file *lock_file(int fd) {
    // Runs before the lock is taken, so a descriptor ruled out here costs no locking. For the rest
    // the lookup under the lock decides.
    if (!sim_descriptor_maybe(fd)) {
        return nullptr;
    }
    sim_bus_lock();
    sim_open_file *file = sim_descriptor_file(fd);
    if (file == nullptr) {
        // Only a null result comes back unlocked. A caller that gets a file must call
        // sim_bus_unlock itself on each path out.
        sim_bus_unlock();
    }
    return file;
}

// One message on its way to the bus. buf is borrowed, not owned: for I2C_RDWR it is the program's
// own buffer, so a read fills it in place.
struct bus_message {
    uint16_t address;
    bool is_read;
    uint8_t *buf;
    size_t len;
};

/* A combined transfer: the messages in turn, stopping at the first that fails. A read message that
 * delivers less than asked fails the whole transfer with EIO, as an adapter reports an incomplete one. */
long transfer(const bus_message *messages, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const bus_message &m = messages[i];
        long result = m.is_read ? sim_bus_read(m.address, m.buf, m.len) : sim_bus_write(m.address, m.buf, m.len);
        if (result < 0) {
            return result;
        }
        // A read of 15 bytes that delivers 14 ends the transfer here. Messages already sent are
        // not undone, and the program is not told how many there were.
        if (static_cast<size_t>(result) != m.len) {
            return -EIO;
        }
    }
    return static_cast<long>(count);
}

/* The kernel's i2c_smbus_xfer_emulated: each SMBus transaction as one or two I2C messages. */
long smbus_transfer(uint16_t address, uint8_t read_write, uint8_t command, uint32_t size,
                    union i2c_smbus_data *data) {
    // The largest use is a block write: the command, the count byte and 32 data bytes, 34 in all.
    uint8_t buf0[I2C_SMBUS_BLOCK_MAX + 3] = {command};
    uint8_t buf1[I2C_SMBUS_BLOCK_MAX + 2] = {};
    // The common shape is a write of the command byte, followed for a read by a second message
    // that collects the answer. The cases below only adjust lengths and directions, and a case
    // that reads has to set the length of the second message, which starts at 0.
    bus_message messages[2] = {{address, false, buf0, 1}, {address, true, buf1, 0}};
    size_t count = read_write == I2C_SMBUS_READ ? 2 : 1;
    switch (size) {
    case I2C_SMBUS_QUICK:
        // A quick transaction has no data; the direction bit is all it conveys, so the message is
        // empty.
        messages[0].is_read = read_write == I2C_SMBUS_READ;
        messages[0].len = 0;
        count = 1;
        break;
    case I2C_SMBUS_BYTE:
        // A plain byte is one message without a register. A write sends the command itself as the
        // byte; a read overwrites it in buf0, which is why the result is fetched from there below.
        messages[0].is_read = read_write == I2C_SMBUS_READ;
        count = 1;
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ) {
            messages[1].len = 1;
        } else {
            messages[0].len = 2;
            buf0[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read_write == I2C_SMBUS_READ) {
            messages[1].len = 2;
        } else {
            messages[0].len = 3;
            // SMBus sends the low byte of a word first: 0x1234 goes out as 0x34, 0x12. The read
            // side joins the bytes in the same order.
            buf0[1] = static_cast<uint8_t>(data->word & 0xff);
            buf0[2] = static_cast<uint8_t>(data->word >> 8);
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        // A process call both writes a word and reads one, whatever direction was requested.
        // Marking it as a read makes the code after the transfer store the answer.
        read_write = I2C_SMBUS_READ;
        count = 2;
        messages[0].len = 3;
        buf0[1] = static_cast<uint8_t>(data->word & 0xff);
        buf0[2] = static_cast<uint8_t>(data->word >> 8);
        messages[1].len = 2;
        break;
    case I2C_SMBUS_BLOCK_DATA:
        /* A block read needs I2C_M_RECV_LEN, which the adapter (like the Pi's) does not offer. */
        if (read_write == I2C_SMBUS_READ) {
            return -EOPNOTSUPP;
        }
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
            return -EINVAL;
        }
        // The count byte is sent too: 3 data bytes make a message of 5, the command, the count and
        // the data. The copy takes count + 1 bytes because block[0] is the count.
        messages[0].len = data->block[0] + 2u;
        memcpy(buf0 + 1, data->block, data->block[0] + 1u);
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        // block[0] comes from the program and can be up to 255, so it is tested before it serves
        // as a length for the 32 data bytes that the buffers hold.
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
            return -EINVAL;
        }
        if (read_write == I2C_SMBUS_READ) {
            messages[1].len = data->block[0];
        } else {
            // Unlike a block write, the count stays off the bus: 3 data bytes make a message of 4,
            // and the copy starts at block[1].
            messages[0].len = data->block[0] + 1u;
            memcpy(buf0 + 1, data->block + 1, data->block[0]);
        }
        break;
    default:
        return -EOPNOTSUPP;
    }
    // A success is a number of messages here, which the program does not see: I2C_SMBUS returns 0.
    long result = transfer(messages, count);
    if (result < 0) {
        return result;
    }
    if (read_write == I2C_SMBUS_READ) {
        switch (size) {
        case I2C_SMBUS_BYTE:
            data->byte = buf0[0];
            break;
        case I2C_SMBUS_BYTE_DATA:
            data->byte = buf1[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            data->word = static_cast<uint16_t>(buf1[0] | (buf1[1] << 8));
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            // block[0] still holds the length asked for, and transfer has made sure that so many
            // bytes arrived.
            memcpy(data->block + 1, buf1, data->block[0]);
            break;
        default:
            break;
        }
    }
    return 0;
}

// The position in the array is the request's size code from linux/i2c.h, so the order must not
// change. A null result also serves as the test for an unknown size.
const char *smbus_size_name(uint32_t size) {
    static const char *const names[] = {"quick",      "byte",       "byte_data",        "word_data",      "proc_call",
                                        "block_data", "i2c_block_broken", "block_proc_call", "i2c_block_data"};
    return size < sizeof names / sizeof names[0] ? names[size] : nullptr;
}

/* The kernel's i2cdev_ioctl_smbus: checks the request, copies the data in and out. */
long ioctl_smbus(sim_open_file *file, const struct i2c_smbus_ioctl_data *arg, char *args, size_t args_size) {
    if (arg == nullptr) {
        snprintf(args, args_size, "I2C_SMBUS -");
        return -EFAULT;
    }
    // Works on a copy, so the values that are checked are the ones used later, even if the program
    // changes its structure meanwhile.
    struct i2c_smbus_ioctl_data request = *arg;
    const char *size_name = smbus_size_name(request.size);
    char size_text[16];
    if (size_name == nullptr) {
        snprintf(size_text, sizeof size_text, "%u", request.size);
        size_name = size_text;
    }
    // Filled in before the checks, so that the trace shows the request even when it is refused.
    snprintf(args, args_size, "I2C_SMBUS %s %s 0x%02x",
             request.read_write == I2C_SMBUS_READ    ? "read"
             : request.read_write == I2C_SMBUS_WRITE ? "write"
                                                     : "?",
             size_name, request.command);
    if (smbus_size_name(request.size) == nullptr ||
        (request.read_write != I2C_SMBUS_READ && request.read_write != I2C_SMBUS_WRITE)) {
        return -EINVAL;
    }
    // These transactions carry no data beyond the command, so the program may leave the data
    // pointer null; smbus_transfer does not touch it for them.
    if (request.size == I2C_SMBUS_QUICK || (request.size == I2C_SMBUS_BYTE && request.read_write == I2C_SMBUS_WRITE)) {
        return smbus_transfer(file->address, request.read_write, request.command, request.size, nullptr);
    }
    if (request.data == nullptr) {
        return -EINVAL;
    }
    // The program may point to an object no larger than its transaction needs, a single byte for
    // instance, so only that much is copied in either direction and not the whole union.
    size_t data_size = sizeof request.data->block;
    if (request.size == I2C_SMBUS_BYTE_DATA || request.size == I2C_SMBUS_BYTE) {
        data_size = sizeof request.data->byte;
    } else if (request.size == I2C_SMBUS_WORD_DATA || request.size == I2C_SMBUS_PROC_CALL) {
        data_size = sizeof request.data->word;
    }
    union i2c_smbus_data data = {};
    // Reads normally bring nothing in. The exceptions are the process calls, which send data as
    // well, and the I2C block read, whose length the program gives in block[0].
    if (request.size == I2C_SMBUS_PROC_CALL || request.size == I2C_SMBUS_BLOCK_PROC_CALL ||
        request.size == I2C_SMBUS_I2C_BLOCK_DATA || request.read_write == I2C_SMBUS_WRITE) {
        memcpy(&data, request.data, data_size);
    }
    uint32_t size = request.size;
    // The older form of the I2C block request has no length for reads and stands for a full block,
    // so it becomes the newer form with block[0] set to 32.
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (request.read_write == I2C_SMBUS_READ) {
            data.block[0] = I2C_SMBUS_BLOCK_MAX;
        }
    }
    long result = smbus_transfer(file->address, request.read_write, request.command, size, &data);
    // The program's data is written only after success. A process call is named separately because
    // its request may be marked as a write and still has an answer.
    if (result == 0 && (size == I2C_SMBUS_PROC_CALL || request.read_write == I2C_SMBUS_READ)) {
        memcpy(request.data, &data, data_size);
    }
    return result;
}

/* The kernel's i2cdev_ioctl_rdwr: up to 42 messages in one combined transfer. */
long ioctl_rdwr(const struct i2c_rdwr_ioctl_data *arg, char *args, size_t args_size) {
    if (arg == nullptr) {
        snprintf(args, args_size, "I2C_RDWR -");
        return -EFAULT;
    }
    struct i2c_rdwr_ioctl_data request = *arg;
    snprintf(args, args_size, "I2C_RDWR %u", request.nmsgs);
    // The upper limit also keeps the loop below within the messages array.
    if (request.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS || request.msgs == nullptr || request.nmsgs == 0) {
        return -EINVAL;
    }
    bus_message messages[I2C_RDWR_IOCTL_MAX_MSGS];
    for (uint32_t i = 0; i < request.nmsgs; ++i) {
        const struct i2c_msg &m = request.msgs[i];
        // All messages are checked before the first is sent, so a bad third message means that the
        // first two do not reach the chip either.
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
        // The buffer pointer is passed on as it is, so read data lands in the program's memory
        // without a copy back. Each message keeps its own address; the one set by I2C_SLAVE plays
        // no part here.
        messages[i] = {m.addr, (m.flags & I2C_M_RD) != 0, m.buf, m.len};
    }
    return transfer(messages, request.nmsgs);
}

// Each case writes its text into args before it returns, since the caller traces the request
// whatever the outcome. A vanished device is tested before the argument is judged, so EIO comes
// ahead of EINVAL or EFAULT.
long ioctl_i2c(sim_open_file *file, unsigned int request, unsigned long arg, char *args, size_t args_size) {
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        snprintf(args, args_size, "%s 0x%02lx", request == I2C_SLAVE ? "I2C_SLAVE" : "I2C_SLAVE_FORCE", arg);
        if (sim_bus_vanished()) {
            return -EIO;
        }
        if (arg > max_address) {
            return -EINVAL;
        }
        // Only stored: whether a chip answers at this address shows with the first message. A
        // refused address leaves the earlier one in force.
        file->address = static_cast<uint16_t>(arg);
        return 0;
    case I2C_FUNCS:
        snprintf(args, args_size, "I2C_FUNCS 0x%08lx", functionality);
        if (sim_bus_vanished()) {
            return -EIO;
        }
        if (arg == 0) {
            return -EFAULT;
        }
        *reinterpret_cast<unsigned long *>(arg) = functionality;
        return 0;
    case I2C_RDWR:
        // The text has no message count in this case because the program's structure is not read
        // once the device is gone.
        if (sim_bus_vanished()) {
            snprintf(args, args_size, "I2C_RDWR -");
            return -EIO;
        }
        return ioctl_rdwr(reinterpret_cast<const struct i2c_rdwr_ioctl_data *>(arg), args, args_size);
    case I2C_SMBUS:
        if (sim_bus_vanished()) {
            snprintf(args, args_size, "I2C_SMBUS -");
            return -EIO;
        }
        return ioctl_smbus(file, reinterpret_cast<const struct i2c_smbus_ioctl_data *>(arg), args, args_size);
    case I2C_RETRIES:
    case I2C_TIMEOUT:
        snprintf(args, args_size, "%s %lu", request == I2C_RETRIES ? "I2C_RETRIES" : "I2C_TIMEOUT", arg);
        if (sim_bus_vanished()) {
            return -EIO;
        }
        // The value is checked and then dropped, so setting retries or a timeout changes nothing
        // in the simulation.
        return arg > INT_MAX ? -EINVAL : 0;
    case I2C_TENBIT:
    case I2C_PEC:
        /* Neither 10-bit addressing nor packet error checking is in the adapter's functionality. */
        snprintf(args, args_size, "%s %lu", request == I2C_TENBIT ? "I2C_TENBIT" : "I2C_PEC", arg);
        if (sim_bus_vanished()) {
            return -EIO;
        }
        // Switching the feature off is accepted, as it is off already; switching it on is refused.
        return arg != 0 ? -EINVAL : 0;
    default:
        snprintf(args, args_size, "0x%x 0x%lx", request, arg);
        return sim_bus_vanished() ? -EIO : -ENOTTY;
    }
}

// Picks out the requests that concern the descriptor and not the I2C driver. A null result sends
// the request on to ioctl_i2c.
const char *generic_ioctl_name(unsigned int request) {
    switch (request) {
    case FIOCLEX:
        return "FIOCLEX";
    case FIONCLEX:
        return "FIONCLEX";
    case FIONBIO:
        return "FIONBIO";
    case FIOASYNC:
        return "FIOASYNC";
    default:
        return nullptr;
    }
}

/* A bus result (a count, or a negative errno) as read(2) and write(2) give it. */
ssize_t message_result(long r) {
    // errno is touched only on failure, so a successful call leaves the program's value alone.
    if (r < 0) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
}

}  // namespace

void sim_i2cdev_setup(const char *device) {
    snprintf(device_path, sizeof device_path, "%s", device);
    const char *name = strrchr(device_path, '/');
    unsigned int bus = 0;
    char end;
    // The %c catches anything after the number: "i2c-1" converts one item and gives bus 1, while
    // "i2c-1x" converts two and counts as no bus name.
    if (sscanf(name != nullptr ? name + 1 : device_path, "i2c-%u%c", &bus, &end) != 1) {
        // Needed because sscanf may have stored a number already, as it does for "i2c-1x".
        bus = 0;
    }
    device_number = makedev(i2c_major, bus);
}

// Compares the spelling only, so a symbolic link or another way of writing the same path does not
// match. A relative path counts only from the current directory; an absolute one ignores dirfd, as
// openat does.
bool sim_i2cdev_is_device(int dirfd, const char *path) {
    return path != nullptr && (dirfd == AT_FDCWD || path[0] == '/') && strcmp(path, device_path) == 0;
}

int sim_i2cdev_open(int flags) {
    sim_bus_lock();
    int fd = -1;
    // The test and the opening happen under one lock, so the device cannot vanish between them.
    if (sim_bus_vanished()) {
        errno = ENXIO;
    } else {
        fd = sim_descriptor_open(flags);
    }
    sim_bus_unlock();
    return fd;
}

bool sim_i2cdev_device_number(int fd, dev_t *number) {
    sim_open_file *file = lock_file(fd);
    if (file == nullptr) {
        return false;
    }
    // file serves only as proof that the descriptor is simulated. The number is fixed since setup
    // and can be read without the lock.
    sim_bus_unlock();
    *number = device_number;
    return true;
}

bool sim_i2cdev_read(int fd, void *buf, size_t count, ssize_t *result) {
    sim_open_file *file = lock_file(fd);
    if (file == nullptr) {
        return false;
    }
    // A larger read is shortened, not refused, so the program sees a count below the one it asked
    // for.
    if (count > max_message) {
        count = max_message;
    }
    // EFAULT stands unless a case below replaces it, which leaves it for a null buffer with a
    // count above 0. A descriptor opened for writing only gets EBADF first. A read of 0 bytes
    // still goes to the bus.
    long r = -EFAULT;
    if (file->access_mode == O_WRONLY) {
        r = -EBADF;
    } else if (buf != nullptr || count == 0) {
        r = sim_bus_read(file->address, static_cast<uint8_t *>(buf), count);
    }
    // file must not be used after this. message_result comes later so that nothing done while
    // unlocking can overwrite the errno it sets.
    sim_bus_unlock();
    *result = message_result(r);
    return true;
}

bool sim_i2cdev_write(int fd, const void *buf, size_t count, ssize_t *result) {
    sim_open_file *file = lock_file(fd);
    if (file == nullptr) {
        return false;
    }
    if (count > max_message) {
        count = max_message;
    }
    long r = -EFAULT;
    // The mirror of the test in sim_i2cdev_read: here a descriptor opened for reading only is
    // refused, before the buffer is looked at.
    if (file->access_mode == O_RDONLY) {
        r = -EBADF;
    } else if (buf != nullptr || count == 0) {
        r = sim_bus_write(file->address, static_cast<const uint8_t *>(buf), count);
    }
    sim_bus_unlock();
    *result = message_result(r);
    return true;
}

bool sim_i2cdev_ioctl(int fd, unsigned long request, unsigned long arg, int *result) {
    sim_open_file *file = lock_file(fd);
    if (file == nullptr) {
        return false;
    }
    char args[96];
    long r;
    // The request is cut to 32 bits, the width in which the kernel takes it, so stray upper bits
    // from a sign extension do not matter.
    const char *generic = generic_ioctl_name(static_cast<unsigned int>(request));
    if (generic != nullptr) {
        /* Descriptor flags are the file system's business, not the driver's: the real descriptor's. */
        snprintf(args, sizeof args, "%s 0x%lx", generic, arg);
        r = sim_real()->ioctl(fd, request, arg);
        // Turns the real call's -1 and errno into the negative form that ioctl_i2c returns, so the
        // trace and the result below treat both alike. errno has to be read right here, before
        // another call can change it.
        r = r < 0 ? -errno : r;
    } else {
        r = ioctl_i2c(file, static_cast<unsigned int>(request), arg, args, sizeof args);
    }
    // Traced while the lock is still held, so the line is written before another thread can take
    // the lock for its own request. A failure is passed as -1 with the positive error number.
    sim_trace_ioctl(args, r < 0 ? -1 : r, r < 0 ? static_cast<int>(-r) : 0);
    sim_bus_unlock();
    if (r < 0) {
        errno = static_cast<int>(-r);
        *result = -1;
    } else {
        *result = static_cast<int>(r);
    }
    return true;
}
