/*
 * Compares the trace's text lines with exact expected strings. Small helpers pass one bus message
 * or one ioctl to its formatter, check that the returned length matches the text, and hand the
 * line back for comparison. The descriptor test writes a record as text and parses it back, then
 * feeds the parser malformed variants. No device is opened: requests, results and error numbers
 * are plain arguments.
 */
#include "kernel/trace.h"
#include "kernel/trace_descriptor.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string.h>
#include <sys/ioctl.h>

#include <string>

namespace {

// The number of bytes asked for is separate from the bytes given, because a read may deliver fewer
// than it asked for or none. The error number counts only for failed calls, hence its default of
// 0.
std::string message(bool is_read, uint16_t address, size_t asked, std::initializer_list<uint8_t> bytes, long result,
                    int error = 0)
{
    char line[sim_trace_line_max];
    size_t length = sim_trace_format_message(line, sizeof line, is_read, address, asked, bytes.begin(), bytes.size(),
                                             result, error);
    // The returned length leaves out the terminating null.
    EXPECT_EQ(length, std::string(line).size());
    return line;
}

// A read states the requested count before its data, and a write goes straight to its data. Asking
// for 3 and getting 2 therefore gives "3 80 00 -> 2", and a failed read shows the count alone.
TEST(sim_trace_format, messages)
{
    EXPECT_EQ(message(false, 0x77, 1, {0xd0}, 1), "write 0x77 d0 -> 1");
    EXPECT_EQ(message(true, 0x77, 1, {0x61}, 1), "read 0x77 1 61 -> 1");
    EXPECT_EQ(message(false, 0x77, 2, {0x74, 0x45}, -1, EREMOTEIO), "write 0x77 74 45 -> -1 EREMOTEIO");
    EXPECT_EQ(message(true, 0x77, 17, {}, -1, EIO), "read 0x77 17 -> -1 EIO");
    EXPECT_EQ(message(true, 0x77, 3, {0x80, 0x00}, 2), "read 0x77 3 80 00 -> 2");
    EXPECT_EQ(message(false, 0x05, 0, {}, 0), "write 0x05 -> 0");
    EXPECT_EQ(message(true, 0x00, 0, {}, 0), "read 0x00 0 -> 0");
}

// Hides the C library function of the same name inside this namespace, so calls here only format
// text and never reach a driver.
std::string ioctl(unsigned int request, unsigned long arg, long result, int error = 0)
{
    char line[128];
    size_t length = sim_trace_format_ioctl(line, sizeof line, request, arg, result, error);
    EXPECT_EQ(length, std::string(line).size());
    return line;
}

// An ioctl carries its argument as an unsigned long, which on Linux is as wide as a pointer.
template <typename T>
unsigned long pointer(T *p)
{
    return reinterpret_cast<unsigned long>(p);
}

// Addresses print in hexadecimal with at least two digits, while flags, timeouts and retries print
// in decimal. A request without a known name falls back to hexadecimal for both number and
// argument.
TEST(sim_trace_format, ioctls)
{
    EXPECT_EQ(ioctl(I2C_SLAVE, 0x77, 0), "ioctl I2C_SLAVE 0x77 -> 0");
    EXPECT_EQ(ioctl(I2C_SLAVE, 0x80, -1, EINVAL), "ioctl I2C_SLAVE 0x80 -> -1 EINVAL");
    EXPECT_EQ(ioctl(I2C_SLAVE_FORCE, 0x3ff, 0), "ioctl I2C_SLAVE_FORCE 0x3ff -> 0");
    EXPECT_EQ(ioctl(I2C_TENBIT, 1, 0), "ioctl I2C_TENBIT 1 -> 0");
    EXPECT_EQ(ioctl(I2C_PEC, 0, 0), "ioctl I2C_PEC 0 -> 0");
    EXPECT_EQ(ioctl(I2C_TIMEOUT, 10, 0), "ioctl I2C_TIMEOUT 10 -> 0");
    EXPECT_EQ(ioctl(I2C_RETRIES, 3, -1, EIO), "ioctl I2C_RETRIES 3 -> -1 EIO");
    EXPECT_EQ(ioctl(FIOCLEX, 0, 0), "ioctl FIOCLEX 0x0 -> 0");
    EXPECT_EQ(ioctl(0x0799, 5, -1, ENOTTY), "ioctl 0x799 0x5 -> -1 ENOTTY");
}

// Here the formatter follows the argument, so it must point to a live object of the request's
// type. A null argument prints as a dash.
TEST(sim_trace_format, ioctls_show_what_their_argument_points_to)
{
    unsigned long mask = 0x0eff0009;
    EXPECT_EQ(ioctl(I2C_FUNCS, pointer(&mask), 0), "ioctl I2C_FUNCS 0x0eff0009 -> 0");
    EXPECT_EQ(ioctl(I2C_FUNCS, 0, -1, EFAULT), "ioctl I2C_FUNCS - -> -1 EFAULT");

    // The messages can stay zeroed, since the line shows only how many there are.
    struct i2c_msg messages[2] = {};
    struct i2c_rdwr_ioctl_data rdwr = {messages, 2};
    EXPECT_EQ(ioctl(I2C_RDWR, pointer(&rdwr), 2), "ioctl I2C_RDWR 2 -> 2");
    EXPECT_EQ(ioctl(I2C_RDWR, 0, -1, EFAULT), "ioctl I2C_RDWR - -> -1 EFAULT");

    struct i2c_smbus_ioctl_data smbus = {I2C_SMBUS_READ, 0xd0, I2C_SMBUS_BYTE_DATA, nullptr};
    EXPECT_EQ(ioctl(I2C_SMBUS, pointer(&smbus), 0), "ioctl I2C_SMBUS read byte_data 0xd0 -> 0");
    smbus = {I2C_SMBUS_WRITE, 0x00, I2C_SMBUS_I2C_BLOCK_BROKEN, nullptr};
    EXPECT_EQ(ioctl(I2C_SMBUS, pointer(&smbus), 0), "ioctl I2C_SMBUS write i2c_block_broken 0x00 -> 0");
    // Neither the direction 2 nor the size 9 has a name, so they print as a question mark and as
    // the bare number.
    smbus = {2, 0x72, 9, nullptr};
    EXPECT_EQ(ioctl(I2C_SMBUS, pointer(&smbus), -1, EINVAL), "ioctl I2C_SMBUS ? 9 0x72 -> -1 EINVAL");
    EXPECT_EQ(ioctl(I2C_SMBUS, 0, -1, EFAULT), "ioctl I2C_SMBUS - -> -1 EFAULT");
}

TEST(sim_trace_format, the_longest_message_fits_and_a_small_buffer_is_cut_not_overrun)
{
    static uint8_t bytes[8192];
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // The pattern repeats every 256 bytes, and 8192 is 32 times 256, so the data ends in fe ff
        // as the tail expects.
        bytes[i] = static_cast<uint8_t>(i);
    }
    static char line[sim_trace_line_max];
    size_t length = sim_trace_format_message(line, sizeof line, true, 0x77, 8192, bytes, 8192, -1, EREMOTEIO);
    std::string text(line, length);
    EXPECT_EQ(text.rfind("read 0x77 8192 00 01 02 ", 0), 0u);
    const std::string tail = " fe ff -> -1 EREMOTEIO";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // 14 for "read 0x77 8192", three for each byte with its leading space, and 16 for " -> -1
    // EREMOTEIO": 24606 in all.
    EXPECT_EQ(text.size(), 14 + 8192 * 3 + 16u);

    char small[16];
    memset(small, 'x', sizeof small);
    // Claims only 12 of the 16 bytes, leaving four x's behind as a guard. Eleven characters and
    // the null fit, and the returned length counts what was written, not what the full line would
    // need.
    length = sim_trace_format_message(small, 12, true, 0x77, 8192, bytes, 8192, 8192, 0);
    EXPECT_EQ(length, 11u);
    EXPECT_STREQ(small, "read 0x77 8");
    EXPECT_EQ(small[12], 'x');
}

/* The descriptor's variable comes from the environment, where anything may stand. */
TEST(sim_trace_descriptor, the_variable_round_trips_and_nothing_else_is_taken_for_it)
{
    // The largest 64-bit inode shows that no digit is lost through a signed or narrower type on
    // the way out and back.
    const sim_trace_descriptor given = {1000, 2049, 18446744073709551615u, true};
    char text[96];
    sim_trace_descriptor_format(&given, text, sizeof text);
    EXPECT_STREQ(text, "1000 2049 18446744073709551615 1");
    sim_trace_descriptor read = {};
    ASSERT_TRUE(sim_trace_descriptor_parse(text, &read));
    EXPECT_EQ(read.fd, 1000);
    EXPECT_EQ(read.device, 2049u);
    EXPECT_EQ(read.inode, given.inode);
    EXPECT_TRUE(read.reopen);
    // Parses into the struct whose flag is still true from before, so a false result proves that
    // the 0 was stored.
    ASSERT_TRUE(sim_trace_descriptor_parse("12 0 7 0", &read));
    EXPECT_FALSE(read.reopen);

    // Covers missing fields, a negative descriptor, a flag other than 0 or 1, anything after the
    // fourth field, and text in place of a number.
    for (const char *bad : {"", "1000", "1000 2049 77", "-1 2049 77 1", "1000 2049 77 2", "1000 2049 77 1 5",
                            "1000 2049 77 1x", "x 2049 77 1"}) {
        EXPECT_FALSE(sim_trace_descriptor_parse(bad, &read)) << bad;
    }
    EXPECT_FALSE(sim_trace_descriptor_parse(nullptr, &read));
}

}  // namespace
