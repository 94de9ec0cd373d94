/* One sensor, several programs: the turn that each bus sequence (set-up, settings, one reading) takes on the
 * sensor, so that no other program's messages land inside it.
 *
 * The turn is an open file description lock (F_OFD_SETLKW) on the byte of the device node at the sensor's
 * address, which every program that opens the node can see and the kernel frees when its holder dies. It
 * is taken on a descriptor of this process's own, opened again in a forked child, so that children forked
 * after set-up exclude each other and no close of another descriptor of the node lets it go. Programs queue
 * for it through a few more bytes of the node, one waiter on each, so that the turns go round in the order
 * the programs asked for them: one that has just had its reading cannot take the sensor again ahead of one
 * that has been waiting. */
#ifndef TARVEL_BOARD_BUS_LOCK_H_
#define TARVEL_BOARD_BUS_LOCK_H_

#include <stdint.h>

/* No reading takes more than a fraction of a second: a turn not given within this long is held by a
 * program that is stopped or hung. */
constexpr uint32_t zelk_bus_lock_timeout_ms = 10000;

/* The device node just opened, and the address just selected on it: the sensor whose turns zelk_bus_lock takes. Either
 * call drops the descriptor of an earlier sensor. */
void zelk_bus_lock_path(const char *path);
void zelk_bus_lock_address(unsigned long address);

/* Waits for this process's turn on the sensor, at most timeout_ms. A turn not given in time, or a node
 * that cannot be opened again, is reported on standard error under step, and the process ends with -1,
 * as every failed step of a bus sequence does. Without a sensor named it returns at once; where the node
 * takes no locks it warns once and returns. */
void zelk_bus_lock(const char *step, uint32_t timeout_ms = zelk_bus_lock_timeout_ms);
void zelk_bus_unlock(void);

#endif
