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
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using messages = std::vector<std::vector<uint8_t>>;
using lines = std::vector<std::string>;

// The notes' lines, as perror would have printed each.
lines note_lines(const zelk_transfer_notes &notes)
{
    lines out;
    char text[256];
    for (int i = 0; i < notes.count; ++i) {
        zelk_note_text(&notes, i, text, sizeof text);
        out.push_back(text);
    }
    return out;
}

std::string report(const zelk_transfer_notes *notes, const zelk_failure *failure)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    zelk_report(stream, notes, failure);
    fclose(stream);
    std::string out(text, size);
    free(text);
    return out;
}

// What perror prints for step with errno set to error, captured from standard error itself.
std::string perror_line(const char *step, int error)
{
    testing::internal::CaptureStderr();
    errno = error;
    perror(step);
    return testing::internal::GetCapturedStderr();
}

// A SOCK_SEQPACKET pair: the bus's descriptor in fd, the chip's side in peer.
struct socket_pair {
    int fd = -1;
    int peer = -1;

    socket_pair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        fd = fds[0];
        peer = fds[1];
    }
    ~socket_pair()
    {
        close(fd);
        if (peer >= 0) {
            close(peer);
        }
    }
    void chip_answers(const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Every message the transport sent, one entry per write call.
    messages sent()
    {
        messages out;
        uint8_t buf[64];
        for (ssize_t n; (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
            out.emplace_back(buf, buf + n);
        }
        return out;
    }
};

// The process's bus on one pair: the module's side in linux_device_bus, the chip's side in chip.peer.
class transport_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        linux_device_bus = zelk_bus_initial();
        linux_device_handle = chip.fd;
    }
    void TearDown() override { linux_device_bus = zelk_bus_initial(); }
    const zelk_transfer_notes &notes() const { return linux_device_bus.notes; }

    socket_pair chip;
};

TEST_F(transport_test, read_sends_the_address_alone_then_reads_the_data)
{
    chip.chip_answers({0x61});
    uint8_t chip_id = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zelk_read(0xd0, &chip_id, 1, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(note_lines(notes()), lines{});
    EXPECT_EQ(chip_id, 0x61);
    EXPECT_EQ(chip.sent(), (messages{{0xd0}}));
}

TEST_F(transport_test, read_of_the_largest_block_fills_every_byte)
{
    std::vector<uint8_t> calibration(23);
    for (size_t i = 0; i < calibration.size(); ++i) {
        calibration[i] = static_cast<uint8_t>(0xa0 + i);
    }
    chip.chip_answers(calibration);
    std::vector<uint8_t> got(23, 0);
    int cookie = 0;
    EXPECT_EQ(zelk_read(0x8a, got.data(), 23, &cookie), 0);
    EXPECT_EQ(got, calibration);
    EXPECT_EQ(chip.sent(), (messages{{0x8a}}));
}

TEST_F(transport_test, failed_address_write_still_reads_and_fails)
{
    chip.chip_answers({0x12, 0x34});
    shutdown(chip.fd, SHUT_WR);
    uint8_t got[2] = {0, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(zelk_read(0x71, got, 2, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(note_lines(notes()), (lines{"zelk_read register: Broken pipe"}));
    EXPECT_EQ(got[0], 0x12);
    EXPECT_EQ(got[1], 0x34);
}

TEST_F(transport_test, failed_address_write_and_failed_read_are_both_noted)
{
    linux_device_handle = -1;
    uint8_t got[3] = {7, 7, 7};
    EXPECT_EQ(zelk_read(0x1d, got, 3, nullptr), -1);
    EXPECT_EQ(note_lines(notes()),
              (lines{"zelk_read register: Bad file descriptor", "zelk_read data: Bad file descriptor"}));
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], 7);
    EXPECT_EQ(got[2], 7);
}

TEST_F(transport_test, short_read_keeps_what_arrived_and_fails)
{
    chip.chip_answers({0x80, 0x00});
    uint8_t got[17];
    for (auto &b : got) {
        b = 0xee;
    }
    errno = EREMOTEIO;
    EXPECT_EQ(zelk_read(0x1d, got, 17, nullptr), -1);
    // The read itself set no error number; the note and the procedure's failure after it name an I/O
    // error, not whatever error came before.
    EXPECT_EQ(note_lines(notes()), (lines{"zelk_read data: Input/output error"}));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(got[0], 0x80);
    EXPECT_EQ(got[1], 0x00);
    EXPECT_EQ(got[2], 0xee);
    EXPECT_EQ(chip.sent(), (messages{{0x1d}}));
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
    for (void *intf_ptr : {static_cast<void *>(nullptr), static_cast<void *>(&cookie)}) {
        EXPECT_EQ(zelk_write(c.reg, c.data.data(), static_cast<uint32_t>(c.data.size()), intf_ptr), 0);
        EXPECT_EQ(chip.sent(), (messages{c.message}));
    }
    // The same message from a record's own bus, handed over through intf_ptr.
    socket_pair own_chip;
    zelk_bus own = zelk_bus_initial();
    own.fd = own_chip.fd;
    EXPECT_EQ(zelk_bus_write(c.reg, c.data.data(), static_cast<uint32_t>(c.data.size()), &own), 0);
    EXPECT_EQ(own_chip.sent(), (messages{c.message}));
    EXPECT_EQ(chip.sent(), messages{});
    EXPECT_EQ(note_lines(notes()), lines{});
    EXPECT_EQ(note_lines(own.notes), lines{});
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
    std::vector<uint8_t> data(20, 0x55);
    EXPECT_EQ(zelk_write(0x50, data.data(), 20, nullptr), -1);
    EXPECT_EQ(zelk_write(0x50, data.data(), UINT32_MAX, nullptr), -1);
    EXPECT_EQ(note_lines(notes()), (lines{"zelk_write: Message too long", "zelk_write: Message too long"}));
    EXPECT_EQ(chip.sent(), messages{});
}

TEST_F(transport_test, failed_write_is_noted_and_fails)
{
    shutdown(chip.fd, SHUT_WR);
    const uint8_t value = 0xb6;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zelk_write(0xe0, &value, 1, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(note_lines(notes()), (lines{"zelk_write: Broken pipe"}));
}

// The notes of one sequence pile up in order, and the transfer leaves its error for the procedure's
// failure; the report prints them, then the step's line, exactly as perror printed each before.
TEST_F(transport_test, the_report_prints_each_failed_transfer_then_the_step)
{
    shutdown(chip.fd, SHUT_WR);
    const uint8_t value = 0x45;
    uint8_t got = 0;
    EXPECT_EQ(zelk_write(0x74, &value, 1, nullptr), -1);
    EXPECT_EQ(errno, EPIPE);
    close(chip.peer);
    chip.peer = -1;
    EXPECT_EQ(zelk_read(0x74, &got, 1, nullptr), -1);
    // The address write broke the pipe, then the read found the peer gone and came back empty.
    EXPECT_EQ(errno, EIO);
    const zelk_failure failure = zelk_fail_errno("bme68x_set_op_mode", errno);

    const std::string expected = perror_line("zelk_write", EPIPE) + perror_line("zelk_read register", EPIPE) +
                                 perror_line("zelk_read data", EIO) + perror_line("bme68x_set_op_mode", EIO);
    EXPECT_EQ(expected, "zelk_write: Broken pipe\nzelk_read register: Broken pipe\n"
                        "zelk_read data: Input/output error\nbme68x_set_op_mode: Input/output error\n");
    EXPECT_EQ(report(&notes(), &failure), expected);
    EXPECT_EQ(report(&notes(), nullptr), perror_line("zelk_write", EPIPE) + perror_line("zelk_read register", EPIPE) +
                                             perror_line("zelk_read data", EIO));
    EXPECT_EQ(report(nullptr, &failure), perror_line("bme68x_set_op_mode", EIO));
    const zelk_transfer_notes none = {};
    EXPECT_EQ(report(&none, nullptr), "");
}

// A sequence whose every transfer fails keeps the first few notes and writes past none.
TEST_F(transport_test, notes_beyond_the_capacity_are_dropped)
{
    std::vector<uint8_t> data(20, 0x55);
    for (int i = 0; i < zelk_transfer_notes::capacity + 3; ++i) {
        EXPECT_EQ(zelk_write(0x50, data.data(), 20, nullptr), -1);
    }
    EXPECT_EQ(note_lines(notes()), lines(zelk_transfer_notes::capacity, "zelk_write: Message too long"));
}

// The console's identity check: its own step names, and no notes kept where it keeps none.
TEST_F(transport_test, register_read_notes_under_the_callers_step_names)
{
    close(chip.peer);
    chip.peer = -1;
    uint8_t id = 0;
    zelk_transfer_notes notes = {};
    EXPECT_EQ(zelk_register_read(chip.fd, 0xd0, &id, 1, "identity address", "identity data", &notes), -1);
    EXPECT_EQ(note_lines(notes), (lines{"identity address: Broken pipe", "identity data: Input/output error"}));
    EXPECT_EQ(zelk_register_read(chip.fd, 0xd0, &id, 1, "identity address", "identity data", nullptr), -1);
}

// Two records' buses through intf_ptr: each read goes to its own descriptor and is noted on its own
// record; the process's bus sees nothing.
TEST_F(transport_test, records_read_their_own_bus_through_intf_ptr)
{
    socket_pair chip_a;
    socket_pair chip_b;
    zelk_bus a = zelk_bus_initial();
    zelk_bus b = zelk_bus_initial();
    a.fd = chip_a.fd;
    b.fd = chip_b.fd;
    chip_a.chip_answers({0x61});
    close(chip_b.peer);
    chip_b.peer = -1;

    uint8_t id_a = 0;
    uint8_t id_b = 0;
    EXPECT_EQ(zelk_bus_read(0xd0, &id_a, 1, &a), 0);
    EXPECT_EQ(zelk_bus_read(0xd0, &id_b, 1, &b), -1);

    EXPECT_EQ(id_a, 0x61);
    EXPECT_EQ(chip_a.sent(), (messages{{0xd0}}));
    EXPECT_EQ(note_lines(a.notes), lines{});
    EXPECT_EQ(note_lines(b.notes), (lines{"zelk_read register: Broken pipe", "zelk_read data: Input/output error"}));
    EXPECT_EQ(chip.sent(), messages{});
    EXPECT_EQ(note_lines(notes()), lines{});
}

// The read tap sees each read that delivered its bytes, with its register, and no failed one.
struct tap_seen {
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> reads;
};

void record_read(void *context, uint8_t reg, const uint8_t *bytes, uint32_t len)
{
    static_cast<tap_seen *>(context)->reads.emplace_back(reg, std::vector<uint8_t>(bytes, bytes + len));
}

TEST_F(transport_test, the_read_tap_sees_every_delivered_read)
{
    tap_seen seen;
    socket_pair own_chip;
    zelk_bus own = zelk_bus_initial();
    own.fd = own_chip.fd;
    own.read_tap = record_read;
    own.tap_context = &seen;
    linux_device_bus.read_tap = record_read;
    linux_device_bus.tap_context = &seen;

    own_chip.chip_answers({0x61});
    own_chip.chip_answers({0x80, 0x00, 0x56});
    own_chip.chip_answers({0x01});
    chip.chip_answers({0x42, 0x43});
    uint8_t id = 0;
    uint8_t field[3] = {};
    uint8_t two[2] = {};
    EXPECT_EQ(zelk_bus_read(0xd0, &id, 1, &own), 0);
    EXPECT_EQ(zelk_bus_read(0x1d, field, 3, &own), 0);
    // A short read delivered less than was asked for.
    EXPECT_EQ(zelk_bus_read(0x74, two, 2, &own), -1);
    EXPECT_EQ(zelk_read(0x8a, two, 2, nullptr), 0);
    // Writes are no reads.
    EXPECT_EQ(zelk_bus_write(0x74, two, 1, &own), 0);

    EXPECT_EQ(seen.reads, (std::vector<std::pair<uint8_t, std::vector<uint8_t>>>{{0xd0, {0x61}},
                                                                                 {0x1d, {0x80, 0x00, 0x56}},
                                                                                 {0x8a, {0x42, 0x43}}}));
}

}  // namespace
