// The sensor procedures against the scripted sensor library: what each hands over, in which order,
// and how each failure ends the process.
#include "sensor.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_bme68x.h"
#include "transport.h"

namespace {

using calls = std::vector<std::string>;

void recording_delay(uint32_t period, void *intf_ptr)
{
    fake.calls.push_back("delay " + std::to_string(period) + (intf_ptr == nullptr ? " null" : " set"));
    fake.clock += 1; // the clock moves on during the wait
}

int step_runs;
bme68x_heatr_conf heatr_conf_seen_by_step;

void count_step()
{
    ++step_runs;
    heatr_conf_seen_by_step = heatr_conf;
    fake.calls.push_back("on_conf_accepted");
}

void announce_step()
{
    fputs("settings report\n", stderr);
}

class sensor_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_bme68x_reset();
        memset(&tarvel, 0, sizeof tarvel);
        memset(&conf, 0, sizeof conf);
        memset(&heatr_conf, 0, sizeof heatr_conf);
        memset(&data, 0, sizeof data);
        n_fields = 0;
        del_period = 0;
        step_runs = 0;
        heatr_conf_seen_by_step = {};
        setenv("TZ", "UTC0", 1);
    }
};

TEST_F(sensor_test, setup_binds_the_transport_and_initialises)
{
    sensor_setup_device();
    EXPECT_EQ(fake.calls, (calls{"bme68x_init"}));
    EXPECT_EQ(fake.dev_at_init.intf, BME68X_I2C_INTF);
    EXPECT_EQ(fake.dev_at_init.amb_temp, 22);
    EXPECT_EQ(fake.dev_at_init.read, &zelk_read);
    EXPECT_EQ(fake.dev_at_init.write, &zelk_write);
    EXPECT_EQ(fake.dev_at_init.delay_us, &zelk_delay_us);
    EXPECT_EQ(fake.dev_at_init.intf_ptr, nullptr);
}

TEST_F(sensor_test, configure_loads_the_settings_then_runs_the_step_then_the_heater)
{
    sensor_setup_device();
    fake.calls.clear();
    sensor_configure_forced(count_step);

    EXPECT_EQ(fake.calls, (calls{"bme68x_set_conf", "on_conf_accepted", "bme68x_set_heatr_conf"}));
    EXPECT_EQ(step_runs, 1);
    EXPECT_EQ(fake.conf_ptr, &conf);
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
    EXPECT_EQ(fake.heatr_conf_at_set.heatr_temp_prof, nullptr);
    EXPECT_EQ(fake.heatr_conf_at_set.heatr_dur_prof, nullptr);
    EXPECT_EQ(fake.heatr_conf_at_set.profile_len, 0);
    EXPECT_EQ(fake.heatr_conf_at_set.shared_heatr_dur, 0);
}

TEST_F(sensor_test, configure_without_a_step)
{
    sensor_setup_device();
    fake.calls.clear();
    sensor_configure_forced();
    EXPECT_EQ(fake.calls, (calls{"bme68x_set_conf", "bme68x_set_heatr_conf"}));
    EXPECT_EQ(conf.os_hum, 5);
    EXPECT_EQ(conf.os_temp, 2);
    EXPECT_EQ(conf.os_pres, 1);
    EXPECT_EQ(conf.filter, 0);
    EXPECT_EQ(conf.odr, 8);
}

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

struct wait_case {
    const char *name;
    bool configured;
    uint32_t meas_dur;
    uint32_t expected_period;
};

class sensor_wait_test : public sensor_test, public ::testing::WithParamInterface<wait_case> {};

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
    tarvel.delay_us = recording_delay;
    fake.calls.clear();

    struct tm tm = {};
    sensor_measure_forced(&tm);

    EXPECT_EQ(fake.calls, (calls{"bme68x_set_op_mode", "bme68x_get_meas_dur",
                                 "delay " + std::to_string(c.expected_period) + " null", "time", "bme68x_get_data"}));
    EXPECT_EQ(fake.op_mode, BME68X_FORCED_MODE);
    EXPECT_EQ(fake.meas_dur_op_mode, BME68X_FORCED_MODE);
    EXPECT_EQ(fake.get_data_op_mode, BME68X_FORCED_MODE);
    EXPECT_EQ(del_period, c.expected_period);
    EXPECT_EQ(tm.tm_year + 1900, 2023);
    EXPECT_EQ(tm.tm_mon + 1, 5);
    EXPECT_EQ(tm.tm_mday, 17);
    EXPECT_EQ(tm.tm_hour, 12);
    EXPECT_EQ(tm.tm_min, 3);
    EXPECT_EQ(tm.tm_sec, 9);
    EXPECT_EQ(n_fields, 1);
    EXPECT_EQ(data.temperature, 23.45f);
    EXPECT_EQ(data.status, 0xb0);
}

INSTANTIATE_TEST_SUITE_P(periods, sensor_wait_test,
                         ::testing::Values(wait_case{"fixed_settings", true, 42590, 142590},
                                           wait_case{"short_conversion", true, 10000, 110000},
                                           wait_case{"not_configured_adds_no_heating", false, 5293, 5293}),
                         [](const ::testing::TestParamInfo<wait_case> &info) { return std::string(info.param.name); });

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

// Each failure: the step's line, nothing else, status 255. A bus failure names the transfer's error; every
// other result its own text, whatever error number an earlier call left.
struct failure_case {
    const char *name;
    int8_t fake_bme68x_script::*result;
    int8_t value;
    int error_number;
    const char *expected_stderr;
    bool transfer_failed = true;
};

class sensor_failure_test : public sensor_test, public ::testing::WithParamInterface<failure_case> {};

void run_all_steps()
{
    sensor_setup_device();
    sensor_configure_forced(announce_step);
    struct tm tm;
    sensor_measure_forced(&tm);
    fputs("returned\n", stderr);
    exit(0);
}

TEST_P(sensor_failure_test, reports_the_step_and_ends_with_255)
{
    const failure_case &c = GetParam();
    fake.script.*c.result = c.value;
    fake.script.error_number = c.error_number;
    fake.script.transfer_failed = c.transfer_failed;
    tarvel.delay_us = recording_delay;
    EXPECT_EXIT(run_all_steps(), ::testing::ExitedWithCode(255), c.expected_stderr);
}

INSTANTIATE_TEST_SUITE_P(
    steps, sensor_failure_test,
    ::testing::Values(failure_case{"not_a_bme68x", &fake_bme68x_script::init_rslt, -3, ENOTTY,
                                   "^initialize BME68X: not a BME68x \\(chip identity 0x60; a BME68x reads 0x61\\)\n$"},
                      failure_case{"init_bus_failure", &fake_bme68x_script::init_rslt, -2, EREMOTEIO,
                                   "^initialize BME68X: Remote I/O error\n$"},
                      failure_case{"init_empty_slot", &fake_bme68x_script::init_rslt, -1, 0,
                                   "^initialize BME68X: sensor not set up\n$"},
                      failure_case{"conf_rejected_skips_the_step", &fake_bme68x_script::set_conf_rslt, -2, EREMOTEIO,
                                   "^set BME68X config: Remote I/O error\n$"},
                      failure_case{"conf_before_setup", &fake_bme68x_script::set_conf_rslt, -1, ENOTTY,
                                   "^set BME68X config: sensor not set up\n$"},
                      failure_case{"heater_rejected_after_the_step", &fake_bme68x_script::set_heatr_conf_rslt, -2,
                                   EREMOTEIO, "^settings report\nbme68x_set_heatr_conf: Remote I/O error\n$"},
                      failure_case{"trigger_before_setup", &fake_bme68x_script::set_op_mode_rslt, -1, 0,
                                   "^settings report\nbme68x_set_op_mode: sensor not set up\n$"},
                      failure_case{"trigger_gave_up_waiting_for_sleep", &fake_bme68x_script::set_op_mode_rslt, -2, 0,
                                   "^settings report\nbme68x_set_op_mode: the sensor did not return to sleep mode\n$",
                                   false},
                      failure_case{"read_failed", &fake_bme68x_script::get_data_rslt, -2, EREMOTEIO,
                                   "^settings report\nbme68x_get_data: Remote I/O error\n$"},
                      failure_case{"no_new_data_is_a_failure", &fake_bme68x_script::get_data_rslt, 2, 0,
                                   "^settings report\nbme68x_get_data: no new data\n$"},
                      failure_case{"warning_from_init", &fake_bme68x_script::init_rslt, 1, 0,
                                   "^initialize BME68X: sensor library result 1\n$"},
                      failure_case{"invalid_length_from_read", &fake_bme68x_script::get_data_rslt, -4, EREMOTEIO,
                                   "^settings report\nbme68x_get_data: sensor library result -4\n$"}),
    [](const ::testing::TestParamInfo<failure_case> &info) { return std::string(info.param.name); });

// Another program's set-up has reset the chip since this one's settings went in: the reading it finds was
// taken without them, so the settings go back in and the reading is taken again, once.
TEST_F(sensor_test, a_reading_of_a_reset_chip_is_taken_again_with_the_settings)
{
    fake.script.reading.temperature = 23.45f;
    fake.script.reading.status = 0xb0;
    fake.script.readings_after_reset = 1;
    sensor_setup_device();
    sensor_configure_forced();
    tarvel.delay_us = recording_delay;
    fake.calls.clear();

    struct tm tm;
    sensor_measure_forced(&tm);

    EXPECT_EQ(fake.calls, (calls{"bme68x_set_op_mode", "bme68x_get_meas_dur", "delay 142590 null", "time",
                                 "bme68x_get_data", "bme68x_set_conf", "bme68x_set_heatr_conf", "bme68x_set_op_mode",
                                 "bme68x_get_meas_dur", "delay 142590 null", "time", "bme68x_get_data"}));
    EXPECT_EQ(data.temperature, 23.45f);
    EXPECT_EQ(data.status, 0xb0);
}

// Nothing of its own to put back, a program reads what the chip holds, once: before its settings, and
// after its own set-up again, which reset the chip too.
struct reading_once_case {
    const char *name;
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
    sensor_measure_forced(&tm);
    EXPECT_EQ(fake.calls, (calls{"bme68x_set_op_mode", "bme68x_get_meas_dur",
                                 "delay " + std::to_string(c.expected_period) + " null", "time", "bme68x_get_data"}));
}

INSTANTIATE_TEST_SUITE_P(own_state, sensor_reading_once_test,
                         ::testing::Values(reading_once_case{"without_settings", false, 42590},
                                           reading_once_case{"after_its_own_setup_again", true, 142590}),
                         [](const ::testing::TestParamInfo<reading_once_case> &info) {
                             return std::string(info.param.name);
                         });

void print_calls_at_exit()
{
    std::string line = "calls:";
    for (const std::string &call : fake.calls) {
        line += " " + call;
    }
    fprintf(stderr, "%s\n", line.c_str());
}

TEST_F(sensor_test, no_new_data_is_not_retried)
{
    fake.script.get_data_rslt = BME68X_W_NO_NEW_DATA;
    fake.script.get_data_n_fields = 0;
    sensor_setup_device();
    sensor_configure_forced();
    tarvel.delay_us = recording_delay;
    fake.calls.clear();
    struct tm tm;
    EXPECT_EXIT(
        {
            atexit(print_calls_at_exit);
            sensor_measure_forced(&tm);
            exit(0);
        },
        ::testing::ExitedWithCode(255),
        "^bme68x_get_data: no new data\n"
        "calls: bme68x_set_op_mode bme68x_get_meas_dur delay 142590 null time bme68x_get_data\n$");
}

}  // namespace
