/* Whether a descriptor number still names the open of the node that this process made, after a program
 * that closed every descriptor (as daemonising code does) may have opened files of its own under the
 * same numbers: even the same node again, which the device and inode alone cannot tell apart. */
#ifndef TARVEL_BOARD_OWN_DESCRIPTOR_H_
#define TARVEL_BOARD_OWN_DESCRIPTOR_H_

#include <stdbool.h>
#include <sys/types.h>

struct zelk_own_descriptor {
    dev_t dev;
    ino_t ino;
    pid_t owner; /* the SIGIO owner set on the open file description; 0 where none could be set */
    bool known;
};

/* Notes what fd is, and marks its open file description as this process's own. */
void zelk_own_descriptor_note(zelk_own_descriptor *own, int fd);
/* Whether fd is still the descriptor noted: the same node, and the open file description marked. */
bool zelk_own_descriptor_is(const zelk_own_descriptor *own, int fd);

#endif
