// Opening and addressing the bus against real files: a path that is missing, and /dev/null, which opens
// but is no I2C device, so that the driver refuses the address as it refuses one it cannot select.
#include "bus_open.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

const char missing_path[] = "/nonexistent/i2c-9";
const char not_i2c_path[] = "/dev/null";

// The error with which this system refuses I2C_SLAVE on fd: the kernel's, or the emulator's where one
// runs the tests and does not pass the request on.
int slave_refusal(int fd)
{
    errno = 0;
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x77ul), -1);
    return errno;
}

std::string line(const char *step, int errnum)
{
    return std::string(step) + ": " + strerror(errnum) + "\n";
}

TEST(bus_open, each_failed_step_is_reported_under_the_callers_name_and_ends_the_opening)
{
    const int probe = open(not_i2c_path, O_RDWR);
    ASSERT_GE(probe, 0);
    const int not_i2c_refusal = slave_refusal(probe);
    close(probe);
    const int closed_refusal = slave_refusal(-1);

    const unsigned long address = 0x77;
    const struct {
        const char *what;
        const char *path;
        int handle_before;
        std::string expected_err;
        bool opened;
    } cases[] = {
        {"missing device: no address selected after it", missing_path, 5, line("open step", ENOENT), false},
        {"device that refuses the address", not_i2c_path, 5, line("select step", not_i2c_refusal), true},
        {"address on a handle that never opened", nullptr, -1, line("select step", closed_refusal), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int handle = c.handle_before;
        testing::internal::CaptureStderr();
        const int result = zelk_bus_open(&handle, c.path, "open step", &address, "select step");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_err);
        EXPECT_EQ(result, -1);
        if (c.opened) {
            EXPECT_GE(handle, 0);
            close(handle);
        } else {
            EXPECT_EQ(handle, -1);
        }
    }
}

TEST(bus_open, opens_for_reading_and_writing_without_an_address)
{
    int handle = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zelk_bus_open(&handle, not_i2c_path, "open step", nullptr, "select step"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_GE(handle, 0);
    const int flags = fcntl(handle, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(flags & (O_APPEND | O_NONBLOCK), 0);
    close(handle);
}

}  // namespace
