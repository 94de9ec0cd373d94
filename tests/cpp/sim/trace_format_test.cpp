/*
 * Checks the text made of one bus message or one ioctl: what was asked, an arrow, the result and,
 * after a failure, the error's name. The message cases go through a helper with a full-size
 * buffer; the last test calls the formatter directly to try the longest message and a buffer too
 * short for it.
 */
#include "trace.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

std::string message(bool is_read, uint16_t address, size_t asked, std::initializer_list<uint8_t> bytes, long result,
                    int error = 0) {
    char line[sim_trace_line_max];
    size_t length = sim_trace_format_message(line, sizeof line, is_read, address, asked, bytes.begin(), bytes.size(),
                                             result, error);
    // The returned length leaves out the terminator.
    EXPECT_EQ(length, std::string(line).size());
    return line;
}

TEST(sim_trace_format, messages) {
    EXPECT_EQ(message(false, 0x77, 1, {0xd0}, 1), "write 0x77 d0 -> 1");
    EXPECT_EQ(message(true, 0x77, 1, {0x61}, 1), "read 0x77 1 61 -> 1");
    EXPECT_EQ(message(false, 0x77, 2, {0x74, 0x45}, -1, EREMOTEIO), "write 0x77 74 45 -> -1 EREMOTEIO");
    EXPECT_EQ(message(true, 0x77, 17, {}, -1, EIO), "read 0x77 17 -> -1 EIO");
    // Three bytes were asked for and two came; a read shows both counts, a write only its bytes
    // and result.
    EXPECT_EQ(message(true, 0x77, 3, {0x80, 0x00}, 2), "read 0x77 3 80 00 -> 2");
    EXPECT_EQ(message(false, 0x05, 0, {}, 0), "write 0x05 -> 0");
    EXPECT_EQ(message(true, 0x00, 0, {}, 0), "read 0x00 0 -> 0");
}

TEST(sim_trace_format, ioctls) {
    char line[128];
    sim_trace_format_ioctl(line, sizeof line, "I2C_SLAVE 0x77", 0, 0);
    EXPECT_STREQ(line, "ioctl I2C_SLAVE 0x77 -> 0");
    sim_trace_format_ioctl(line, sizeof line, "I2C_SLAVE 0x80", -1, EINVAL);
    EXPECT_STREQ(line, "ioctl I2C_SLAVE 0x80 -> -1 EINVAL");
    sim_trace_format_ioctl(line, sizeof line, "I2C_RDWR 2", 2, 0);
    EXPECT_STREQ(line, "ioctl I2C_RDWR 2 -> 2");
}

TEST(sim_trace_format, the_longest_message_fits_and_a_small_buffer_is_cut_not_overrun) {
    static uint8_t bytes[8192];
    for (size_t i = 0; i < sizeof bytes; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    static char line[sim_trace_line_max];
    size_t length = sim_trace_format_message(line, sizeof line, true, 0x77, 8192, bytes, 8192, -1, EREMOTEIO);
    std::string text(line, length);
    EXPECT_EQ(text.rfind("read 0x77 8192 00 01 02 ", 0), 0u);
    const std::string tail = " fe ff -> -1 EREMOTEIO";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // 14 characters for "read 0x77 8192", three for each byte with its space, 16 for " -> -1
    // EREMOTEIO".
    EXPECT_EQ(text.size(), 14 + 8192 * 3 + 16u);

    char small[16];
    memset(small, 'x', sizeof small);
    // The size passed is 12 of the 16 bytes: 11 characters and the terminator fit, and small[12]
    // must keep its fill.
    length = sim_trace_format_message(small, 12, true, 0x77, 8192, bytes, 8192, 8192, 0);
    EXPECT_EQ(length, 11u);
    EXPECT_STREQ(small, "read 0x77 8");
    EXPECT_EQ(small[12], 'x');
}

}  // namespace
