/* The console program's bus set-up: open the device, choose the address, check the chip. */
#ifndef TARVEL_CONSOLE_CONSOLE_BUS_H_
#define TARVEL_CONSOLE_CONSOLE_BUS_H_

#include <stdint.h>

/* Prints a warning of the sensor's lock on standard error, as zelk_wait_hooks' warn. */
void console_warn(void *context, const char *line);

int i2c_open(int *ldh);
int i2c_set_address(int *ldh, uint8_t *addr);
int i2c_close(int *ldh);
/* 0 when the register was read, -1 after a failed transfer (already reported). */
int zelk_check_connection(int *ldh, uint8_t regAddr, uint8_t *regData, uint16_t len);
int8_t zelk_i2c_init(int *ldh, uint8_t *i2c_addr, uint8_t *chip_id);

#endif
