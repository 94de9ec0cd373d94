// The register transport against real descriptors: a SOCK_SEQPACKET pair keeps each write as one message,
// as i2c-dev keeps each write as one I2C message.
#include "transport.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Collects what the transport writes to standard error (perror is unbuffered). The descriptor is
// write-only, as a pipe's is, which is where glibc's perror changes errno.
class stderr_capture {
public:
    // Flushing first sends text already buffered to the old destination. The duplicate in saved_
    // is the only way back to it once dup2 has replaced the descriptor.
    stderr_capture()
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = mkstemp(path_);
        close(fd);
        // mkstemp opens the file for reading and writing, so it is closed and opened again to get
        // a write-only descriptor.
        fd = open(path_, O_WRONLY);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~stderr_capture()
    {
        restore();
        unlink(path_);
    }
    // Ends the capture before reading, so anything printed after this call goes to the real
    // standard error. It therefore has to follow the transfer being checked.
    std::string text()
    {
        restore();
        std::string out;
        FILE *file = fopen(path_, "r");
        for (int c; (c = fgetc(file)) != EOF;) {
            out.push_back(static_cast<char>(c));
        }
        fclose(file);
        return out;
    }

private:
    // Runs from both text() and the destructor. Setting saved_ to -1 makes the second run do
    // nothing, where it would otherwise use a descriptor number that is already closed.
    void restore()
    {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    int saved_;
    // mkstemp replaces the XXXXXX in place, so this has to be a writable array, and it then holds
    // the name to read and unlink.
    char path_[32] = "/tmp/transport_stderr_XXXXXX";
};

// The module's side of the bus in linux_device_handle, the chip's side in peer.
class transport_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writing to a socket whose sending side is shut would otherwise kill the test program
        // with SIGPIPE; ignored, it becomes an EPIPE error that the transport can report.
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        linux_device_handle = fds[0];
        peer = fds[1];
    }
    void TearDown() override
    {
        // Tests that close a descriptor themselves set it to -1, so closing it again here merely
        // fails and cannot hit a number that has been reused.
        close(linux_device_handle);
        close(peer);
        linux_device_handle = 0;
    }
    void chip_answers(const std::vector<uint8_t> &bytes)
    {
        // The bytes wait in the socket as one message. Test and transport share a thread, so the
        // answer has to be queued before zelk_read or the read would block.
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Every message the transport sent, one entry per write call.
    std::vector<std::vector<uint8_t>> messages_sent()
    {
        std::vector<std::vector<uint8_t>> messages;
        // Without this, recv would wait forever once the queue is empty; now it returns -1 and
        // ends the loop. Reading also drains the queue, so a later call returns only newer
        // messages.
        fcntl(peer, F_SETFL, O_NONBLOCK);
        uint8_t buf[64];
        for (ssize_t n; (n = recv(peer, buf, sizeof buf, 0)) >= 0;) {
            messages.emplace_back(buf, buf + n);
        }
        return messages;
    }
    int peer = -1;
};

using messages = std::vector<std::vector<uint8_t>>;

TEST_F(transport_test, read_sends_the_address_alone_then_reads_the_data)
{
    chip_answers({0x61});
    uint8_t chip_id = 0;
    stderr_capture err;
    EXPECT_EQ(zelk_read(0xd0, &chip_id, 1, nullptr), 0);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(chip_id, 0x61);
    EXPECT_EQ(messages_sent(), (messages{{0xd0}}));
}

TEST_F(transport_test, read_of_the_largest_block_fills_every_byte)
{
    std::vector<uint8_t> calibration(23);
    for (size_t i = 0; i < calibration.size(); ++i) {
        // The bytes run from 0xa0 to 0xb6, all different, so a shifted or missing byte would show.
        calibration[i] = static_cast<uint8_t>(0xa0 + i);
    }
    chip_answers(calibration);
    std::vector<uint8_t> got(23, 0);
    int cookie = 0;
    EXPECT_EQ(zelk_read(0x8a, got.data(), 23, &cookie), 0);
    EXPECT_EQ(got, calibration);
    EXPECT_EQ(messages_sent(), (messages{{0x8a}}));
}

TEST_F(transport_test, failed_address_write_still_reads_and_fails)
{
    chip_answers({0x12, 0x34});
    // Shuts only the sending direction: the address write fails with EPIPE while the queued answer
    // can still be read.
    shutdown(linux_device_handle, SHUT_WR);
    uint8_t got[2] = {0, 0};
    stderr_capture err;
    EXPECT_EQ(zelk_read(0x71, got, 2, nullptr), -1);
    EXPECT_EQ(err.text(), "zelk_read register: Broken pipe\n");
    EXPECT_EQ(got[0], 0x12);
    EXPECT_EQ(got[1], 0x34);
}

TEST_F(transport_test, failed_address_write_and_failed_read_print_both_lines)
{
    close(linux_device_handle);
    // With an invalid handle both steps fail, and the sevens in got show that the caller's buffer
    // is left untouched.
    linux_device_handle = -1;
    uint8_t got[3] = {7, 7, 7};
    stderr_capture err;
    EXPECT_EQ(zelk_read(0x1d, got, 3, nullptr), -1);
    EXPECT_EQ(err.text(), "zelk_read register: Bad file descriptor\nzelk_read data: Bad file descriptor\n");
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], 7);
    EXPECT_EQ(got[2], 7);
}

TEST_F(transport_test, short_read_keeps_what_arrived_and_fails)
{
    chip_answers({0x80, 0x00});
    uint8_t got[17];
    for (auto &b : got) {
        b = 0xee;
    }
    // Plants an unrelated error number, so the EIO expected below must have been set by zelk_read.
    // Only 2 of the 17 bytes arrive, hence got[2] keeps its 0xee.
    errno = EREMOTEIO;
    stderr_capture err;
    EXPECT_EQ(zelk_read(0x1d, got, 17, nullptr), -1);
    // The read itself set no error number; the line and the procedure's report after it name an I/O
    // error, not whatever error came before.
    EXPECT_EQ(err.text(), "zelk_read data: Input/output error\n");
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(got[0], 0x80);
    EXPECT_EQ(got[1], 0x00);
    EXPECT_EQ(got[2], 0xee);
    EXPECT_EQ(messages_sent(), (messages{{0x1d}}));
}

// The arguments of one zelk_write and the single message expected from it, which is reg followed
// by data: 0x74 with {0x45} gives {0x74, 0x45}. In the longer cases data holds the first value and
// then address and value pairs, so ten registers take 19 data bytes and a message of 20.
struct write_case {
    const char *name;
    uint8_t reg;
    std::vector<uint8_t> data;
    std::vector<uint8_t> message;
};

class transport_write_test : public transport_test, public ::testing::WithParamInterface<write_case> {};

TEST_P(transport_write_test, sends_address_and_data_as_one_message)
{
    const write_case &c = GetParam();
    int cookie = 0;
    // The interface pointer must make no difference, so each case runs with a null and a non-null
    // one. messages_sent() empties the queue between the passes.
    for (void *intf_ptr : {static_cast<void *>(nullptr), static_cast<void *>(&cookie)}) {
        stderr_capture err;
        EXPECT_EQ(zelk_write(c.reg, c.data.data(), static_cast<uint32_t>(c.data.size()), intf_ptr), 0);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(messages_sent(), (messages{c.message}));
    }
}

// The name field becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(lengths, transport_write_test,
                         ::testing::Values(write_case{"single_register", 0x74, {0x45}, {0x74, 0x45}},
                                           write_case{"five_registers",
                                                      0x71,
                                                      {0x80, 0x72, 0x05, 0x73, 0x00, 0x74, 0x44, 0x75, 0x00},
                                                      {0x71, 0x80, 0x72, 0x05, 0x73, 0x00, 0x74, 0x44, 0x75, 0x00}},
                                           write_case{"ten_registers",
                                                      0x50,
                                                      {1, 0x51, 2, 0x52, 3, 0x53, 4, 0x54, 5, 0x55, 6, 0x56, 7, 0x57, 8,
                                                       0x58, 9, 0x59, 10},
                                                      {0x50, 1, 0x51, 2, 0x52, 3, 0x53, 4, 0x54, 5,
                                                       0x55, 6, 0x56, 7, 0x57, 8, 0x58, 9, 0x59, 10}},
                                           write_case{"no_data", 0xe0, {}, {0xe0}}),
                         [](const ::testing::TestParamInfo<write_case> &info) { return std::string(info.param.name); });

TEST_F(transport_test, write_longer_than_the_largest_message_sends_nothing)
{
    // With the address this makes 21 bytes, one more than the ten register message that is
    // accepted.
    std::vector<uint8_t> data(20, 0x55);
    stderr_capture err;
    EXPECT_EQ(zelk_write(0x50, data.data(), 20, nullptr), -1);
    // Adding one for the address to this length would wrap to 0 in 32 bits, so the limit has to
    // hold without that sum. The refusal must also come before any data is copied, as only 20
    // bytes exist.
    EXPECT_EQ(zelk_write(0x50, data.data(), UINT32_MAX, nullptr), -1);
    EXPECT_EQ(err.text(), "zelk_write: Message too long\nzelk_write: Message too long\n");
    EXPECT_EQ(messages_sent(), messages{});
}

TEST_F(transport_test, failed_write_reports_and_fails)
{
    shutdown(linux_device_handle, SHUT_WR);
    const uint8_t value = 0xb6;
    stderr_capture err;
    EXPECT_EQ(zelk_write(0xe0, &value, 1, nullptr), -1);
    EXPECT_EQ(err.text(), "zelk_write: Broken pipe\n");
}

// The sensor procedure reports next, under its own name, with the error text of the last failed transfer.
TEST_F(transport_test, failures_leave_the_transfer_error_for_the_next_report)
{
    shutdown(linux_device_handle, SHUT_WR);
    const uint8_t value = 0x45;
    uint8_t got = 0;
    {
        // The inner scope ends this capture before the next one starts, so each sees only its own
        // transfer's output.
        stderr_capture err;
        EXPECT_EQ(zelk_write(0x74, &value, 1, nullptr), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    // With the peer closed, a read returns 0, which is end of file and sets no error number; the
    // EIO below is therefore the transport's own. Setting peer to -1 keeps TearDown from closing a
    // reused descriptor.
    close(peer);
    peer = -1;
    {
        stderr_capture err;
        EXPECT_EQ(zelk_read(0x74, &got, 1, nullptr), -1);
        // The address write broke the pipe, then the read found the peer gone and came back empty.
        EXPECT_EQ(err.text(), "zelk_read register: Broken pipe\nzelk_read data: Input/output error\n");
        EXPECT_EQ(errno, EIO);
    }
}

}  // namespace
