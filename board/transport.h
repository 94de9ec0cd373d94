/* Register transport of the sensor library over the Linux I2C character device. */
#ifndef TARVEL_BOARD_TRANSPORT_H_
#define TARVEL_BOARD_TRANSPORT_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "bus_lock.h"
#include "own_descriptor.h"

/* The transfers of one bus sequence that failed, in order, each under its step's name with its errno; the
 * step's own failure follows them. The sensor library stops at the first failed transfer, and a register
 * read fails in two at most, so a few suffice. */
struct zelk_transfer_notes {
    static constexpr int capacity = 4;
    struct {
        const char *step;
        int error;
    } note[capacity];
    uint8_t count;
};

/* One sensor's bus: the descriptor of its node with its address selected, what that node is (so that a
 * descriptor the program has closed and reused is never written to), and the sensor's turns. */
struct zelk_bus {
    int fd;
    zelk_own_descriptor node; /* what fd was opened as */
    unsigned long address;
    bool address_known;
    zelk_bus_lock lock;
    zelk_transfer_notes notes;
    /* Sees every register read that delivered its bytes; null for none. */
    void (*read_tap)(void *context, uint8_t reg, const uint8_t *bytes, uint32_t len);
    void *tap_context;
};

/* A bus with no descriptor: fd 0, as the handle of a process starts, and no lock descriptor. */
constexpr zelk_bus zelk_bus_initial()
{
    zelk_bus bus{};
    bus.lock.fd = -1;
    return bus;
}

/* The bus of the process's one sensor, which the module's five functions and the console use. */
extern zelk_bus linux_device_bus;
/* Its descriptor with the sensor's slave address selected; 0 until a front end opens it. */
extern int &linux_device_handle;

/* A register read on fd: the address write, then the data read, each failure noted under its own step.
 * 0, or -1 once either failed; the bytes that arrived stay in regData. */
int8_t zelk_register_read(int fd, uint8_t regAddr, uint8_t *regData, uint32_t len, const char *address_step,
                          const char *data_step, zelk_transfer_notes *notes);

/* The line of one note, as perror prints it, without its line end. */
void zelk_note_text(const zelk_transfer_notes *notes, int i, char *text, size_t size);

/* What a front end prints for a failed step: the failed transfers' lines, then the step's, as perror
 * would have printed each. Null notes print none, and a null failure only the notes. */
void zelk_report(FILE *stream, const zelk_transfer_notes *notes, const zelk_failure *failure);

extern "C" {
/* Signatures of bme68x_read_fptr_t, bme68x_write_fptr_t and bme68x_delay_us_fptr_t, on linux_device_bus;
 * intf_ptr is not read. */
int8_t zelk_read(uint8_t regAddr, uint8_t *regData, uint32_t len, void *intf_ptr);
int8_t zelk_write(uint8_t regAddr, const uint8_t *regData, uint32_t len, void *intf_ptr);
void zelk_delay_us(uint32_t duration_us, void *intf_ptr);
/* The same on the zelk_bus that intf_ptr points to, for a sensor of a record of its own. */
int8_t zelk_bus_read(uint8_t regAddr, uint8_t *regData, uint32_t len, void *intf_ptr);
int8_t zelk_bus_write(uint8_t regAddr, const uint8_t *regData, uint32_t len, void *intf_ptr);
}

#endif
