// The sensor procedures against the scripted sensor library: what each hands over, in which order, inside
// the sensor's turn, and what each failure returns.
#include "sensor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_open.h"
#include "compensation_reference.h"
#include "fake_bme68x.h"
#include "transport.h"

namespace {

using calls = std::vector<std::string>;
using messages = std::vector<std::vector<uint8_t>>;

// One number serves twice: it is noted on the bus as the sensor's address, and turn_held probes
// the byte at the same offset, 119, so the two must stay equal for the turn checks to mean
// anything.
constexpr unsigned long sensor_address = 0x77;

// Takes the place of the device record's delay callback, so a test spends no real time waiting.
// The period goes into the same log as the library calls, which lets one list comparison check
// both the length of a wait and its place in the sequence.
void recording_delay(uint32_t period, void *intf_ptr)
{
    // The pointer is logged only as null or set, because its value differs from run to run and
    // could not stand in an expected list.
    fake.calls.push_back("delay " + std::to_string(period) + (intf_ptr == nullptr ? " null" : " set"));
    fake.clock += 1; // the clock moves on during the wait
}

int step_runs;
// A copy taken while the step runs; looking at heatr_conf after the procedure returns would show
// only the final values and not the order in which they were stored.
bme68x_heatr_conf heatr_conf_seen_by_step;

// This step takes no argument, so it leaves its results in the two variables above, which SetUp
// clears for each test. The log entry shows where it ran among the library calls.
void count_step()
{
    ++step_runs;
    heatr_conf_seen_by_step = heatr_conf;
    fake.calls.push_back("on_conf_accepted");
}

// A result without a failure gives an empty text, so the retry cases can expect "" for success and
// use one comparison for both outcomes.
std::string text_of(const zelk_failure &failure)
{
    char text[2 * PATH_MAX];
    zelk_failure_text(&failure, text, sizeof text);
    return text;
}

// Captures in memory what a front end would print to a stream: the lines for the transfers noted
// on the bus, then the step's own line.
std::string report_of(const zelk_bus &bus, const zelk_failure &failure)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    zelk_report(stream, &bus.notes, &failure);
    // The buffer and size of open_memstream are only settled by a flush or a close, so the stream
    // is closed before the string is built. The buffer outlives the stream and is freed here.
    fclose(stream);
    std::string out(text, size);
    free(text);
    return out;
}

// A bus of a record's own: its descriptor, and the chip's end of the pair in peer. SOCK_SEQPACKET keeps
// each write one message, as i2c-dev keeps each one I2C message.
struct socket_bus {
    zelk_bus bus = zelk_bus_initial();
    // The value -1 means that the chip's end is already closed; a test that closes it early stores
    // -1 so that the destructor does not close the number a second time.
    int peer = -1;

    // The ASSERT macros return from the enclosing function, which a constructor does not allow, so
    // the check here is an EXPECT.
    socket_bus()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        bus.fd = fds[0];
        peer = fds[1];
    }
    ~socket_bus()
    {
        close(bus.fd);
        if (peer >= 0) {
            close(peer);
        }
    }
    // Queues one message ahead of the read that will take it. Several calls answer several reads
    // in the same order, so the queue has to match the order of the scripted reads.
    void chip_answers(const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Takes out the messages written so far, one entry per write. MSG_DONTWAIT makes recv return
    // -1 once the queue is empty, which ends the loop instead of blocking. The messages are
    // consumed, so a second call returns only later ones.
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

// The process's sensor on a regular file as its node, so that every sequence takes a real turn on the
// sensor's byte of it; a descriptor of its own sees whether a turn is held.
class sensor_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writing to a socket whose other end is closed raises SIGPIPE, which would end the whole
        // test process. Ignored, it leaves the write to fail with EPIPE, which the failed-transfer
        // test expects as "Broken pipe".
        signal(SIGPIPE, SIG_IGN);
        fake_bme68x_reset();
        // The process's sensor is a global that outlives a test, so it is replaced whole;
        // settings, readings or a changed delay callback from the previous test would otherwise
        // carry over. The bus and the default settings then have to be put back by hand.
        tarvel_process_sensor = tarvel_sensor{};
        tarvel_process_sensor.bus = &linux_device_bus;
        tarvel_process_sensor.settings = tarvel_default_settings;
        step_runs = 0;
        heatr_conf_seen_by_step = {};
        // The expected hours are written in UTC, so the zone of the machine running the tests must
        // not matter.
        setenv("TZ", "UTC0", 1);

        // Only the fresh path is wanted from mkstemp, which writes it into node_path; the
        // descriptor is closed because the bus opens the node itself below.
        const int fd = mkstemp(node_path);
        ASSERT_GE(fd, 0);
        close(fd);
        linux_device_bus = zelk_bus_initial();
        ASSERT_TRUE(zelk_node_open(&linux_device_bus.fd, node_path, "open").ok());
        zelk_bus_note_node(&linux_device_bus, node_path);
        zelk_bus_note_address(&linux_device_bus, sensor_address);
        // A separate open and not a dup: open-file-description locks belong to the open file, so a
        // duplicate of the bus's descriptor would share its lock and see no conflict.
        probe = open(node_path, O_RDWR);
        ASSERT_GE(probe, 0);
        // Runs at the moment of each library call, the only time at which a turn can be seen to
        // cover it. Names are collected and not asserted here, so a test can compare the whole
        // list with an empty one.
        fake.on_call = [this](const std::string &name) {
            if (!turn_held()) {
                calls_outside_turn.push_back(name);
            }
        };
    }
    void TearDown() override
    {
        zelk_bus_close(&linux_device_bus);
        linux_device_bus = zelk_bus_initial();
        close(probe);
        unlink(node_path);
    }
    // Asks whether a write lock could be placed on the sensor's byte, without placing it. The
    // kernel sets l_type to F_UNLCK when nothing conflicts and otherwise fills in the conflicting
    // lock. The byte may lie past the end of the empty file, since locks are allowed there.
    bool turn_held() const
    {
        // The zeroed structure also clears l_pid, which the F_OFD commands require to be 0.
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(sensor_address);
        fl.l_len = 1;
        EXPECT_EQ(fcntl(probe, F_OFD_GETLK, &fl), 0);
        return fl.l_type != F_UNLCK;
    }
    // The node is a regular file, so bytes written to the process's bus would make it grow; a size
    // of 0 shows that nothing was written there.
    off_t node_size() const
    {
        struct stat st;
        EXPECT_EQ(stat(node_path, &st), 0);
        return st.st_size;
    }

    // This has to be a writable array, because mkstemp replaces the six X characters in place.
    // Googletest builds a new fixture object for each test, so each starts again from the
    // template.
    char node_path[32] = "/tmp/sensor_node_XXXXXX";
    int probe = -1;
    calls calls_outside_turn;
};

// Checks the device record as bme68x_init received it, so the callbacks must be bound before that
// call. The process's callbacks go with a null intf_ptr, whereas a record with its own bus passes
// that bus's address.
TEST_F(sensor_test, setup_binds_the_transport_and_initialises)
{
    EXPECT_TRUE(sensor_setup_device().ok());
    EXPECT_EQ(fake.calls, (calls{"bme68x_init"}));
    EXPECT_EQ(fake.dev_at_init.intf, BME68X_I2C_INTF);
    EXPECT_EQ(fake.dev_at_init.amb_temp, 22);
    EXPECT_EQ(fake.dev_at_init.read, &zelk_read);
    EXPECT_EQ(fake.dev_at_init.write, &zelk_write);
    EXPECT_EQ(fake.dev_at_init.delay_us, &zelk_delay_us);
    EXPECT_EQ(fake.dev_at_init.intf_ptr, nullptr);
    EXPECT_EQ(calls_outside_turn, calls{});
    EXPECT_FALSE(turn_held());
}

TEST_F(sensor_test, configure_loads_the_settings_then_runs_the_step_then_the_heater)
{
    // The set-up logs bme68x_init, so the log is cleared after it and the expected list covers the
    // configuration alone.
    sensor_setup_device();
    fake.calls.clear();
    EXPECT_TRUE(sensor_configure_forced(count_step).ok());

    EXPECT_EQ(fake.calls, (calls{"bme68x_set_conf", "on_conf_accepted", "bme68x_set_heatr_conf"}));
    EXPECT_EQ(step_runs, 1);
    // The pointers are compared as well as the values: the library must be given the process's own
    // conf and heatr_conf, which stay readable afterwards, and not temporary copies.
    EXPECT_EQ(fake.conf_ptr, &conf);
    // The numbers are the library's codes and not multipliers: 5 is 16x oversampling, 2 is 2x, 1
    // is 1x, filter 0 is off and odr 8 is no standby time.
    EXPECT_EQ(fake.conf_at_set_conf.os_hum, 5);
    EXPECT_EQ(fake.conf_at_set_conf.os_temp, 2);
    EXPECT_EQ(fake.conf_at_set_conf.os_pres, 1);
    EXPECT_EQ(fake.conf_at_set_conf.filter, 0);
    EXPECT_EQ(fake.conf_at_set_conf.odr, 8);
    // The heater values are stored only after the step.
    EXPECT_EQ(heatr_conf_seen_by_step.enable, 0);
    EXPECT_EQ(heatr_conf_seen_by_step.heatr_temp, 0);
    EXPECT_EQ(heatr_conf_seen_by_step.heatr_dur, 0);
    EXPECT_EQ(fake.heatr_op_mode, BME68X_FORCED_MODE);
    EXPECT_EQ(fake.heatr_conf_ptr, &heatr_conf);
    EXPECT_EQ(fake.heatr_conf_at_set.enable, 1);
    EXPECT_EQ(fake.heatr_conf_at_set.heatr_temp, 300);
    EXPECT_EQ(fake.heatr_conf_at_set.heatr_dur, 100);
    // Forced mode heats to one temperature for one duration, so the profile pointers stay null and
    // the profile length 0.
    EXPECT_EQ(fake.heatr_conf_at_set.heatr_temp_prof, nullptr);
    EXPECT_EQ(fake.heatr_conf_at_set.heatr_dur_prof, nullptr);
    EXPECT_EQ(fake.heatr_conf_at_set.profile_len, 0);
    EXPECT_EQ(fake.heatr_conf_at_set.shared_heatr_dur, 0);
    EXPECT_EQ(calls_outside_turn, calls{});
    EXPECT_FALSE(turn_held());
}

TEST_F(sensor_test, configure_without_a_step)
{
    sensor_setup_device();
    fake.calls.clear();
    EXPECT_TRUE(sensor_configure_forced().ok());
    EXPECT_EQ(fake.calls, (calls{"bme68x_set_conf", "bme68x_set_heatr_conf"}));
    EXPECT_EQ(conf.os_hum, 5);
    EXPECT_EQ(conf.os_temp, 2);
    EXPECT_EQ(conf.os_pres, 1);
    EXPECT_EQ(conf.filter, 0);
    EXPECT_EQ(conf.odr, 8);
}

// A second set-up binds the callbacks again but must leave the stored settings alone, since a
// later measurement still computes its wait from the stored heating time.
TEST_F(sensor_test, repeated_setup_keeps_the_settings)
{
    sensor_setup_device();
    sensor_configure_forced();
    sensor_setup_device();
    EXPECT_EQ(conf.os_hum, 5);
    EXPECT_EQ(conf.odr, 8);
    EXPECT_EQ(heatr_conf.heatr_temp, 300);
    EXPECT_EQ(heatr_conf.heatr_dur, 100);
    EXPECT_EQ(tarvel.read, &zelk_read);
}

// The expected period is the conversion time plus the heating time in microseconds: 42590 + 100 *
// 1000 = 142590. Without a configuration the stored heating time is still 0, so 5293 stays 5293.
struct wait_case {
    const char *name;
    bool configured;
    uint32_t meas_dur;
    uint32_t expected_period;
};

class sensor_wait_test : public sensor_test, public ::testing::WithParamInterface<wait_case> {};

// The log must show the time taken between the wait and the read, so the stamp belongs to the end
// of the measurement and not to its start.
TEST_P(sensor_wait_test, waits_conversion_plus_heating_then_stamps_then_reads)
{
    const wait_case &c = GetParam();
    fake.script.meas_dur = c.meas_dur;
    fake.script.reading.temperature = 23.45f;
    fake.script.reading.pressure = 100852.31f;
    fake.script.reading.humidity = 41.27f;
    fake.script.reading.gas_resistance = 12350.0f;
    fake.script.reading.status = 0xb0;
    fake.clock = 1684324988; // 2023-05-17 12:03:08 UTC, one second before the wait ends
    sensor_setup_device();
    if (c.configured) {
        sensor_configure_forced();
    }
    // This must come after the set-up, which binds zelk_delay_us into the same field and would
    // undo an earlier replacement.
    tarvel.delay_us = recording_delay;
    fake.calls.clear();

    struct tm tm = {};
    EXPECT_TRUE(sensor_measure_forced(&tm).ok());

    EXPECT_EQ(fake.calls, (calls{"bme68x_set_op_mode", "bme68x_get_meas_dur",
                                 "delay " + std::to_string(c.expected_period) + " null", "time", "bme68x_get_data"}));
    EXPECT_EQ(fake.op_mode, BME68X_FORCED_MODE);
    EXPECT_EQ(fake.meas_dur_op_mode, BME68X_FORCED_MODE);
    EXPECT_EQ(fake.get_data_op_mode, BME68X_FORCED_MODE);
    EXPECT_EQ(del_period, c.expected_period);
    // In struct tm the years count from 1900 and the months from 0, hence the two additions.
    EXPECT_EQ(tm.tm_year + 1900, 2023);
    EXPECT_EQ(tm.tm_mon + 1, 5);
    EXPECT_EQ(tm.tm_mday, 17);
    EXPECT_EQ(tm.tm_hour, 12);
    EXPECT_EQ(tm.tm_min, 3);
    // The clock stood at second 8 and recording_delay moved it on by one. A stamp taken before the
    // wait would show 8 here.
    EXPECT_EQ(tm.tm_sec, 9);
    EXPECT_EQ(n_fields, 1);
    EXPECT_EQ(data.temperature, 23.45f);
    EXPECT_EQ(data.status, 0xb0);
    EXPECT_EQ(calls_outside_turn, calls{});
    EXPECT_FALSE(turn_held());
}

INSTANTIATE_TEST_SUITE_P(periods, sensor_wait_test,
                         ::testing::Values(wait_case{"fixed_settings", true, 42590, 142590},
                                           wait_case{"short_conversion", true, 10000, 110000},
                                           wait_case{"not_configured_adds_no_heating", false, 5293, 5293}),
                         [](const ::testing::TestParamInfo<wait_case> &info) { return std::string(info.param.name); });

// The zone changes between two measurements with no new set-up, so each stamp has to read TZ
// afresh. The clock stands shortly after 12:03 UTC on a day in May: Berlin is two hours ahead,
// giving 14, and New York four behind, giving 8.
TEST_F(sensor_test, time_stamp_follows_the_zone_in_force)
{
    fake.clock = 1684324988;
    sensor_setup_device();
    sensor_configure_forced();
    tarvel.delay_us = recording_delay;
    struct tm tm = {};
    setenv("TZ", "Europe/Berlin", 1);
    sensor_measure_forced(&tm);
    EXPECT_EQ(tm.tm_hour, 14);
    setenv("TZ", "America/New_York", 1);
    sensor_measure_forced(&tm);
    EXPECT_EQ(tm.tm_hour, 8);
}

// Each operation of the library failing in each way, run as a front end runs the procedures: the failure
// comes back under the step's name, the procedure makes no call after it, and the turn is let go. A bus
// failure names the transfer's error; every other result has its own text, whatever error number an
// earlier call left.
struct failing_step {
    const char *name;
    // A pointer to the script field that holds this operation's result, so a single test body can
    // make any of the operations fail.
    int8_t fake_bme68x_script::*result;
    const char *step;
    // The log up to and including the failing call; comparing the whole list is what proves that
    // nothing was called after it.
    calls expected_calls;
    // The caller's step runs once the settings are accepted, so it is 0 for a failure in the
    // set-up or in bme68x_set_conf and 1 for the later ones.
    int expected_step_runs;
};

// The library result is paired with an error number left behind and with whether a transfer really
// failed, because the result alone does not decide the text: -2 appears with two different causes.
struct fault {
    const char *name;
    int8_t value;
    int error_number;
    bool transfer_failed;
    const char *expected_cause;
};

// Must stay defined before failing_steps, which copies it: objects in one source file are
// initialised in the order of their definitions.
const calls calls_to_heater = {"bme68x_init", "bme68x_set_conf", "on_conf_accepted", "bme68x_set_heatr_conf"};

// The head is taken by value, so the shared list it is called with stays unchanged for the next
// row.
calls followed_by(calls head, const calls &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// One row for each library call that returns a result code. bme68x_get_meas_dur returns a duration
// instead, so it has no row and only appears in the log expected of the read.
const failing_step failing_steps[] = {
    {"init", &fake_bme68x_script::init_rslt, "initialize BME68X", {"bme68x_init"}, 0},
    {"conf", &fake_bme68x_script::set_conf_rslt, "set BME68X config", {"bme68x_init", "bme68x_set_conf"}, 0},
    {"heater", &fake_bme68x_script::set_heatr_conf_rslt, "bme68x_set_heatr_conf", calls_to_heater, 1},
    {"trigger", &fake_bme68x_script::set_op_mode_rslt, "bme68x_set_op_mode",
     followed_by(calls_to_heater, {"bme68x_set_op_mode"}), 1},
    {"read", &fake_bme68x_script::get_data_rslt, "bme68x_get_data",
     followed_by(calls_to_heater,
                 {"bme68x_set_op_mode", "bme68x_get_meas_dur", "delay 142590 null", "time", "bme68x_get_data"}),
     1},
};

// ENOTTY stands in rows whose text must not come from errno; if it were used there, the text would
// differ. The invalid-length row does the same with EREMOTEIO, an error a real transfer could
// leave. Positive results, which the library calls warnings, count as failures too.
const fault faults[] = {
    {"bus_failure", BME68X_E_COM_FAIL, EREMOTEIO, true, "Remote I/O error"},
    {"no_return_to_sleep", BME68X_E_COM_FAIL, ENOTTY, false, "the sensor did not return to sleep mode"},
    {"not_set_up", BME68X_E_NULL_PTR, ENOTTY, true, "sensor not set up"},
    {"invalid_length", BME68X_E_INVALID_LENGTH, EREMOTEIO, true, "sensor library result -4"},
    {"warning", 1, ENOTTY, true, "sensor library result 1"},
    {"no_new_data", BME68X_W_NO_NEW_DATA, ENOTTY, true, "no new data"},
};

struct failure_case {
    std::string name;
    failing_step step;
    fault how;
    std::string expected_text;
};

// Pairs each step with each fault, 5 * 6 = 30 cases, and adds one that only the set-up can meet.
// The step "conf" with "bus_failure" gives the name conf_bus_failure and the text "set BME68X
// config: Remote I/O error". Googletest needs the names to be unique and made of letters, digits
// and underscores.
std::vector<failure_case> failure_cases()
{
    std::vector<failure_case> cases;
    for (const failing_step &step : failing_steps) {
        for (const fault &how : faults) {
            cases.push_back({std::string(step.name) + "_" + how.name, step, how,
                             std::string(step.step) + ": " + how.expected_cause});
        }
    }
    // Only the set-up reads the chip's identity.
    cases.push_back({"init_not_a_bme68x",
                     failing_steps[0],
                     {"", BME68X_E_DEV_NOT_FOUND, ENOTTY, true, ""},
                     "initialize BME68X: not a BME68x (chip identity 0x60; a BME68x reads 0x61)"});
    return cases;
}

class sensor_failure_test : public sensor_test, public ::testing::WithParamInterface<failure_case> {};

// Runs set-up, configuration and measurement in the order they depend on each other and returns
// the first failure, so the log ends where the failing procedure stopped.
zelk_failure run_as_a_front_end()
{
    zelk_failure failure = sensor_setup_device();
    if (!failure.ok()) {
        return failure;
    }
    tarvel.delay_us = recording_delay;
    failure = sensor_configure_forced(count_step);
    if (!failure.ok()) {
        return failure;
    }
    struct tm tm;
    return sensor_measure_forced(&tm);
}

TEST_P(sensor_failure_test, returns_the_steps_failure_at_once_with_the_turn_let_go)
{
    const failure_case &c = GetParam();
    // The member access c.step.result binds tighter than the pointer-to-member operator, so this
    // writes the scripted result of the chosen operation.
    fake.script.*c.step.result = c.how.value;
    fake.script.error_number = c.how.error_number;
    fake.script.transfer_failed = c.how.transfer_failed;

    const zelk_failure failure = run_as_a_front_end();

    EXPECT_FALSE(failure.ok());
    EXPECT_EQ(text_of(failure), c.expected_text);
    EXPECT_EQ(fake.calls, c.step.expected_calls);
    EXPECT_EQ(step_runs, c.step.expected_step_runs);
    EXPECT_EQ(calls_outside_turn, calls{});
    EXPECT_FALSE(turn_held());
    // No transfer failed: the front end prints the step's line alone.
    EXPECT_EQ(report_of(linux_device_bus, failure), c.expected_text + "\n");
}

INSTANTIATE_TEST_SUITE_P(steps, sensor_failure_test, ::testing::ValuesIn(failure_cases()),
                         [](const ::testing::TestParamInfo<failure_case> &info) { return info.param.name; });

// The program closed the bus's descriptor and the node has gone since: each procedure fails under its
// own step before the library is called.
TEST_F(sensor_test, a_node_that_cannot_be_opened_again_fails_before_any_call)
{
    sensor_setup_device();
    sensor_configure_forced();
    fake.calls.clear();
    // The descriptor is closed behind the bus's back, so the bus still holds its old number. With
    // the path removed as well, opening the node again can only fail with ENOENT, the cause
    // expected below.
    close(linux_device_bus.fd);
    unlink(node_path);
    const struct {
        const char *step;
        // A plain function pointer is enough because the lambdas capture nothing.
        // sensor_configure_forced needs one, since its default argument is not part of its type.
        zelk_failure (*run)();
    } procedures[] = {
        {"initialize BME68X", sensor_setup_device},
        {"set BME68X config", [] { return sensor_configure_forced(); }},
        {"bme68x_set_op_mode",
         [] {
             struct tm tm;
             return sensor_measure_forced(&tm);
         }},
    };
    // The log is not cleared between the procedures, so it has to stay empty through all three.
    for (const auto &p : procedures) {
        SCOPED_TRACE(p.step);
        EXPECT_EQ(text_of(p.run()), std::string(p.step) + ": No such file or directory");
        EXPECT_EQ(fake.calls, calls{});
    }
}

// The library gives up at the first failed transfer; the step's failure names that transfer's error, and
// the report prints every failed transfer's line before it. The next sequence starts with no notes.
TEST_F(sensor_test, a_failed_transfer_is_noted_and_named_by_the_steps_failure)
{
    socket_bus own;
    tarvel_sensor sensor;
    tarvel_sensor_init(&sensor, &own.bus);
    // Makes bme68x_init read one byte from register 0xd0 through the bus's callback, so that a
    // real transfer takes place and can fail.
    fake.script.init_reads = {{0xd0, 1}};
    // Deliberately a different error from the transfer's own. The expected text says "Input/output
    // error", so the failure must take its cause from the transfer and not from the errno left
    // behind by the library call.
    fake.script.error_number = EREMOTEIO;
    // Two failures are prepared: writing the register number breaks because this end is shut for
    // writing, and the read then finds the other end closed and no data, which is reported as an
    // input/output error. Each leaves its own line in the report.
    shutdown(own.bus.fd, SHUT_WR);
    close(own.peer);
    own.peer = -1;

    const zelk_failure failure = tarvel_sensor_setup(&sensor);

    EXPECT_EQ(text_of(failure), "initialize BME68X: Input/output error");
    EXPECT_EQ(report_of(own.bus, failure), "zelk_read register: Broken pipe\nzelk_read data: Input/output error\n"
                                           "initialize BME68X: Input/output error\n");

    // No reads are scripted for this sequence, so it succeeds without a transfer, and a count of 0
    // means that the two earlier notes were cleared at its start.
    EXPECT_TRUE(tarvel_sensor_configure(&sensor, nullptr, nullptr).ok());
    EXPECT_EQ(own.bus.notes.count, 0);
}

// Another program's set-up has reset the chip since this one's settings went in: the reading it finds was
// taken without them, so the settings go back in and the reading is taken again, once.
TEST_F(sensor_test, a_reading_of_a_reset_chip_is_taken_again_with_the_settings)
{
    fake.script.reading.temperature = 23.45f;
    fake.script.reading.status = 0xb0;
    // Only the first read finds the chip reset. The second succeeds, so the expected log holds two
    // full rounds with both settings calls between them.
    fake.script.readings_after_reset = 1;
    sensor_setup_device();
    sensor_configure_forced();
    tarvel.delay_us = recording_delay;
    fake.calls.clear();

    struct tm tm;
    EXPECT_TRUE(sensor_measure_forced(&tm).ok());

    EXPECT_EQ(fake.calls, (calls{"bme68x_set_op_mode", "bme68x_get_meas_dur", "delay 142590 null", "time",
                                 "bme68x_get_data", "bme68x_set_conf", "bme68x_set_heatr_conf", "bme68x_set_op_mode",
                                 "bme68x_get_meas_dur", "delay 142590 null", "time", "bme68x_get_data"}));
    EXPECT_EQ(data.temperature, 23.45f);
    EXPECT_EQ(data.status, 0xb0);
    EXPECT_EQ(calls_outside_turn, calls{});
    EXPECT_FALSE(turn_held());
}

// Nothing of its own to put back, a program reads what the chip holds, once: before its settings, and
// after its own set-up again, which reset the chip too.
struct reading_once_case {
    const char *name;
    // When true, the settings are stored but the second set-up has reset the chip since. They
    // still count for the wait, 42590 + 100000 = 142590, yet are not sent again when the chip is
    // found reset.
    bool configured_before_setup_again;
    uint32_t expected_period;
};

class sensor_reading_once_test : public sensor_test, public ::testing::WithParamInterface<reading_once_case> {};

TEST_P(sensor_reading_once_test, a_reset_chip_is_read_once)
{
    const reading_once_case &c = GetParam();
    fake.script.readings_after_reset = 1;
    sensor_setup_device();
    if (c.configured_before_setup_again) {
        sensor_configure_forced();
        sensor_setup_device();
    }
    tarvel.delay_us = recording_delay;
    fake.calls.clear();
    struct tm tm;
    EXPECT_TRUE(sensor_measure_forced(&tm).ok());
    EXPECT_EQ(fake.calls, (calls{"bme68x_set_op_mode", "bme68x_get_meas_dur",
                                 "delay " + std::to_string(c.expected_period) + " null", "time", "bme68x_get_data"}));
}

INSTANTIATE_TEST_SUITE_P(own_state, sensor_reading_once_test,
                         ::testing::Values(reading_once_case{"without_settings", false, 42590},
                                           reading_once_case{"after_its_own_setup_again", true, 142590}),
                         [](const ::testing::TestParamInfo<reading_once_case> &info) {
                             return std::string(info.param.name);
                         });

// SetUp leaves ready_retries of the process's sensor unset, so a reading that is not ready fails
// at the first try, although a second read would have succeeded here.
TEST_F(sensor_test, the_process_sensor_reads_a_reading_that_is_not_ready_once)
{
    fake.script.readings_not_ready = 1;
    sensor_setup_device();
    sensor_configure_forced();
    tarvel.delay_us = recording_delay;
    fake.calls.clear();
    struct tm tm;
    EXPECT_EQ(text_of(sensor_measure_forced(&tm)), "bme68x_get_data: no new data");
    EXPECT_EQ(fake.calls,
              (calls{"bme68x_set_op_mode", "bme68x_get_meas_dur", "delay 142590 null", "time", "bme68x_get_data"}));
    EXPECT_FALSE(turn_held());
}

// A record of its own: set up on its own bus, with the default settings until it is given others.
class own_sensor_test : public sensor_test {
protected:
    // The order matters: the record's set-up binds the real delay, so the recording one goes in
    // last. Tests change the record's settings only after this call, since the initialisation
    // gives it the defaults.
    void set_up(tarvel_sensor *sensor, socket_bus *own)
    {
        tarvel_sensor_init(sensor, &own->bus);
        ASSERT_TRUE(tarvel_sensor_setup(sensor).ok());
        sensor->dev.delay_us = recording_delay;
    }
};

// The record's step receives the caller's pointer back, so the count can live in the test instead
// of a global. It logs the same entry as count_step, which keeps the expected lists alike.
void count_into(void *counter)
{
    ++*static_cast<int *>(counter);
    fake.calls.push_back("on_conf_accepted");
}

TEST_F(own_sensor_test, the_librarys_callbacks_drive_the_records_own_bus)
{
    socket_bus own;
    own.chip_answers({0x61});
    fake.script.init_reads = {{0xd0, 1}};
    tarvel_sensor sensor;
    set_up(&sensor, &own);

    EXPECT_EQ(fake.dev_at_init.read, &zelk_bus_read);
    EXPECT_EQ(fake.dev_at_init.write, &zelk_bus_write);
    EXPECT_EQ(fake.dev_at_init.delay_us, &zelk_delay_us);
    EXPECT_EQ(fake.dev_at_init.intf_ptr, &own.bus);
    // A register read is two messages on the bus: the register number is written, then the data is
    // read. The chip's end therefore receives the single byte 0xd0.
    EXPECT_EQ(own.sent(), (messages{{0xd0}}));
    EXPECT_EQ(fake.bytes_read, (messages{{0x61}}));
    // Nothing reached the process's bus.
    EXPECT_EQ(node_size(), 0);

    int accepted = 0;
    fake.calls.clear();
    EXPECT_TRUE(tarvel_sensor_configure(&sensor, count_into, &accepted).ok());
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(fake.calls, (calls{"bme68x_set_conf", "on_conf_accepted", "bme68x_set_heatr_conf"}));
    EXPECT_EQ(fake.conf_ptr, &sensor.conf);
    EXPECT_EQ(fake.heatr_conf_ptr, &sensor.heatr_conf);

    fake.calls.clear();
    tarvel_stamp stamp = {};
    struct timespec before;
    struct timespec after;
    // The record's stamp does not pass through the scripted time(), as the missing "time" entry in
    // the log shows, so it is bracketed by two readings of the real clock.
    clock_gettime(CLOCK_REALTIME, &before);
    EXPECT_TRUE(tarvel_sensor_measure(&sensor, &stamp).ok());
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_EQ(fake.calls, (calls{"bme68x_set_op_mode", "bme68x_get_meas_dur", "delay 142590 set", "bme68x_get_data"}));
    EXPECT_GE(stamp.when.tv_sec, before.tv_sec);
    EXPECT_LE(stamp.when.tv_sec, after.tv_sec);
    EXPECT_EQ(stamp.tm.tm_sec, gmtime(&stamp.when.tv_sec)->tm_sec);
    // The process's own variables must still hold their initial zeros after a full sequence on the
    // record.
    EXPECT_EQ(conf.os_hum, 0);
    EXPECT_EQ(del_period, 0u);
}

// The two records take turns at every stage, so storage shared between them would make the second
// one's values overwrite the first one's before they are checked.
TEST_F(own_sensor_test, two_records_share_no_state)
{
    socket_bus bus_a;
    socket_bus bus_b;
    bus_a.chip_answers({0x61});
    bus_b.chip_answers({0x61});
    fake.script.init_reads = {{0xd0, 1}};
    tarvel_sensor a;
    tarvel_sensor b;
    set_up(&a, &bus_a);
    set_up(&b, &bus_b);
    EXPECT_EQ(bus_a.sent(), (messages{{0xd0}}));
    EXPECT_EQ(bus_b.sent(), (messages{{0xd0}}));
    fake.script.init_reads.clear();

    a.settings.heater_dur = 40;
    a.settings.os_hum = BME68X_OS_4X;
    ASSERT_TRUE(tarvel_sensor_configure(&a, nullptr, nullptr).ok());
    EXPECT_EQ(fake.conf_ptr, &a.conf);
    ASSERT_TRUE(tarvel_sensor_configure(&b, nullptr, nullptr).ok());
    EXPECT_EQ(fake.conf_ptr, &b.conf);

    tarvel_stamp stamp;
    // The heating time read back must match the record being measured, or its reading would be
    // taken for that of a reset chip: 0x28 is the code for 40 ms and 0x59 for 100 ms.
    fake.script.gas_wait = 0x28;
    fake.script.reading.temperature = 10.0f;
    ASSERT_TRUE(tarvel_sensor_measure(&a, &stamp).ok());
    fake.script.gas_wait = 0x59;
    fake.script.reading.temperature = 20.0f;
    ASSERT_TRUE(tarvel_sensor_measure(&b, &stamp).ok());

    EXPECT_EQ(a.conf.os_hum, BME68X_OS_4X);
    EXPECT_EQ(b.conf.os_hum, BME68X_OS_16X);
    EXPECT_EQ(a.heatr_conf.heatr_dur, 40);
    EXPECT_EQ(b.heatr_conf.heatr_dur, 100);
    // Each wait uses the record's own heating time: 82590 microseconds for the first and 142590
    // for the second.
    EXPECT_EQ(a.del_period, 42590u + 40000u);
    EXPECT_EQ(b.del_period, 42590u + 100000u);
    EXPECT_EQ(a.data.temperature, 10.0f);
    EXPECT_EQ(b.data.temperature, 20.0f);
    EXPECT_EQ(data.temperature, 0.0f);
    EXPECT_EQ(heatr_conf.heatr_dur, 0);
}

// Settings other than the fixed ones reach the library as they are, and the wait follows from them. The
// heating time read back is the datasheet's code of the one sent, so the reading is taken once.
struct settings_case {
    const char *name;
    tarvel_settings settings;
    // What the library should receive is listed apart from the settings, because the two differ
    // when the heater is off.
    uint8_t enable;
    uint16_t heatr_temp;
    uint16_t heatr_dur;
    uint8_t gas_wait;
    uint32_t expected_period;
};

class own_sensor_settings_test : public own_sensor_test, public ::testing::WithParamInterface<settings_case> {};

TEST_P(own_sensor_settings_test, reach_the_library_and_set_the_wait)
{
    const settings_case &c = GetParam();
    socket_bus own;
    tarvel_sensor sensor;
    set_up(&sensor, &own);
    sensor.settings = c.settings;
    fake.script.gas_wait = c.gas_wait;
    fake.calls.clear();

    ASSERT_TRUE(tarvel_sensor_configure(&sensor, nullptr, nullptr).ok());
    tarvel_stamp stamp;
    ASSERT_TRUE(tarvel_sensor_measure(&sensor, &stamp).ok());

    EXPECT_EQ(fake.calls,
              (calls{"bme68x_set_conf", "bme68x_set_heatr_conf", "bme68x_set_op_mode", "bme68x_get_meas_dur",
                     "delay " + std::to_string(c.expected_period) + " set", "bme68x_get_data"}));
    EXPECT_EQ(fake.conf_at_set_conf.os_temp, c.settings.os_temp);
    EXPECT_EQ(fake.conf_at_set_conf.os_pres, c.settings.os_pres);
    EXPECT_EQ(fake.conf_at_set_conf.os_hum, c.settings.os_hum);
    EXPECT_EQ(fake.conf_at_set_conf.filter, c.settings.filter);
    EXPECT_EQ(fake.conf_at_set_conf.odr, BME68X_ODR_NONE);
    EXPECT_EQ(fake.heatr_op_mode, BME68X_FORCED_MODE);
    EXPECT_EQ(fake.heatr_conf_at_set.enable, c.enable);
    EXPECT_EQ(fake.heatr_conf_at_set.heatr_temp, c.heatr_temp);
    EXPECT_EQ(fake.heatr_conf_at_set.heatr_dur, c.heatr_dur);
    EXPECT_EQ(sensor.del_period, c.expected_period);
}

// The code read back holds a count in its low six bits and a factor of 1, 4, 16 or 64 in the top
// two: 0x28 is 40 * 1, 0x65 is 37 * 4 = 148 for the 150 ms sent, and 0xff is 63 * 64 = 4032, the
// longest. The wait uses the time as set, 150000 microseconds. With the heater off, the 300 and
// 100 in the settings are sent as 0 and add nothing.
INSTANTIATE_TEST_SUITE_P(
    settings, own_sensor_settings_test,
    ::testing::Values(
        settings_case{"finer_oversampling_and_a_filter",
                      {BME68X_OS_16X, BME68X_OS_4X, BME68X_OS_1X, BME68X_FILTER_SIZE_3, true, 320, 40, 0.0f},
                      BME68X_ENABLE,
                      320,
                      40,
                      0x28,
                      42590 + 40000},
        settings_case{"longer_heating_in_steps_of_four",
                      {BME68X_OS_2X, BME68X_OS_1X, BME68X_OS_16X, BME68X_FILTER_OFF, true, 200, 150, 0.0f},
                      BME68X_ENABLE,
                      200,
                      150,
                      0x65,
                      42590 + 150000},
        settings_case{"longest_heating",
                      {BME68X_OS_1X, BME68X_OS_NONE, BME68X_OS_NONE, BME68X_FILTER_SIZE_127, true, 400, 4032, 0.0f},
                      BME68X_ENABLE,
                      400,
                      4032,
                      0xff,
                      42590 + 4032000},
        settings_case{"heater_off_has_no_heating_time",
                      {BME68X_OS_2X, BME68X_OS_1X, BME68X_OS_16X, BME68X_FILTER_OFF, false, 300, 100, 0.0f},
                      BME68X_DISABLE,
                      0,
                      0,
                      0x00,
                      42590}),
    [](const ::testing::TestParamInfo<settings_case> &info) { return std::string(info.param.name); });

TEST_F(own_sensor_test, a_reset_chip_gets_the_records_own_settings_back)
{
    socket_bus own;
    tarvel_sensor sensor;
    set_up(&sensor, &own);
    sensor.settings.os_temp = BME68X_OS_8X;
    sensor.settings.heater_temp = 250;
    sensor.settings.heater_dur = 40;
    ASSERT_TRUE(tarvel_sensor_configure(&sensor, nullptr, nullptr).ok());
    fake.script.gas_wait = 0x28;
    fake.script.readings_after_reset = 1;
    // The copies from the first configuration are wiped, so the values checked at the end can only
    // come from the settings being sent again.
    fake.conf_at_set_conf = {};
    fake.heatr_conf_at_set = {};
    fake.calls.clear();

    tarvel_stamp stamp;
    ASSERT_TRUE(tarvel_sensor_measure(&sensor, &stamp).ok());

    EXPECT_EQ(fake.calls, (calls{"bme68x_set_op_mode", "bme68x_get_meas_dur", "delay 82590 set", "bme68x_get_data",
                                 "bme68x_set_conf", "bme68x_set_heatr_conf", "bme68x_set_op_mode",
                                 "bme68x_get_meas_dur", "delay 82590 set", "bme68x_get_data"}));
    EXPECT_EQ(fake.conf_at_set_conf.os_temp, BME68X_OS_8X);
    EXPECT_EQ(fake.heatr_conf_at_set.heatr_temp, 250);
    EXPECT_EQ(fake.heatr_conf_at_set.heatr_dur, 40);
}

// A reading not ready in time is read again, each try after a longer wait, as many more times as the
// record allows; then it fails.
struct retry_case {
    const char *name;
    // Counts the tries after the first, so 3 allows four reads in all.
    uint8_t ready_retries;
    int readings_not_ready;
    const char *expected_text;
    // Starts with the first read. Each further read follows a wait that grows by 10000
    // microseconds: 10000, then 20000, then 30000.
    calls expected_reads;
};

class own_sensor_retry_test : public own_sensor_test, public ::testing::WithParamInterface<retry_case> {};

TEST_P(own_sensor_retry_test, reads_again_as_many_more_times_as_allowed)
{
    const retry_case &c = GetParam();
    socket_bus own;
    tarvel_sensor sensor;
    set_up(&sensor, &own);
    ASSERT_TRUE(tarvel_sensor_configure(&sensor, nullptr, nullptr).ok());
    sensor.ready_retries = c.ready_retries;
    fake.script.readings_not_ready = c.readings_not_ready;
    fake.script.reading.temperature = 21.5f;
    fake.calls.clear();

    tarvel_stamp stamp;
    const zelk_failure failure = tarvel_sensor_measure(&sensor, &stamp);

    EXPECT_EQ(text_of(failure), c.expected_text);
    // The trigger and the duration query appear once only: a late reading is waited for and read
    // again, not measured anew.
    EXPECT_EQ(fake.calls,
              followed_by({"bme68x_set_op_mode", "bme68x_get_meas_dur", "delay 142590 set"}, c.expected_reads));
    if (failure.ok()) {
        EXPECT_EQ(sensor.data.temperature, 21.5f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    retries, own_sensor_retry_test,
    ::testing::Values(
        retry_case{"ready_at_once", 3, 0, "", {"bme68x_get_data"}},
        retry_case{"ready_on_the_second_try", 2, 1, "", {"bme68x_get_data", "delay 10000 set", "bme68x_get_data"}},
        retry_case{"ready_on_the_last_try",
                   2,
                   2,
                   "",
                   {"bme68x_get_data", "delay 10000 set", "bme68x_get_data", "delay 20000 set", "bme68x_get_data"}},
        retry_case{"never_ready",
                   3,
                   9,
                   "bme68x_get_data: no new data",
                   {"bme68x_get_data", "delay 10000 set", "bme68x_get_data", "delay 20000 set", "bme68x_get_data",
                    "delay 30000 set", "bme68x_get_data"}},
        retry_case{"no_retries", 0, 1, "bme68x_get_data: no new data", {"bme68x_get_data"}}),
    [](const ::testing::TestParamInfo<retry_case> &info) { return std::string(info.param.name); });

// The temperature offset, against the project's compensation: calibration B of a BME680 and a room's
// field block, read through the record's bus as the library reads them.
const std::vector<uint8_t> calib_b_8a = {0x1c, 0x67, 0x03, 0x00, 0x60, 0x8b, 0xae, 0xd7, 0x58, 0x9d, 0xfc, 0x1c,
                                         0xad, 0xff, 0x16, 0x1e, 0x00, 0x00, 0x2a, 0xff, 0xf7, 0xf1, 0x1e};
const std::vector<uint8_t> calib_b_e1 = {0x3f, 0xf4, 0x2c, 0x00, 0x2d, 0x14, 0x78,
                                         0x9c, 0x82, 0x66, 0xc2, 0xd1, 0xe4, 0x12};
const std::vector<uint8_t> calib_b_00 = {0x28, 0x2b, 0x16, 0x13, 0xea};
const std::vector<uint8_t> field_b = {0x80, 0x00, 0x56, 0xf8, 0xf0, 0x78, 0x6d, 0xa0, 0x4e,
                                      0x6a, 0x00, 0x00, 0x00, 0x96, 0x35, 0x00, 0x04};
// The raw values in field_b: 20 bits of pressure and of temperature, 16 of humidity.
constexpr uint32_t field_b_pres_adc = 0x56f8f;
// The bytes 0x78, 0x6d and 0xa0 of field_b give 24 bits, highest first; dropping the lowest four
// leaves the 20-bit value. The pressure is put together in the same way from 0x56, 0xf8 and 0xf0.
constexpr uint32_t field_b_temp_adc = 0x786da;
constexpr uint16_t field_b_hum_adc = 0x4e6a;

struct offset_case {
    const char *name;
    float offset;
};

class own_sensor_offset_test : public own_sensor_test, public ::testing::WithParamInterface<offset_case> {
protected:
    void SetUp() override
    {
        // The base fixture resets the script, so it has to run before the scripted reads and
        // readings are filled in below.
        own_sensor_test::SetUp();
        // The reference functions take the calibration as one block, joined in the order in which
        // the chip's three parts are read: 23 + 14 + 5 = 42 bytes.
        for (const auto *block : {&calib_b_8a, &calib_b_e1, &calib_b_00}) {
            calibration.insert(calibration.end(), block->begin(), block->end());
        }
        ASSERT_EQ(calibration.size(), static_cast<size_t>(reference_calibration_len));
        // Register and length of each read, in the same order as the test queues the answers,
        // because each read simply takes the next message from the socket.
        fake.script.init_reads = {{0x8a, 23}, {0xe1, 14}, {0x00, 5}};
        fake.script.get_data_reads = {{0x1d, 17}};
        // What the library made of the block, which an offset of 0 leaves alone.
        fake.script.reading.temperature = 23.25f;
        fake.script.reading.pressure = 100100.0f;
        fake.script.reading.humidity = 45.5f;
    }
    std::vector<uint8_t> calibration;
};

TEST_P(own_sensor_offset_test, moves_the_temperature_and_compensates_at_it)
{
    const float offset = GetParam().offset;
    socket_bus own;
    own.chip_answers(calib_b_8a);
    own.chip_answers(calib_b_e1);
    own.chip_answers(calib_b_00);
    own.chip_answers(field_b);
    tarvel_sensor sensor;
    set_up(&sensor, &own);
    sensor.settings.temp_offset = offset;
    ASSERT_TRUE(tarvel_sensor_configure(&sensor, nullptr, nullptr).ok());

    tarvel_stamp stamp;
    ASSERT_TRUE(tarvel_sensor_measure(&sensor, &stamp).ok());
    // Checked before any figure is compared: if a block had been cut short or swapped, the
    // differences below would say nothing about the compensation.
    ASSERT_EQ(fake.bytes_read, (messages{calib_b_8a, calib_b_e1, calib_b_00, field_b}));

    // With no offset, the library's scripted figures must come through exactly, without being
    // computed again from the raw bytes.
    if (offset == 0.0f) {
        EXPECT_EQ(sensor.data.temperature, 23.25f);
        EXPECT_EQ(sensor.data.pressure, 100100.0f);
        EXPECT_EQ(sensor.data.humidity, 45.5f);
        return;
    }
    float t_fine;
    const float temperature = reference_temperature(calibration.data(), field_b_temp_adc, &t_fine);
    // The compensation's own figure for this calibration and block.
    ASSERT_NEAR(t_fine, 118271.84f, 0.05f);
    // One degree is 5120 units of t_fine, so an offset of 2.5 adds 12800 and moves 118271.84 to
    // 131071.84, while -4 subtracts 20480. Pressure and humidity are then expected at the moved
    // value.
    const float moved = t_fine + offset * 5120.0f;
    EXPECT_NEAR(sensor.data.temperature, temperature + offset, 1e-4f);
    EXPECT_FLOAT_EQ(sensor.data.pressure, reference_pressure(calibration.data(), field_b_pres_adc, moved));
    EXPECT_FLOAT_EQ(sensor.data.humidity, reference_humidity(calibration.data(), field_b_hum_adc, moved));
    // Makes sure the case can tell the two apart: a humidity still compensated at the unmoved
    // temperature would fail here.
    EXPECT_NE(sensor.data.humidity, reference_humidity(calibration.data(), field_b_hum_adc, t_fine));
}

INSTANTIATE_TEST_SUITE_P(offsets, own_sensor_offset_test,
                         ::testing::Values(offset_case{"none", 0.0f}, offset_case{"warmer", 2.5f},
                                           offset_case{"colder", -4.0f}),
                         [](const ::testing::TestParamInfo<offset_case> &info) {
                             return std::string(info.param.name);
                         });

// Without the chip's calibration and field bytes there is nothing to compute the offset from.
TEST_F(own_sensor_test, an_offset_without_the_chips_bytes_fails)
{
    socket_bus own;
    tarvel_sensor sensor;
    set_up(&sensor, &own);
    sensor.settings.temp_offset = 1.0f;
    ASSERT_TRUE(tarvel_sensor_configure(&sensor, nullptr, nullptr).ok());
    tarvel_stamp stamp;
    EXPECT_EQ(text_of(tarvel_sensor_measure(&sensor, &stamp)), "bme68x_get_data: sensor not set up");
}

}  // namespace
