/* Register transport of the sensor library over the Linux I2C character device. */
#ifndef TARVEL_BOARD_TRANSPORT_H_
#define TARVEL_BOARD_TRANSPORT_H_

#include <stdint.h>

/* Descriptor of the opened I2C device with the sensor's slave address selected; 0 until a front end opens it. */
extern int linux_device_handle;

/* A register read on handle, each of its two transfers reported under its own step name when it fails:
 * 0, or -1 once either failed. The bytes that arrived stay in regData. */
int8_t zelk_register_read(int handle, uint8_t regAddr, uint8_t *regData, uint32_t len, const char *address_step,
                          const char *data_step);

extern "C" {
/* Signatures of bme68x_read_fptr_t, bme68x_write_fptr_t and bme68x_delay_us_fptr_t. */
int8_t zelk_read(uint8_t regAddr, uint8_t *regData, uint32_t len, void *intf_ptr);
int8_t zelk_write(uint8_t regAddr, const uint8_t *regData, uint32_t len, void *intf_ptr);
void zelk_delay_us(uint32_t duration_us, void *intf_ptr);
}

#endif
