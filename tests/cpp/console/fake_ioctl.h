/* What the ioctl stand-in saw and how it answers. */
#ifndef TARVEL_TESTS_CONSOLE_FAKE_IOCTL_H_
#define TARVEL_TESTS_CONSOLE_FAKE_IOCTL_H_

/* I2C_SLAVE of linux/i2c-dev.h. */
const unsigned long fake_i2c_slave_request = 0x0703;

struct fake_ioctl_state {
    int calls;
    int last_fd;
    unsigned long last_addr;
    int fail_errno; /* 0 accepts the address */
};

extern fake_ioctl_state fake_ioctl;

#endif
