/* The console program's bus set-up over the Linux I2C character device. */
#include "console_bus.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "bus_open.h"
#include "transport.h"

namespace {

const char i2c_device_path[] = "/dev/i2c-1";

/* BME68x slave addresses: SDO tied low or high. */
const uint8_t i2c_addr_low = 0x76;
const uint8_t i2c_addr_high = 0x77;

const uint8_t chip_id_reg = 0xD0;
const uint8_t bme68x_chip_id = 0x61;

/* Reads one decimal integer from standard input as scanf("%d") would, but saturates at the int range
 * instead of overflowing: only the sign of the choice counts, so every answer keeps its meaning.
 * Returns false, consuming only blanks, when the input holds no integer. */
bool read_choice(int *choice)
{
    int c;
    do {
        c = getchar();
    } while (c != EOF && isspace(c));

    bool negative = false;
    if (c == '+' || c == '-') {
        negative = (c == '-');
        c = getchar();
    }
    if (c == EOF || !isdigit(c)) {
        if (c != EOF)
            ungetc(c, stdin);
        return false;
    }

    long long value = 0;
    for (; c != EOF && isdigit(c); c = getchar()) {
        if (value <= INT_MAX)
            value = value * 10 + (c - '0');
    }
    if (c != EOF)
        ungetc(c, stdin);

    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    if (value < INT_MIN)
        value = INT_MIN;
    *choice = static_cast<int>(value);
    return true;
}

} // namespace

void console_warn(void *, const char *line)
{
    fprintf(stderr, "%s\n", line);
}

int i2c_open(int *ldh)
{
    /* A failed open leaves -1 in *ldh: the set-up goes on to the prompt all the same. */
    const zelk_failure failure = zelk_node_open(ldh, i2c_device_path, "i2c_open");
    if (!failure.ok())
        zelk_report(stderr, nullptr, &failure);
    else if (ldh == &linux_device_handle)
        zelk_bus_note_node(&linux_device_bus, i2c_device_path);
    return *ldh;
}

int i2c_set_address(int *ldh, uint8_t *addr)
{
    puts("Choose I2C adress\nEnter 0 for 0x76\nEnter 1 for 0x77");

    int option;
    if (!read_choice(&option)) {
        fputs("i2c_set_adress: no address choice on standard input\n", stderr);
        return -1;
    }
    const uint8_t chosen = option > 0 ? i2c_addr_high : i2c_addr_low;

    const zelk_failure failure = zelk_node_select(*ldh, chosen, "i2c_set_adress");
    if (!failure.ok()) {
        zelk_report(stderr, nullptr, &failure);
        return -1;
    }
    if (ldh == &linux_device_handle)
        zelk_bus_note_address(&linux_device_bus, chosen);
    *addr = chosen;
    printf("I2C address is set to %#0x\n", static_cast<unsigned>(*addr));
    return 0;
}

int i2c_close(int *ldh)
{
    close(*ldh);
    return 0;
}

int zelk_check_connection(int *ldh, uint8_t regAddr, uint8_t *regData, uint16_t len)
{
    /* Another program's messages between the address write and the read would answer for another register. */
    const zelk_wait_hooks hooks = {nullptr, console_warn, nullptr};
    const zelk_failure failure = zelk_bus_lock_take(&linux_device_bus.lock, "zelk_check_connection", &hooks);
    if (!failure.ok()) {
        zelk_report(stderr, nullptr, &failure);
        exit(-1);
    }
    zelk_transfer_notes notes = {};
    int rslt =
        zelk_register_read(*ldh, regAddr, regData, len, "zelk_check_connection", "zelk_check_connection", &notes);
    zelk_bus_unlock(&linux_device_bus.lock);
    zelk_report(stderr, &notes, nullptr);
    return rslt;
}

int8_t zelk_i2c_init(int *ldh, uint8_t *i2c_addr, uint8_t *chip_id)
{
    printf("linux_device_handle = %d\n", i2c_open(ldh));

    const bool selected = i2c_set_address(ldh, i2c_addr) == 0;
    const bool identity_read = selected && zelk_check_connection(ldh, chip_id_reg, chip_id, 1) == 0;

    if (!selected || *chip_id != bme68x_chip_id) {
        /* A chip that answers with another identity is most often a BME280 (0x60) sold as a BME680. */
        if (identity_read)
            fprintf(stderr, "zelk_check_connection: not a BME68x (chip identity 0x%02x; a BME68x reads 0x%02x)\n",
                    static_cast<unsigned>(*chip_id), static_cast<unsigned>(bme68x_chip_id));
        puts("BME68X is not connected\n");
        exit(-1);
    }
    printf("EXPECTED CHIP ID = %#0x\nACTUAL CHIP ID = %#0x\nBME68X is connected\n\n",
           static_cast<unsigned>(bme68x_chip_id), static_cast<unsigned>(*chip_id));
    return 0;
}
