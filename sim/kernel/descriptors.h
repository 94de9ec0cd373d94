/* The descriptors of the simulated node, kept as the kernel keeps them. Every open of the node is a real
 * open of one file that the whole run shares (the node file, which the caller names at set-up), so that
 * the kernel itself numbers the descriptors, carries them across dup, fork and exec, and keeps their
 * advisory locks (flock, POSIX and OFD record locks) exactly as it keeps a device node's: all opens are of
 * one inode. What i2c-dev keeps for one open, its client's address and flags, lives in the open file
 * description's own file offset, set far beyond the file's end, which the program can never move (lseek
 * is refused, as on the node), with the bus of the node it opened. The table here only says which numbers of this
 * process name the node; it is this process's own, and so is its lock: the processes of a run share the bus, not their
 * descriptors. */
#ifndef TARVEL_SIM_DESCRIPTORS_H_
#define TARVEL_SIM_DESCRIPTORS_H_

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>

/* What i2c-dev keeps for one open: its client's address and flags, and which of the run's nodes it opened. */
struct sim_open_file {
    uint16_t address;   /* i2c-dev starts every open at address 0 */
    uint16_t flags;     /* I2C_M_TEN, I2C_CLIENT_PEC */
    int access_mode;    /* O_RDONLY, O_WRONLY or O_RDWR, as opened: the file system refuses the others with EBADF */
    uint8_t bus;        /* the node's place among the run's buses */
};

/* node_file is a descriptor of the file that every open of the node opens again; the descriptors of the
 * node that the program was started with are taken into the table. */
void sim_descriptors_setup(int node_file);

/* With the table's lock held: the node file's descriptor has moved to fd (from a number the program put a
 * descriptor of its own on). */
void sim_descriptors_move_node_file(int fd);

/* The table's lock, for a caller that uses an open file description while it holds it (the driver, for
 * the whole of a call). Taken before the bus lock, never after. */
void sim_descriptors_lock(void);
void sim_descriptors_unlock(void);

/* Without the lock: whether fd may name the simulated node. Every call on a descriptor asks first, so
 * that calls on all other descriptors pass at once and never wait for the bus (a signal handler's write
 * to stderr among them). */
bool sim_descriptor_maybe(int fd);

/* With the table's lock held: whether fd names the node, and if so its open file description's state. */
bool sim_descriptor_load(int fd, sim_open_file *file);

/* With the table's lock held (and the bus lock, which keeps the processes that share the description
 * from setting it at once): the address and flags of fd's open file description. */
void sim_descriptor_store(int fd, const sim_open_file *file);

/* With the table's lock held: a new description of the bus's node, named by the lowest free descriptor as
 * the kernel hands out. Returns the descriptor, or -1 with errno (EMFILE when the simulator's table is
 * full). */
int sim_descriptor_open(int flags, uint8_t bus);

/* fd has just been handed out by an open the simulator passed through: whatever the table still held
 * for the number (closed where the simulator could not see it, as fclose closes inside the C library) is
 * gone. Returns fd. */
int sim_descriptor_fresh(int fd);

/* The calls that close and copy descriptors. Each takes the table's lock, makes the system's call
 * and follows it in the table; it returns false, having done nothing, when no simulated descriptor is
 * concerned, so that the caller passes the call through. */
bool sim_descriptor_close(int fd, int *result);
bool sim_descriptor_dup(int fd, int *result);
bool sim_descriptor_dup2(int old_fd, int new_fd, int *result);
bool sim_descriptor_dup3(int old_fd, int new_fd, int flags, int *result);
/* fcntl: only F_DUPFD and F_DUPFD_CLOEXEC concern the table; arg is the call's third argument. The locks
 * pass through, as the kernel keeps them on the node file. */
bool sim_descriptor_fcntl(int fd, int command, void *arg, int *result);
/* A record lock's command on a simulated descriptor (F_GETLK, F_SETLK, F_SETLKW, their 64-bit and OFD
 * forms): the call pass() makes with the lock reckoned from the start of the node, where a real node puts
 * a SEEK_CUR or SEEK_END lock (its position and its size are always 0), rather than from the offset and
 * the size of the file behind it. Returns false, having done nothing, for any other command or
 * descriptor. */
template <typename Pass>
bool sim_descriptor_record_lock(int fd, int command, void *arg, int *result, Pass pass);

/* lockf, which the C library makes of fcntl inside itself, from the position of the open: at the start of
 * the node, as on a real one. */
bool sim_descriptor_lockf(int fd, int command, int64_t length, int *result);

bool sim_descriptor_close_range(unsigned int first, unsigned int last, int flags, int *result);
bool sim_descriptor_closefrom(int lowest);

/* What every layout of struct flock starts with. */
struct sim_lock_head {
    short type;
    short whence;
};

bool sim_descriptor_is_record_lock(int fd, int command);

template <typename Pass>
bool sim_descriptor_record_lock(int fd, int command, void *arg, int *result, Pass pass)
{
    if (arg == nullptr || !sim_descriptor_is_record_lock(fd, command)) {
        return false;
    }
    auto *head = static_cast<sim_lock_head *>(arg);
    const short whence = head->whence;
    if (whence != SEEK_CUR && whence != SEEK_END) {
        *result = pass();
        return true;
    }
    head->whence = SEEK_SET;
    *result = pass();
    /* A lock found in the way is reported from the start; otherwise the caller's structure is as it gave it,
     * but for F_UNLCK in its type where nothing is in the way. */
    const bool reported =
        (command == F_GETLK || command == F_OFD_GETLK || command == F_GETLK64) && *result == 0 && head->type != F_UNLCK;
    if (!reported) {
        head->whence = whence;
    }
    return true;
}

#endif
