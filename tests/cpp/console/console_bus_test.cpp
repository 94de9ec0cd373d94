/* The console's bus steps against real descriptors (pipes, message-keeping socket pairs) and a recorded
 * slave-address request. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "console_bus.h"
#include "fake_ioctl.h"

namespace {

// Drives the console's bus calls through real descriptors and compares the return value, the
// stored value and the captured output of each. The address cases replace standard input with a
// temporary file and read back from fake_ioctl which request was made. The connection cases queue
// an answer in a socket pair or pipe beforehand, so that one thread can make a call that both
// writes and reads. Output is compared as whole strings, so one extra line fails a case. Standard
// input and fake_ioctl are shared by the process and must be set again before each address call.
const char prompt[] = "Choose I2C adress\nEnter 0 for 0x76\nEnter 1 for 0x77\n";

/* Makes standard input read exactly these bytes, with nothing left over from an earlier case. */
void feed_stdin(const std::string &bytes)
{
    // mkstemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/tarvel-console-stdin-XXXXXX";
    const int fd = mkstemp(path);
    // A fatal assertion leaves the function by a plain return, which is why this helper returns
    // void.
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    // Reopening by path starts at offset 0 and drops the buffered bytes and the end-of-file mark
    // that an earlier case left on stdin.
    ASSERT_NE(freopen(path, "r", stdin), nullptr) << strerror(errno);
    // Only the name goes away here; the open stream keeps the contents readable.
    unlink(path);
}

// Expected messages are built from the running C library's own wording instead of being spelled
// out.
std::string error_text(int errnum)
{
    return strerror(errnum);
}

// Owns both ends of a connection that keeps message boundaries: one read returns at most one
// message, so a one-byte answer to a two-byte request comes back short instead of blocking. A copy
// would close the same descriptors twice.
struct seqpacket_pair {
    int ours = -1;
    int peer = -1;
    seqpacket_pair()
    {
        int fds[2];
        // If this fails, both members stay -1, which the cases catch with their check on ours.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0) {
            ours = fds[0];
            peer = fds[1];
        }
    }
    ~seqpacket_pair()
    {
        close(ours);
        close(peer);
    }
};

class console_address_choice : public ::testing::Test {
protected:
    // Zeroing the record also clears fail_errno, so requests are accepted unless a case asks
    // otherwise.
    void SetUp() override { fake_ioctl = {}; }
};

TEST_F(console_address_choice, only_the_sign_of_the_number_counts)
{
    // Above zero gives 0x77; zero and below give 0x76. The input 0x77 gives 0x76 because a decimal
    // conversion stops at the x and yields 0.
    const struct {
        const char *input;
        unsigned expected_addr;
    } cases[] = {
        {"1\n", 0x77},
        {"0\n", 0x76},
        {"-1\n", 0x76},
        {"5\n", 0x77},
        {"+3\n", 0x77},
        {"-0\n", 0x76},
        {"  \n\t 1 trailing text\n", 0x77},
        {"1", 0x77},
        {"0x77\n", 0x76},
        {"2147483647\n", 0x77},
        {"-2147483648\n", 0x76},
        /* Beyond the int range: the sign still decides. */
        {"2147483648\n", 0x77},
        {"99999999999999999999999999\n", 0x77},
        {"-99999999999999999999999999\n", 0x76},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("input ") + c.input);
        // SetUp runs once per test, not once per row, so the call count has to be cleared here for
        // the check against 1 to hold.
        fake_ioctl = {};
        feed_stdin(c.input);
        int ldh = 7;
        // A start value that is neither choice proves that the call stored the address.
        uint8_t addr = 0x11;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = i2c_set_address(&ldh, &addr);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(result, 0);
        EXPECT_EQ(addr, c.expected_addr);
        EXPECT_EQ(fake_ioctl.calls, 1);
        EXPECT_EQ(fake_ioctl.last_fd, 7);
        EXPECT_EQ(fake_ioctl.last_addr, c.expected_addr);
        char selected[64];
        snprintf(selected, sizeof selected, "I2C address is set to %#x\n", c.expected_addr);
        EXPECT_EQ(out, std::string(prompt) + selected);
        EXPECT_EQ(err, "");
    }
}

// Conversion takes the 5 and stops at the blank, so the next reader of stdin gets the blank, the
// word and the newline.
TEST_F(console_address_choice, the_rest_of_the_line_stays_unread)
{
    feed_stdin("5 rest\n");
    int ldh = 3;
    uint8_t addr = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(i2c_set_address(&ldh, &addr), 0);
    testing::internal::GetCapturedStdout();
    char rest[16] = {};
    ASSERT_NE(fgets(rest, sizeof rest, stdin), nullptr);
    EXPECT_STREQ(rest, " rest\n");
}

// After leading white space none of these starts with an integer; in "+ 1" the blank parts the
// sign from its digit. No request may go out and addr keeps 0x11.
TEST_F(console_address_choice, input_without_a_number_selects_nothing)
{
    const char *inputs[] = {"", "\n\n  ", "abc\n", "-\n", "+ 1\n", "x1\n"};
    for (const char *input : inputs) {
        SCOPED_TRACE(std::string("input '") + input + "'");
        fake_ioctl = {};
        feed_stdin(input);
        int ldh = 3;
        uint8_t addr = 0x11;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = i2c_set_address(&ldh, &addr);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(result, -1);
        EXPECT_EQ(addr, 0x11);
        EXPECT_EQ(fake_ioctl.calls, 0);
        EXPECT_EQ(out, prompt);
        EXPECT_EQ(err, "i2c_set_adress: no address choice on standard input\n");
    }
}

// The request for 0x77 is made first and fails, so neither the confirmation line nor the new
// address may appear.
TEST_F(console_address_choice, a_refused_address_is_reported_and_not_stored)
{
    feed_stdin("1\n");
    fake_ioctl.fail_errno = EBUSY;
    int ldh = 3;
    uint8_t addr = 0x11;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = i2c_set_address(&ldh, &addr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, -1);
    EXPECT_EQ(addr, 0x11);
    EXPECT_EQ(fake_ioctl.calls, 1);
    EXPECT_EQ(fake_ioctl.last_addr, 0x77u);
    EXPECT_EQ(out, prompt);
    EXPECT_EQ(err, "i2c_set_adress: " + error_text(EBUSY) + "\n");
}

TEST(console_check_connection, sends_the_register_then_reads_the_identity)
{
    seqpacket_pair bus;
    ASSERT_GE(bus.ours, 0);
    const uint8_t answer = 0x61;
    // The answer has to be queued before the call, which reads on this same thread and would
    // otherwise wait forever.
    ASSERT_EQ(send(bus.peer, &answer, 1, 0), 1);
    int ldh = bus.ours;
    uint8_t chip_id = 0;

    testing::internal::CaptureStderr();
    EXPECT_EQ(zelk_check_connection(&ldh, 0xD0, &chip_id, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(chip_id, 0x61);
    uint8_t message[8];
    // A result of 1 with room for 8 shows that the message was the register byte alone.
    // MSG_DONTWAIT turns a missing message into a failure instead of a hang.
    ASSERT_EQ(recv(bus.peer, message, sizeof message, MSG_DONTWAIT), 1);
    EXPECT_EQ(message[0], 0xD0);
}

// The write fails but the read succeeds, so the identity arrives although the result is -1.
TEST(console_check_connection, failed_address_write_still_reads)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const uint8_t answer = 0x61;
    ASSERT_EQ(write(pipe_fds[1], &answer, 1), 1);
    /* The read end of a pipe refuses writes with EBADF. */
    int ldh = pipe_fds[0];
    uint8_t chip_id = 0;

    testing::internal::CaptureStderr();
    EXPECT_EQ(zelk_check_connection(&ldh, 0xD0, &chip_id, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zelk_check_connection: " + error_text(EBADF) + "\n");
    EXPECT_EQ(chip_id, 0x61);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// With -1 as the handle the write and the read both fail, and each prints its own line.
TEST(console_check_connection, nothing_on_the_handle_gives_two_lines)
{
    int ldh = -1;
    uint8_t chip_id = 0x5a;

    testing::internal::CaptureStderr();
    EXPECT_EQ(zelk_check_connection(&ldh, 0xD0, &chip_id, 1), -1);
    const std::string line = "zelk_check_connection: " + error_text(EBADF) + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    EXPECT_EQ(chip_id, 0x5a);
}

// Two bytes are requested and one is there: the first is stored, the second keeps its 0xee filler,
// and the result is -1.
TEST(console_check_connection, short_read_is_reported_and_keeps_what_arrived)
{
    seqpacket_pair bus;
    ASSERT_GE(bus.ours, 0);
    const uint8_t answer = 0x61;
    ASSERT_EQ(send(bus.peer, &answer, 1, 0), 1);
    int ldh = bus.ours;
    uint8_t buf[2] = {0xee, 0xee};

    // Starting from zero shows that the EIO in the message does not come from an older error.
    errno = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zelk_check_connection(&ldh, 0xD0, buf, 2), -1);
    // The read itself set no error number: the line names an I/O error, not "Success".
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zelk_check_connection: " + error_text(EIO) + "\n");
    EXPECT_EQ(buf[0], 0x61);
    EXPECT_EQ(buf[1], 0xee);
}

TEST(console_check_connection, empty_read_leaves_the_identity_unchanged)
{
    seqpacket_pair bus;
    ASSERT_GE(bus.ours, 0);
    // Ending the peer's sending side makes our read return 0, while our register write still goes
    // through.
    ASSERT_EQ(shutdown(bus.peer, SHUT_WR), 0);
    int ldh = bus.ours;
    uint8_t chip_id = 0;

    // A read of 0 bytes leaves errno alone, so a stale EBUSY would show up in the message if it
    // were used.
    errno = EBUSY;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zelk_check_connection(&ldh, 0xD0, &chip_id, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zelk_check_connection: " + error_text(EIO) + "\n");
    EXPECT_EQ(chip_id, 0);
}

TEST(console_bus_close, closes_the_descriptor_and_always_succeeds)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    int ldh = pipe_fds[0];
    EXPECT_EQ(i2c_close(&ldh), 0);
    // The caller's variable keeps its old number after the close; only the descriptor behind it is
    // gone, as the fcntl below shows.
    EXPECT_EQ(ldh, pipe_fds[0]);
    EXPECT_EQ(fcntl(pipe_fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    close(pipe_fds[1]);

    // Closing -1 cannot succeed, yet the result is still 0.
    int invalid = -1;
    EXPECT_EQ(i2c_close(&invalid), 0);
    EXPECT_EQ(invalid, -1);
}

TEST(console_bus_open, missing_device_is_reported_and_stored)
{
    if (access("/dev/i2c-1", F_OK) == 0)
        GTEST_SKIP() << "this machine has /dev/i2c-1";
    // Starting at 0 makes the stored -1 visible as the call's own doing.
    int ldh = 0;
    testing::internal::CaptureStderr();
    const int result = i2c_open(&ldh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "i2c_open: " + error_text(ENOENT) + "\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ldh, -1);
}

} // namespace
