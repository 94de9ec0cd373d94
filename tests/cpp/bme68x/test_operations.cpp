/* The library's operations against the register-array fake: the exact callbacks of each operation, every
 * failure code, the polling and mode-loop bounds. */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>

#include "bme68x.h"
#include "fake_chip.h"

namespace {

using op_fn = std::function<int8_t(bme68x_dev *)>;

// The order is humidity, temperature, pressure: conf_of(5, 2, 1, 0, 8) sets os_hum to 5 and
// os_pres to 1.
bme68x_conf conf_of(uint8_t os_hum, uint8_t os_temp, uint8_t os_pres, uint8_t filter, uint8_t odr)
{
    bme68x_conf conf{};
    conf.os_hum = os_hum;
    conf.os_temp = os_temp;
    conf.os_pres = os_pres;
    conf.filter = filter;
    conf.odr = odr;
    return conf;
}

bme68x_heatr_conf heater_of(uint8_t enable, uint16_t temp, uint16_t dur)
{
    bme68x_heatr_conf heatr{};
    heatr.enable = enable;
    heatr.heatr_temp = temp;
    heatr.heatr_dur = dur;
    return heatr;
}

// The expected lists rest on these settings: os_hum 5 becomes 0x05 in 0x72, while os_temp 2 and
// os_pres 1 become 2 << 5 | 1 << 2 = 0x44 in 0x74. The struct is a local, not a constant, because
// bme68x_set_conf may correct it in place.
int8_t run_set_conf(bme68x_dev *dev)
{
    bme68x_conf conf = conf_of(5, 2, 1, 0, 8);
    return bme68x_set_conf(&conf, dev);
}

// 300 degrees gives 0x70 in 0x5a with calibration B and the fake's ambient 22. The 100 ms exceed
// the six-bit count, so they are stored as 25 times 4: 25 + 0x40 = 0x59 in 0x64.
int8_t run_set_heatr_conf(bme68x_dev *dev)
{
    const bme68x_heatr_conf heatr = heater_of(BME68X_ENABLE, 300, 100);
    return bme68x_set_heatr_conf(BME68X_FORCED_MODE, &heatr, dev);
}

// Throws the data away: its callers compare the result code and the callbacks, not the measured
// values.
int8_t run_get_data(bme68x_dev *dev)
{
    bme68x_data data{};
    uint8_t n = 0xee;
    return bme68x_get_data(BME68X_FORCED_MODE, &data, &n, dev);
}

/* The start of a reading as the sensor procedures make it: init, settings, heater. */
void configure(bme68x_dev *dev)
{
    // Init comes first because the heater value is calculated from the calibration it reads. A
    // failed ASSERT_EQ leaves only this helper, which has to return void for it; the calling test
    // goes on.
    ASSERT_EQ(bme68x_init(dev), BME68X_OK);
    ASSERT_EQ(run_set_conf(dev), BME68X_OK);
    ASSERT_EQ(run_set_heatr_conf(dev), BME68X_OK);
}

// One operation with the state it starts from. Callbacks made by prepare are dropped before op
// runs, so calls lists those of op alone.
struct sequence_case {
    std::string name;
    std::function<void(fake_chip &, bme68x_dev *)> prepare;
    op_fn op;
    std::vector<bus_call> calls;
    int8_t result;
};

// Leaves the chip as after power-on and the record without init, so its calibration and variant
// are still zero.
void nothing(fake_chip &, bme68x_dev *) {}

// The id is read before anything else is, so a wrong chip ends init after three callbacks. The
// last three reads are the calibration blocks of 23, 14 and 5 bytes.
const std::vector<bus_call> init_calls = {W(0xe0, {0xb6}), D(10000),    R(0xd0, 1), R(0xf0, 1),
                                          R(0x8a, 23),     R(0xe1, 14), R(0x00, 5)};
// The mode is read once to remember it and once more on the way to sleep. The chip already sleeps,
// so there is no mode write before the settings and no new trigger after them.
const std::vector<bus_call> set_conf_calls = {R(0x74, 1), R(0x74, 1), R(0x71, 5),
                                              W(0x71, {0x80, 0x72, 0x05, 0x73, 0x00, 0x74, 0x44, 0x75, 0x00})};

// A function, so that the sequence test and the failure test work from the same table. An
// operation added here is also run with each of its reads and writes failing, so its lambda must
// cope with that.
std::vector<sequence_case> sequence_cases()
{
    const auto configured = [](fake_chip &, bme68x_dev *dev) { configure(dev); };
    // Stops short of the heater settings, so that the operation under test is the first to write
    // them.
    const auto initialised = [](fake_chip &, bme68x_dev *dev) {
        ASSERT_EQ(bme68x_init(dev), 0);
        ASSERT_EQ(run_set_conf(dev), 0);
    };
    // In the get_data cases a poll without new data is followed by a 10 ms wait, the fifth and
    // last poll included: get_data_never_ready, which has no trigger, therefore expects five reads
    // and five waits.
    return {
        {"init", nothing, bme68x_init, init_calls, BME68X_OK},
        {"init_other_chip_id",
         [](fake_chip &chip, bme68x_dev *) { chip.regs[0xd0] = 0x60; },
         bme68x_init,
         {W(0xe0, {0xb6}), D(10000), R(0xd0, 1)},
         BME68X_E_DEV_NOT_FOUND},
        {"soft_reset", nothing, bme68x_soft_reset, {W(0xe0, {0xb6}), D(10000)}, BME68X_OK},
        {"set_conf_from_reset", nothing, run_set_conf, set_conf_calls, BME68X_OK},
        /* A chip caught in a forced cycle is put to sleep for the write and triggered again after it. */
        {"set_conf_in_forced_cycle",
         [](fake_chip &chip, bme68x_dev *) { chip.busy_mode_reads = 2; },
         run_set_conf,
         {R(0x74, 1), R(0x74, 1), W(0x74, {0x00}), D(10000), R(0x74, 1), R(0x71, 5),
          W(0x71, {0x80, 0x72, 0x05, 0x73, 0x00, 0x74, 0x44, 0x75, 0x00}), R(0x74, 1), W(0x74, {0x45})},
         BME68X_OK},
        {"set_heatr_conf_bme680",
         initialised,
         run_set_heatr_conf,
         {R(0x74, 1), W(0x5a, {0x70}), W(0x64, {0x59}), R(0x70, 2), W(0x70, {0x00, 0x71, 0x90})},
         BME68X_OK},
        {"set_heatr_conf_bme688",
         [=](fake_chip &chip, bme68x_dev *dev) {
             initialised(chip, dev);
             // Set after init, which would overwrite it with the low variant the default chip
             // reports. The variant decides the gas-run bit in 0x71: 0x10 for low and 0x20 for
             // high, on top of the 0x80 left by run_set_conf, hence 0x90 above and 0xa0 here.
             dev->variant_id = BME68X_VARIANT_GAS_HIGH;
         },
         run_set_heatr_conf,
         {R(0x74, 1), W(0x5a, {0x70}), W(0x64, {0x59}), R(0x70, 2), W(0x70, {0x00, 0x71, 0xa0})},
         BME68X_OK},
        {"set_heatr_conf_heater_off",
         initialised,
         [](bme68x_dev *dev) {
             // Switching the heater off still writes temperature and duration; the difference is
             // 0x08 in 0x70 and the gas-run bits cleared in 0x71, which leaves 0x80.
             const bme68x_heatr_conf heatr = heater_of(BME68X_DISABLE, 300, 100);
             return bme68x_set_heatr_conf(BME68X_FORCED_MODE, &heatr, dev);
         },
         {R(0x74, 1), W(0x5a, {0x70}), W(0x64, {0x59}), R(0x70, 2), W(0x70, {0x08, 0x71, 0x80})},
         BME68X_OK},
        {"set_heatr_conf_sleep_mode",
         nothing,
         [](bme68x_dev *dev) {
             // Sleep mode has no heater settings to write, so the call ends with a warning after
             // its mode read. That is why this case can do without init.
             const bme68x_heatr_conf heatr = heater_of(BME68X_ENABLE, 300, 100);
             return bme68x_set_heatr_conf(BME68X_SLEEP_MODE, &heatr, dev);
         },
         {R(0x74, 1)},
         BME68X_W_DEFINE_OP_MODE},
        {"set_op_mode_forced_from_sleep",
         configured,
         [](bme68x_dev *dev) { return bme68x_set_op_mode(BME68X_FORCED_MODE, dev); },
         {R(0x74, 1), W(0x74, {0x45})},
         BME68X_OK},
        {"set_op_mode_sleep_from_sleep",
         configured,
         [](bme68x_dev *dev) { return bme68x_set_op_mode(BME68X_SLEEP_MODE, dev); },
         {R(0x74, 1)},
         BME68X_OK},
        {"set_op_mode_waits_for_sleep",
         [](fake_chip &chip, bme68x_dev *dev) {
             configure(dev);
             // Set after configure, whose own reads of 0x74 would use the count up. Reads one and
             // two then show forced mode, each answered by the sleep value 0x44 and a wait; the
             // third shows sleep and lets 0x45 go out.
             chip.busy_mode_reads = 2;
         },
         [](bme68x_dev *dev) { return bme68x_set_op_mode(BME68X_FORCED_MODE, dev); },
         {R(0x74, 1), W(0x74, {0x44}), D(10000), R(0x74, 1), W(0x74, {0x44}), D(10000), R(0x74, 1), W(0x74, {0x45})},
         BME68X_OK},
        /* The mode is not checked: code 4 has mode bits 00. */
        {"set_op_mode_code_4",
         configured,
         [](bme68x_dev *dev) { return bme68x_set_op_mode(4, dev); },
         {R(0x74, 1), W(0x74, {0x44})},
         BME68X_OK},
        {"get_data_first_poll",
         [](fake_chip &, bme68x_dev *dev) {
             configure(dev);
             // The trigger makes the fake load its field block at once, so the first poll already
             // finds new data.
             ASSERT_EQ(bme68x_set_op_mode(BME68X_FORCED_MODE, dev), 0);
         },
         run_get_data,
         {R(0x1d, 17), R(0x5a, 1), R(0x50, 1), R(0x64, 1)},
         BME68X_OK},
        {"get_data_third_poll",
         [](fake_chip &chip, bme68x_dev *dev) {
             configure(dev);
             ASSERT_EQ(bme68x_set_op_mode(BME68X_FORCED_MODE, dev), 0);
             // Polls one and two get the reset block and the third gets the measured one, which is
             // still in regs.
             chip.stale_field_reads = 2;
         },
         run_get_data,
         {R(0x1d, 17), D(10000), R(0x1d, 17), D(10000), R(0x1d, 17), R(0x5a, 1), R(0x50, 1), R(0x64, 1)},
         BME68X_OK},
        {"get_data_never_ready",
         [](fake_chip &, bme68x_dev *dev) { configure(dev); },
         run_get_data,
         {R(0x1d, 17), D(10000), R(0x1d, 17), D(10000), R(0x1d, 17), D(10000), R(0x1d, 17), D(10000), R(0x1d, 17),
          D(10000)},
         BME68X_W_NO_NEW_DATA},
        {"get_data_sleep_mode",
         nothing,
         [](bme68x_dev *dev) {
             bme68x_data data{};
             // A value the library would not leave by chance: reading 0 afterwards proves that n
             // was written, even though no data came.
             uint8_t n = 0xee;
             const int8_t rslt = bme68x_get_data(BME68X_SLEEP_MODE, &data, &n, dev);
             EXPECT_EQ(n, 0);
             return rslt;
         },
         {},
         BME68X_W_DEFINE_OP_MODE},
        {"get_op_mode",
         [](fake_chip &chip, bme68x_dev *) { chip.busy_mode_reads = 1; },
         [](bme68x_dev *dev) {
             uint8_t mode = 0xee;
             const int8_t rslt = bme68x_get_op_mode(&mode, dev);
             // The failure test runs this same lambda with its read failing, so the output is
             // looked at only after success. The one busy read set in prepare is what makes the
             // mode differ from sleep.
             if (rslt == BME68X_OK) {
                 EXPECT_EQ(mode, BME68X_FORCED_MODE);
             }
             return rslt;
         },
         {R(0x74, 1)},
         BME68X_OK},
        {"get_conf",
         [](fake_chip &, bme68x_dev *dev) { ASSERT_EQ(run_set_conf(dev), 0); },
         [](bme68x_dev *dev) {
             bme68x_conf conf{};
             const int8_t rslt = bme68x_get_conf(&conf, dev);
             // Checked field by field against run_set_conf, which shows that the bits survive the
             // way into the registers and back.
             if (rslt == BME68X_OK) {
                 EXPECT_EQ(conf.os_hum, 5);
                 EXPECT_EQ(conf.os_temp, 2);
                 EXPECT_EQ(conf.os_pres, 1);
                 EXPECT_EQ(conf.filter, 0);
                 EXPECT_EQ(conf.odr, BME68X_ODR_NONE);
             }
             return rslt;
         },
         {R(0x71, 5)},
         BME68X_OK},
        {"get_regs",
         nothing,
         [](bme68x_dev *dev) {
             uint8_t buf[23] = {0};
             const int8_t rslt = bme68x_get_regs(0x8a, buf, 23, dev);
             // Skipped after a failed read, which leaves buf at its zeros.
             if (rslt == BME68X_OK) {
                 EXPECT_EQ(std::vector<uint8_t>(buf, buf + 23), calib_b_8a);
             }
             return rslt;
         },
         {R(0x8a, 23)},
         BME68X_OK},
    };
}

// Without it GoogleTest would describe a failing parameter by the raw bytes of the struct.
void PrintTo(const sequence_case &c, std::ostream *os)
{
    *os << c.name;
}

class operation_sequence : public testing::TestWithParam<sequence_case> {};

TEST_P(operation_sequence, makes_exactly_these_callbacks)
{
    const sequence_case &c = GetParam();
    fake_chip chip;
    bme68x_dev dev = chip.device();
    c.prepare(chip, &dev);
    // Drops what prepare caused, so that the comparison starts at the first callback of op.
    chip.calls.clear();
    EXPECT_EQ(c.op(&dev), c.result);
    EXPECT_EQ(chip.calls, c.calls);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(bme68x, operation_sequence, testing::ValuesIn(sequence_cases()),
                         [](const testing::TestParamInfo<sequence_case> &info) { return info.param.name; });

/* For each operation and each transfer it makes, a failure of that transfer, positive or negative, gives -2
 * and nothing after it happens, except the wait that belongs to a reset or sleep write. */
TEST(bme68x_failures, any_failed_transfer_gives_com_fail_and_stops)
{
    for (const sequence_case &c : sequence_cases()) {
        fake_chip baseline_chip;
        bme68x_dev baseline_dev = baseline_chip.device();
        c.prepare(baseline_chip, &baseline_dev);
        baseline_chip.calls.clear();
        c.op(&baseline_dev);
        // What op does when nothing fails. Each k below picks one of these callbacks, and the part
        // up to k is what must happen again.
        const std::vector<bus_call> baseline = baseline_chip.calls;

        for (size_t k = 0; k < baseline.size(); k++) {
            // A wait returns nothing, so it has no way to fail.
            if (baseline[k].op == bus_call::delay) {
                continue;
            }
            for (const int8_t fail_result : {int8_t{1}, int8_t{-1}}) {
                SCOPED_TRACE(c.name + ", failing call " + std::to_string(k) + ", result " +
                             std::to_string(fail_result));
                // A fresh chip for each run, since the failed attempt before it may have left
                // registers and counters half changed.
                fake_chip chip;
                bme68x_dev dev = chip.device();
                c.prepare(chip, &dev);
                chip.calls.clear();
                // Set only now: prepare has to succeed, and after the clear index k counts from
                // the first callback of op.
                chip.fail_at = static_cast<long>(k);
                chip.fail_result = fail_result;

                // k + 1 entries, as the failing call is itself recorded.
                std::vector<bus_call> expected(baseline.begin(), baseline.begin() + static_cast<long>(k) + 1);
                // For init with k = 0 this expects the reset write and its 10 ms wait. A failed
                // read gets no such wait: with get_data_third_poll and k = 0 the list ends at the
                // read of 0x1d, although a wait follows it in the baseline.
                if (baseline[k].op == bus_call::write && k + 1 < baseline.size() &&
                    baseline[k + 1].op == bus_call::delay) {
                    expected.push_back(baseline[k + 1]);
                }
                EXPECT_EQ(c.op(&dev), BME68X_E_COM_FAIL);
                EXPECT_EQ(chip.calls, expected);
                // The callback's own value stays available in the record, while the return value
                // is the same for both signs.
                EXPECT_EQ(dev.intf_rslt, fail_result);
            }
        }
    }
}

/* The vendor's init ignores a failed reset write (no wait, and it reports success if the rest works). Here
 * the wait still happens, since the command may have reached the chip, and init reports the failure. */
TEST(bme68x_failures, failed_reset_write_waits_and_fails_init)
{
    fake_chip chip;
    bme68x_dev dev = chip.device();
    // No preparation came before, so index 0 is the reset write.
    chip.fail_at = 0;
    EXPECT_EQ(bme68x_init(&dev), BME68X_E_COM_FAIL);
    // The outer parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(chip.calls, (std::vector<bus_call>{W(0xe0, {0xb6}), D(10000)}));
}

/* A chip that never reads back sleep: the wait covers the longest forced cycle (4,032 ms of heating and
 * 99.517 ms of conversion) in 10 ms passes, ceil(4,131,517 / 10,000) = 414, then gives up. */
TEST(bme68x_mode_loop, gives_up_after_the_longest_forced_cycle)
{
    constexpr uint32_t passes = 414;
    // One count on either side of the limit: with 414 busy reads the 415th shows sleep and the
    // trigger goes out, with 415 it still shows forced mode and the call gives up.
    for (const uint32_t busy : {passes, passes + 1}) {
        SCOPED_TRACE("busy for " + std::to_string(busy) + " reads");
        fake_chip chip;
        bme68x_dev dev = chip.device();
        configure(&dev);
        chip.calls.clear();
        // After configure, which reads 0x74 several times and would take from the count.
        chip.busy_mode_reads = busy;
        const int8_t rslt = bme68x_set_op_mode(BME68X_FORCED_MODE, &dev);

        std::vector<bus_call> expected;
        for (uint32_t i = 0; i < passes; i++) {
            expected.push_back(R(0x74, 1));
            expected.push_back(W(0x74, {0x44}));
            expected.push_back(D(10000));
        }
        // The last wait is followed by one more read in both cases; only then is it decided
        // whether to trigger or to fail.
        expected.push_back(R(0x74, 1));
        if (busy == passes) {
            EXPECT_EQ(rslt, BME68X_OK);
            expected.push_back(W(0x74, {0x45}));
        } else {
            EXPECT_EQ(rslt, BME68X_E_COM_FAIL);
        }
        EXPECT_EQ(chip.calls, expected);
    }
}

/* info_msg tells about the corrections of the last set_conf only. */
TEST(bme68x_set_conf, info_msg_reports_its_own_corrections)
{
    fake_chip chip;
    bme68x_dev dev = chip.device();
    // All five values lie above their range. The corrected ones are written back to the caller's
    // struct, as the check of odr shows: 9 becomes BME68X_ODR_NONE.
    bme68x_conf over = conf_of(6, 6, 6, 8, 9);
    ASSERT_EQ(bme68x_set_conf(&over, &dev), BME68X_OK);
    EXPECT_EQ(dev.info_msg, BME68X_I_PARAM_CORR);
    EXPECT_EQ(over.odr, BME68X_ODR_NONE);
    // The same dev again: a flag left from the first call would show up here.
    bme68x_conf valid = conf_of(5, 2, 1, 0, 8);
    ASSERT_EQ(bme68x_set_conf(&valid, &dev), BME68X_OK);
    EXPECT_EQ(dev.info_msg, 0);
}

// calls is empty where the length is refused, since the check comes before the bus is used.
struct set_regs_case {
    uint32_t n;
    int8_t result;
    std::vector<bus_call> calls;
};

TEST(bme68x_set_regs, one_interleaved_write_of_one_to_ten_registers)
{
    // Eleven entries although ten is the limit, so that the case with n = 11 still passes arrays
    // of the length it claims. The first address travels as the register of the write, so n
    // registers take 2n - 1 bytes: 19 for ten.
    const uint8_t addrs[11] = {0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60, 0x61, 0x62, 0x63, 0x64};
    const uint8_t values[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::vector<set_regs_case> cases = {
        {0, BME68X_E_INVALID_LENGTH, {}},
        {1, BME68X_OK, {W(0x5a, {1})}},
        {2, BME68X_OK, {W(0x5a, {1, 0x5b, 2})}},
        {10,
         BME68X_OK,
         {W(0x5a, {1, 0x5b, 2, 0x5c, 3, 0x5d, 4, 0x5e, 5, 0x5f, 6, 0x60, 7, 0x61, 8, 0x62, 9, 0x63, 10})}},
        {11, BME68X_E_INVALID_LENGTH, {}},
    };
    for (const set_regs_case &c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        fake_chip chip;
        bme68x_dev dev = chip.device();
        EXPECT_EQ(bme68x_set_regs(addrs, values, c.n, &dev), c.result);
        EXPECT_EQ(chip.calls, c.calls);
        // The fake takes the pairs apart again, so this proves that values land at their own
        // addresses. None of these registers has a side effect in the fake.
        if (c.result == BME68X_OK) {
            for (uint32_t i = 0; i < c.n; i++) {
                EXPECT_EQ(chip.regs[addrs[i]], values[i]);
            }
        }
    }
}

// An operation without an expected result; the tests that use it bring their own.
struct null_case {
    std::string name;
    op_fn op;
};

// The operations that talk to the chip, each with valid arguments, so that an error can come only
// from the device record. The null and SPI tests share the list; bme68x_get_meas_dur has its own
// test because it makes no callback and returns a time, not a code.
std::vector<null_case> io_operations()
{
    return {
        {"init", bme68x_init},
        {"soft_reset", bme68x_soft_reset},
        {"set_regs",
         [](bme68x_dev *dev) {
             const uint8_t reg = 0x74, value = 0;
             return bme68x_set_regs(&reg, &value, 1, dev);
         }},
        {"get_regs",
         [](bme68x_dev *dev) {
             uint8_t value = 0;
             return bme68x_get_regs(0xd0, &value, 1, dev);
         }},
        {"set_op_mode", [](bme68x_dev *dev) { return bme68x_set_op_mode(BME68X_FORCED_MODE, dev); }},
        {"get_op_mode",
         [](bme68x_dev *dev) {
             uint8_t mode = 0;
             return bme68x_get_op_mode(&mode, dev);
         }},
        {"set_conf", run_set_conf},
        {"get_conf",
         [](bme68x_dev *dev) {
             bme68x_conf conf{};
             return bme68x_get_conf(&conf, dev);
         }},
        {"set_heatr_conf", run_set_heatr_conf},
        {"get_data", run_get_data},
    };
}

TEST(bme68x_null_checks, missing_record_or_callback_gives_null_ptr_without_traffic)
{
    const std::vector<std::pair<std::string, std::function<void(bme68x_dev &)>>> breakages = {
        {"read", [](bme68x_dev &dev) { dev.read = nullptr; }},
        {"write", [](bme68x_dev &dev) { dev.write = nullptr; }},
        {"delay_us", [](bme68x_dev &dev) { dev.delay_us = nullptr; }},
    };
    for (const null_case &c : io_operations()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op(nullptr), BME68X_E_NULL_PTR);
        // Each callback is missing in turn, and each operation must refuse even if it would not
        // need that one: bme68x_soft_reset never reads, yet a record without read is rejected.
        for (const auto &breakage : breakages) {
            SCOPED_TRACE("no " + breakage.first);
            fake_chip chip;
            bme68x_dev dev = chip.device();
            breakage.second(dev);
            EXPECT_EQ(c.op(&dev), BME68X_E_NULL_PTR);
            EXPECT_TRUE(chip.calls.empty());
        }
    }
}

TEST(bme68x_null_checks, missing_argument_gives_null_ptr)
{
    const uint8_t byte = 0;
    // Must still be 0xee after each case: bme68x_get_data with no data pointer has to return
    // before it touches n.
    uint8_t n = 0xee;
    bme68x_data data{};
    const std::vector<std::pair<null_case, std::vector<bus_call>>> cases = {
        {{"set_regs_addr", [&](bme68x_dev *dev) { return bme68x_set_regs(nullptr, &byte, 1, dev); }}, {}},
        {{"set_regs_data", [&](bme68x_dev *dev) { return bme68x_set_regs(&byte, nullptr, 1, dev); }}, {}},
        {{"get_regs_buf", [](bme68x_dev *dev) { return bme68x_get_regs(0xd0, nullptr, 1, dev); }}, {}},
        {{"get_op_mode_out", [](bme68x_dev *dev) { return bme68x_get_op_mode(nullptr, dev); }}, {}},
        {{"get_conf_conf", [](bme68x_dev *dev) { return bme68x_get_conf(nullptr, dev); }}, {}},
        {{"set_heatr_conf_conf",
          [](bme68x_dev *dev) { return bme68x_set_heatr_conf(BME68X_FORCED_MODE, nullptr, dev); }},
         {}},
        {{"get_data_data", [&](bme68x_dev *dev) { return bme68x_get_data(BME68X_FORCED_MODE, nullptr, &n, dev); }}, {}},
        /* These two find the missing argument only after their reads, as the vendor's library does. */
        {{"set_conf_conf", [](bme68x_dev *dev) { return bme68x_set_conf(nullptr, dev); }}, {R(0x74, 1), R(0x74, 1)}},
        {{"get_data_n",
          [&](bme68x_dev *dev) {
              // Part of the operation here, so its read and write of 0x74 head the expected list.
              // The value is 0x01 and not 0x45 because no settings were written to this chip.
              EXPECT_EQ(bme68x_set_op_mode(BME68X_FORCED_MODE, dev), 0);
              return bme68x_get_data(BME68X_FORCED_MODE, &data, nullptr, dev);
          }},
         {R(0x74, 1), W(0x74, {0x01}), R(0x1d, 17), R(0x5a, 1), R(0x50, 1), R(0x64, 1)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first.name);
        fake_chip chip;
        bme68x_dev dev = chip.device();
        EXPECT_EQ(c.first.op(&dev), BME68X_E_NULL_PTR);
        EXPECT_EQ(chip.calls, c.second);
        EXPECT_EQ(n, 0xee);
    }
}

/* Only I2C addressing is implemented; an SPI record must not send I2C-style traffic. */
TEST(bme68x_interface, spi_record_fails_without_traffic)
{
    for (const null_case &c : io_operations()) {
        SCOPED_TRACE(c.name);
        fake_chip chip;
        bme68x_dev dev = chip.device();
        dev.intf = BME68X_SPI_INTF;
        EXPECT_EQ(c.op(&dev), BME68X_E_COM_FAIL);
        // Waits are allowed because the one that belongs to a reset happens even when its write
        // fails; a read or write in the list would be bus traffic.
        for (const bus_call &call : chip.calls) {
            EXPECT_EQ(call.op, bus_call::delay);
        }
    }
}

TEST(bme68x_init_record, fills_identity_variant_and_calibration)
{
    for (const uint8_t variant : {BME68X_VARIANT_GAS_LOW, BME68X_VARIANT_GAS_HIGH}) {
        // The variant goes in through register 0xf0, so finding it in the record shows that init
        // read it from the chip.
        fake_chip chip(variant, calib_b_8a, calib_b_e1, calib_b_00);
        bme68x_dev dev = chip.device();
        ASSERT_EQ(bme68x_init(&dev), BME68X_OK);
        EXPECT_EQ(dev.chip_id, BME68X_CHIP_ID);
        EXPECT_EQ(dev.variant_id, variant);
        EXPECT_EQ(dev.calib.par_t1, 26242);
        EXPECT_EQ(dev.calib.par_gh2, -11838);
        // The upper nibble of register 0x04 taken as signed: 0xea gives 0xe, which is 14 - 16 =
        // -2.
        EXPECT_EQ(dev.calib.range_sw_err, -2);
    }
}

struct meas_dur_case {
    uint8_t mode;
    bme68x_conf conf;
    uint32_t us;
};

TEST(bme68x_meas_dur, conversion_time_in_microseconds)
{
    // The first two rows differ in filter and odr alone, which do not change the time. Parallel
    // mode comes out 1,000 us shorter than forced and sequential mode.
    const std::vector<meas_dur_case> cases = {
        {BME68X_FORCED_MODE, conf_of(5, 2, 1, 0, 8), 42590},
        {BME68X_FORCED_MODE, conf_of(5, 2, 1, 7, 3), 42590},
        {BME68X_SEQUENTIAL_MODE, conf_of(5, 2, 1, 0, 8), 42590},
        {BME68X_PARALLEL_MODE, conf_of(5, 2, 1, 0, 8), 41590},
    };
    // A copy, because cases is const and the call is given a pointer to a conf that can be
    // modified.
    for (meas_dur_case c : cases) {
        fake_chip chip;
        bme68x_dev dev = chip.device();
        EXPECT_EQ(bme68x_get_meas_dur(c.mode, &c.conf, &dev), c.us);
        EXPECT_TRUE(chip.calls.empty());
    }
    fake_chip chip;
    bme68x_dev dev = chip.device();
    bme68x_conf conf = conf_of(5, 2, 1, 0, 8);
    // The return value is a time and has no room for an error code, so bad input gives 0.
    EXPECT_EQ(bme68x_get_meas_dur(BME68X_FORCED_MODE, nullptr, &dev), 0u);
    EXPECT_EQ(bme68x_get_meas_dur(BME68X_FORCED_MODE, &conf, nullptr), 0u);
    // The callbacks are checked although this calculation calls none of them.
    dev.delay_us = nullptr;
    EXPECT_EQ(bme68x_get_meas_dur(BME68X_FORCED_MODE, &conf, &dev), 0u);
}

}  // namespace
