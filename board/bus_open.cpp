/* Opening the sensor's I2C character device and selecting its slave address. */
#include "bus_open.h"

#include "bus_lock.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <stdio.h>
#include <sys/ioctl.h>

int zelk_bus_open(int *handle, const char *path, const char *open_step, const unsigned long *address,
                  const char *select_step)
{
    if (path != nullptr) {
        *handle = open(path, O_RDWR);
        if (*handle < 0) {
            perror(open_step);
            zelk_bus_lock_path(nullptr);
            return -1;
        }
        zelk_bus_lock_path(path);
    }
    if (address != nullptr) {
        if (ioctl(*handle, I2C_SLAVE, *address) < 0) {
            perror(select_step);
            return -1;
        }
        zelk_bus_lock_address(*address);
    }
    return 0;
}
