/* The mark is the open file description's owner for SIGIO, which is sent only with O_ASYNC, and that is
 * never set here: an open of the node that the program made itself has no owner, and a forked child
 * shares the open, and with it the mark, of its parent. */
#include "own_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void zelk_own_descriptor_note(zelk_own_descriptor *own, int fd)
{
    struct stat st;
    own->known = fstat(fd, &st) == 0;
    if (!own->known) {
        return;
    }
    own->dev = st.st_dev;
    own->ino = st.st_ino;
    struct f_owner_ex owner = {F_OWNER_PID, getpid()};
    own->owner = fcntl(fd, F_SETOWN_EX, &owner) == 0 ? owner.pid : 0;
}

bool zelk_own_descriptor_is(const zelk_own_descriptor *own, int fd)
{
    struct stat st;
    if (!own->known || fd < 0 || fstat(fd, &st) != 0 || st.st_dev != own->dev || st.st_ino != own->ino) {
        return false;
    }
    if (own->owner == 0) {
        return true;
    }
    struct f_owner_ex owner = {};
    return fcntl(fd, F_GETOWN_EX, &owner) == 0 && owner.type == F_OWNER_PID && owner.pid == own->owner;
}
