/* The descriptors a process has open, as /proc/self/fd lists them. */
#ifndef TARVEL_SIM_DESCRIPTOR_LIST_H_
#define TARVEL_SIM_DESCRIPTOR_LIST_H_

/* The first of this process's descriptors (in the order the kernel lists them) for which match returns
 * true, or -1. Reads the list with the system call itself: the set-up that asks may come before the
 * program's allocator, which opendir needs, is ready. The descriptor of the list itself is never given. */
int sim_find_descriptor(bool (*match)(int fd, void *context), void *context);

#endif
