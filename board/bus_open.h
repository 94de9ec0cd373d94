/* Opening the sensor's I2C character device and selecting its slave address, for both front ends. */
#ifndef TARVEL_BOARD_BUS_OPEN_H_
#define TARVEL_BOARD_BUS_OPEN_H_

/* Opens path for reading and writing into *handle, then selects address on *handle with I2C_SLAVE. A null
 * path leaves *handle as it is and a null address selects none: the console asks for the address only after
 * it has shown the opened handle. The address goes to the driver unchanged, as the unsigned long that
 * i2c-dev reads (an int passed through ioctl's variadic argument would not fill one).
 * The step names are the caller's, as the module and the console report the same failures under names of
 * their own: a failed open goes to perror under open_step, a refused address under select_step.
 * Returns 0, or -1 at the first step that failed; a failed open is stored in *handle and nothing is selected
 * after it. */
int zelk_bus_open(int *handle, const char *path, const char *open_step, const unsigned long *address,
                  const char *select_step);

#endif
