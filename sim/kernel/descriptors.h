/* The descriptors of the simulated node, kept as the kernel keeps them: a number names an open file
 * description (one open of the node), the copies that dup, dup2, dup3 and F_DUPFD make name the same one,
 * and the description goes with the last number that names it. Each number is also a real descriptor (of
 * a small shared file that holds the description), so that the process's numbering stays the kernel's and
 * the description lives on across fork and exec. The table is this process's own, and so is its lock: the
 * processes of a run share the bus, not their descriptors. */
#ifndef TARVEL_SIM_DESCRIPTORS_H_
#define TARVEL_SIM_DESCRIPTORS_H_

#include <stdint.h>

/* What i2c-dev keeps for one open: its client's address and flags. */
struct sim_open_file {
    uint16_t address;   /* i2c-dev starts every open at address 0 */
    uint16_t flags;     /* I2C_M_TEN, I2C_CLIENT_PEC */
    int access_mode;    /* O_RDONLY, O_WRONLY or O_RDWR, as opened: the file system refuses the others with EBADF */
};

/* Takes the descriptors of the node that the program was started with into the table. */
void sim_descriptors_setup(void);

/* The table's lock, for a caller that uses an open file description while it holds it (the driver, for
 * the whole of a call). Taken before the bus lock, never after. */
void sim_descriptors_lock(void);
void sim_descriptors_unlock(void);

/* Without the lock: whether fd may name the simulated node. Every call on a descriptor asks first, so
 * that calls on all other descriptors pass at once and never wait for the bus (a signal handler's write
 * to stderr among them). */
bool sim_descriptor_maybe(int fd);

/* With the table's lock held: the open file description fd names, or null. */
sim_open_file *sim_descriptor_file(int fd);

/* With the table's lock held: a new description, named by the lowest free descriptor as the kernel hands
 * out. Returns the descriptor, or -1 with errno (EMFILE when the simulator's tables are full). */
int sim_descriptor_open(int flags);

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
/* fcntl: only F_DUPFD and F_DUPFD_CLOEXEC concern the table; arg is the call's third argument. */
bool sim_descriptor_fcntl(int fd, int command, void *arg, int *result);
bool sim_descriptor_close_range(unsigned int first, unsigned int last, int flags, int *result);
bool sim_descriptor_closefrom(int lowest);

#endif
