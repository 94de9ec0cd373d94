/* Opening the sensor's I2C character device and selecting its slave address, for both front ends. */
#ifndef TARVEL_BOARD_BUS_OPEN_H_
#define TARVEL_BOARD_BUS_OPEN_H_

#include "failure.h"
#include "transport.h"

/* Opens path for reading and writing into *handle, close-on-exec so that no program the caller starts
 * inherits the bus; a failed open leaves -1 there. The step names are the caller's, as the module and the
 * console report the same failures under names of their own. */
zelk_failure zelk_node_open(int *handle, const char *path, const char *step);
/* Selects address on handle with I2C_SLAVE. The address goes to the driver unchanged, as the unsigned long
 * that i2c-dev reads (an int passed through ioctl's variadic argument would not fill one). */
zelk_failure zelk_node_select(int handle, unsigned long address, const char *step);

/* What bus->fd is, as just opened on path, and the address just selected on it: the node that later
 * sequences check, and the sensor whose turns the bus's lock takes. */
void zelk_bus_note_node(zelk_bus *bus, const char *path);
void zelk_bus_note_address(zelk_bus *bus, unsigned long address);

/* A sensor's bus from scratch: path opened, address selected, both noted. An earlier descriptor of the
 * bus goes first, where it is still the node's. */
zelk_failure zelk_bus_open(zelk_bus *bus, const char *path, const char *open_step, unsigned long address,
                           const char *select_step);

/* Before a sequence: bus->fd is still the node it was opened on, or is made so. A program that closed it
 * (daemonising code closes every descriptor) may have the number on a file of its own by now: that
 * number is left to it, and the node is opened afresh with the address selected again. Fails, under
 * step, only when that open or selection fails. */
zelk_failure zelk_bus_check(zelk_bus *bus, const char *step);

/* Closes the descriptor if it is still the node's, and the lock's; the bus names no sensor afterwards. */
void zelk_bus_close(zelk_bus *bus);

#endif
