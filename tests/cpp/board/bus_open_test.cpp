// Opening and addressing the bus against real files: a path that is missing, /dev/null, which opens but
// is no I2C device, so that the driver refuses the address as it refuses one it cannot select, and a
// regular file as the node whose descriptor the program closes and reuses.
#include "bus_open.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

const char missing_path[] = "/nonexistent/i2c-9";
const char not_i2c_path[] = "/dev/null";
constexpr unsigned long address = 0x77;

// The error with which this system refuses I2C_SLAVE on fd: the kernel's, or the emulator's where one
// runs the tests and does not pass the request on.
int slave_refusal(int fd)
{
    errno = 0;
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, address), -1);
    return errno;
}

std::string line(const char *step, int errnum)
{
    return std::string(step) + ": " + strerror(errnum);
}

std::string text_of(const zelk_failure &failure)
{
    char text[2 * PATH_MAX];
    zelk_failure_text(&failure, text, sizeof text);
    return text;
}

bool close_on_exec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    EXPECT_GE(flags, 0);
    return (flags & FD_CLOEXEC) != 0;
}

bool same_file(int fd, const char *path)
{
    struct stat a;
    struct stat b;
    return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TEST(bus_open, each_failed_step_comes_back_under_the_callers_name_and_ends_the_opening)
{
    const int probe = open(not_i2c_path, O_RDWR);
    ASSERT_GE(probe, 0);
    const int not_i2c_refusal = slave_refusal(probe);
    close(probe);
    const int closed_refusal = slave_refusal(-1);

    testing::internal::CaptureStderr();
    int handle = 5;
    EXPECT_EQ(text_of(zelk_node_open(&handle, missing_path, "open step")), line("open step", ENOENT));
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(text_of(zelk_node_select(-1, address, "select step")), line("select step", closed_refusal));

    const struct {
        const char *what;
        const char *path;
        std::string expected_text;
        bool opened;
    } cases[] = {
        {"missing device: no address selected after it", missing_path, line("open step", ENOENT), false},
        {"device that refuses the address", not_i2c_path, line("select step", not_i2c_refusal), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zelk_bus bus = zelk_bus_initial();
        EXPECT_EQ(text_of(zelk_bus_open(&bus, c.path, "open step", address, "select step")), c.expected_text);
        EXPECT_FALSE(bus.address_known);
        if (c.opened) {
            EXPECT_GE(bus.fd, 0);
            EXPECT_TRUE(same_file(bus.fd, c.path));
        } else {
            EXPECT_EQ(bus.fd, -1);
        }
        zelk_bus_close(&bus);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(bus_open, opens_for_reading_and_writing_closed_on_exec)
{
    int handle = -1;
    ASSERT_TRUE(zelk_node_open(&handle, not_i2c_path, "open step").ok());
    ASSERT_GE(handle, 0);
    const int flags = fcntl(handle, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(flags & (O_APPEND | O_NONBLOCK), 0);
    EXPECT_TRUE(close_on_exec(handle));
    close(handle);

    zelk_bus bus = zelk_bus_initial();
    zelk_bus_open(&bus, not_i2c_path, "open step", address, "select step");
    ASSERT_GE(bus.fd, 0);
    EXPECT_TRUE(close_on_exec(bus.fd));
    zelk_bus_close(&bus);
}

// The bus on a regular file as its node, opened and noted as zelk_bus_open does it (a regular file takes
// no address); the program's own file beside it.
class bus_check_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (char *path : {node_path, own_path}) {
            const int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        ASSERT_TRUE(zelk_node_open(&bus.fd, node_path, "open").ok());
        zelk_bus_note_node(&bus, node_path);
    }
    void TearDown() override
    {
        zelk_bus_close(&bus);
        unlink(node_path);
        unlink(own_path);
    }
    // The program closes the bus's descriptor and opens a file of its own, which gets the same number.
    int reuse_the_bus_number()
    {
        const int number = bus.fd;
        close(number);
        const int own = open(own_path, O_RDWR);
        EXPECT_EQ(own, number);
        EXPECT_EQ(write(own, "own", 3), 3);
        return own;
    }
    // The program's file is open, still its own, holds only what the program wrote, at its offset.
    void expect_left_alone(int own)
    {
        EXPECT_TRUE(same_file(own, own_path));
        EXPECT_EQ(lseek(own, 0, SEEK_CUR), 3);
        struct stat st;
        ASSERT_EQ(stat(own_path, &st), 0);
        EXPECT_EQ(st.st_size, 3);
    }
    off_t node_size()
    {
        struct stat st;
        EXPECT_EQ(stat(node_path, &st), 0);
        return st.st_size;
    }

    char node_path[32] = "/tmp/bus_node_XXXXXX";
    char own_path[32] = "/tmp/bus_own_XXXXXX";
    zelk_bus bus = zelk_bus_initial();
};

TEST_F(bus_check_test, a_reused_number_is_left_to_the_program_and_the_node_opened_afresh)
{
    const int own = reuse_the_bus_number();

    testing::internal::CaptureStderr();
    EXPECT_TRUE(zelk_bus_check(&bus, "check step").ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    expect_left_alone(own);
    EXPECT_NE(bus.fd, own);
    EXPECT_TRUE(same_file(bus.fd, node_path));
    EXPECT_TRUE(close_on_exec(bus.fd));
    // The sensor's messages go to the node, not to the program's file.
    const uint8_t value = 0xb6;
    EXPECT_EQ(zelk_bus_write(0xe0, &value, 1, &bus), 0);
    EXPECT_EQ(node_size(), 2);
    expect_left_alone(own);

    zelk_bus_close(&bus);
    expect_left_alone(own);
    close(own);
}

// The program's file of its own may be the node itself, opened for another chip on the same bus: the
// same device and inode do not make that descriptor the bus's. Only the open file description tells them
// apart.
TEST_F(bus_check_test, a_reused_number_on_the_same_node_is_left_to_the_program)
{
    const int number = bus.fd;
    close(number);
    const int own = open(node_path, O_RDWR);
    ASSERT_EQ(own, number);

    EXPECT_TRUE(zelk_bus_check(&bus, "check step").ok());
    EXPECT_NE(bus.fd, own);
    zelk_bus_close(&bus);
    EXPECT_EQ(fcntl(own, F_GETFD), 0);
    close(own);
}

TEST_F(bus_check_test, the_address_is_selected_again_on_the_fresh_descriptor)
{
    zelk_bus_note_address(&bus, address);
    const int own = reuse_the_bus_number();
    const int refusal = slave_refusal(own);

    // A regular file refuses the address as a device refuses one it cannot select: the check tried it.
    EXPECT_EQ(text_of(zelk_bus_check(&bus, "check step")), line("check step", refusal));
    EXPECT_NE(bus.fd, own);
    EXPECT_TRUE(same_file(bus.fd, node_path));
    expect_left_alone(own);
    close(own);
}

TEST_F(bus_check_test, an_unchanged_descriptor_is_kept)
{
    const int fd = bus.fd;
    const int next_free = dup(0);
    close(next_free);

    EXPECT_TRUE(zelk_bus_check(&bus, "check step").ok());

    EXPECT_EQ(bus.fd, fd);
    // No descriptor was opened behind it.
    const int still_free = dup(0);
    EXPECT_EQ(still_free, next_free);
    close(still_free);
}

TEST_F(bus_check_test, a_node_that_is_gone_fails_under_the_checks_step)
{
    const int own = reuse_the_bus_number();
    unlink(node_path);

    EXPECT_EQ(text_of(zelk_bus_check(&bus, "check step")), line("check step", ENOENT));
    expect_left_alone(own);
    zelk_bus_close(&bus);
    expect_left_alone(own);
    close(own);
}

TEST_F(bus_check_test, close_leaves_a_reused_number_alone)
{
    const int own = reuse_the_bus_number();

    zelk_bus_close(&bus);

    EXPECT_EQ(bus.fd, -1);
    expect_left_alone(own);
    close(own);
}

TEST_F(bus_check_test, open_again_leaves_a_reused_number_alone)
{
    const int own = reuse_the_bus_number();

    zelk_bus_open(&bus, node_path, "open step", address, "select step");

    EXPECT_NE(bus.fd, own);
    EXPECT_TRUE(same_file(bus.fd, node_path));
    expect_left_alone(own);
    close(own);
}

TEST_F(bus_check_test, close_closes_the_nodes_own_descriptor)
{
    const int fd = bus.fd;

    zelk_bus_close(&bus);

    EXPECT_EQ(bus.fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
