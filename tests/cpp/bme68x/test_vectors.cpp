/* The library against the vendor's recorded figures: every callback of each run, every result, every float
 * of the data record bit for bit, the decoded calibration, and the heater and duration tables. */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bme68x.h"
#include "bme68x_compensation.h"
#include "fake_chip.h"
#include "replay_bus.h"

using nlohmann::json;

namespace {

// Feeds the recorded bus calls of each run to a replay_bus, drives the library over the device it
// hands out, and compares the outcome with figures from the same JSON document. Two tests share
// replay_full_run, whose library calls must keep the recorded order because the bus plays back one
// list. The heater and duration test has no traffic to replay: it takes a recorded calibration,
// calls the calculations directly, and reads what was written from the registers of a fake_chip.
// The parsed document is shared by the tests and never changed.
const json &vectors()
{
    // The static is built on the first call and lives until the program ends, so the references
    // that callers take into it stay valid across tests.
    static const json parsed = [] {
        std::ifstream in(TARVEL_BME68X_VECTORS);
        if (!in) {
            // The empty object lets the program carry on after the failure is recorded; a later
            // at("vectors") on it throws, which the test framework reports as a failure of that
            // test.
            ADD_FAILURE() << "cannot open " << TARVEL_BME68X_VECTORS;
            return json::object();
        }
        return json::parse(in);
    }();
    return parsed;
}

// Comparing bits is stricter than comparing floats: 0.0f and -0.0f differ, while a NaN matches a
// NaN of the same pattern. For example 1.0f gives 0x3f800000.
uint32_t float_bits(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Ties a JSON key to a getter that widens the member to long, so signed and unsigned members of
// different widths can be compared in one loop.
struct calib_field {
    const char *name;
    std::function<long(const bme68x_calib_data &)> get;
};

// The member name doubles as the JSON key: CALIB_FIELD(par_t1) yields "par_t1" and a lambda
// returning c.par_t1. Renaming a member therefore breaks the lookup in the recorded data.
#define CALIB_FIELD(f) {#f, [](const bme68x_calib_data &c) { return static_cast<long>(c.f); }}
const std::vector<calib_field> calib_fields = {
    CALIB_FIELD(par_t1),       CALIB_FIELD(par_t2),       CALIB_FIELD(par_t3),  CALIB_FIELD(par_p1),
    CALIB_FIELD(par_p2),       CALIB_FIELD(par_p3),       CALIB_FIELD(par_p4),  CALIB_FIELD(par_p5),
    CALIB_FIELD(par_p6),       CALIB_FIELD(par_p7),       CALIB_FIELD(par_p8),  CALIB_FIELD(par_p9),
    CALIB_FIELD(par_p10),      CALIB_FIELD(par_h1),       CALIB_FIELD(par_h2),  CALIB_FIELD(par_h3),
    CALIB_FIELD(par_h4),       CALIB_FIELD(par_h5),       CALIB_FIELD(par_h6),  CALIB_FIELD(par_h7),
    CALIB_FIELD(par_gh1),      CALIB_FIELD(par_gh2),      CALIB_FIELD(par_gh3), CALIB_FIELD(res_heat_range),
    CALIB_FIELD(res_heat_val), CALIB_FIELD(range_sw_err),
};
#undef CALIB_FIELD

void expect_calib(const bme68x_calib_data &calib, const json &expected)
{
    // Equal sizes, together with the lookup of each name below, mean that no recorded key goes
    // unchecked. A mismatch leaves only this function; the caller continues with its run.
    ASSERT_EQ(expected.size(), calib_fields.size());
    for (const calib_field &field : calib_fields) {
        EXPECT_EQ(field.get(calib), expected.at(field.name).get<long>()) << field.name;
    }
}

/* The recorded results of a full run: either top level (sequences) or under "results" (vectors). */
const json &result_of(const json &run, const char *name)
{
    return run.contains("results") ? run.at("results").at(name) : run.at(name);
}

/* init, set_conf(5, 2, 1, 0, 8), set_heatr_conf(forced, on, 300 C, 100 ms), set_op_mode(forced),
 * get_meas_dur, get_data, as the vendor figures were recorded. */
void replay_full_run(const json &run)
{
    // The bus gets the whole call list up front, and each library call below consumes its share.
    // Runs without a recorded ambient temperature use 22.
    replay_bus bus(run.at("calls"));
    bme68x_dev dev = bus.device(static_cast<int8_t>(run.value("amb_temp", 22)));

    EXPECT_EQ(bme68x_init(&dev), result_of(run, "init_rslt").get<int>());
    // The two kinds of run store the variant and the calibration under different keys, so
    // whichever key is present decides.
    const json &variant = run.contains("variant_id") ? run.at("variant_id") : run.at("variant_id_stored");
    EXPECT_EQ(dev.variant_id, variant.get<uint32_t>());
    expect_calib(dev.calib,
                 run.contains("calib_decoded") ? run.at("calib_decoded") : run.at("calib_decoded_by_library"));

    bme68x_conf conf{};
    conf.os_hum = BME68X_OS_16X;
    conf.os_temp = BME68X_OS_2X;
    conf.os_pres = BME68X_OS_1X;
    conf.filter = BME68X_FILTER_OFF;
    conf.odr = BME68X_ODR_NONE;
    EXPECT_EQ(bme68x_set_conf(&conf, &dev), result_of(run, "set_conf_rslt").get<int>());

    bme68x_heatr_conf heatr{};
    heatr.enable = BME68X_ENABLE;
    heatr.heatr_temp = 300;
    heatr.heatr_dur = 100;
    EXPECT_EQ(bme68x_set_heatr_conf(BME68X_FORCED_MODE, &heatr, &dev),
              result_of(run, "set_heatr_conf_rslt").get<int>());
    EXPECT_EQ(bme68x_set_op_mode(BME68X_FORCED_MODE, &dev), result_of(run, "set_op_mode_rslt").get<int>());
    // This takes conf as bme68x_set_conf left it, since that call receives a pointer to a
    // non-const record.
    EXPECT_EQ(bme68x_get_meas_dur(BME68X_FORCED_MODE, &conf, &dev), run.at("meas_dur_us").get<uint32_t>());

    /* The recorder filled the record with these before the read, so untouched fields show. */
    bme68x_data data{};
    data.temperature = data.pressure = data.humidity = data.gas_resistance = -999.0f;
    data.res_heat = data.idac = data.gas_wait = 0xee;
    // Like the record's fields, the count starts at a marker, so a read that leaves it alone shows
    // up as 238 and not as a plausible 0.
    uint8_t n_data = 0xee;
    EXPECT_EQ(bme68x_get_data(BME68X_FORCED_MODE, &data, &n_data, &dev), result_of(run, "get_data_rslt").get<int>());
    EXPECT_EQ(n_data, result_of(run, "n_data").get<int>());
    // Matching results are not enough: a library that skipped a transfer at the end would pass the
    // other checks. With 40 recorded calls and 38 made, this reports 2.
    EXPECT_TRUE(bus.finished()) << bus.calls.size() - bus.next << " recorded calls were not made";

    // This figure is recorded as a JSON number and not as a bit pattern, so it is narrowed to
    // float before the bits are compared.
    EXPECT_EQ(float_bits(dev.calib.t_fine), float_bits(run.at("t_fine").get<float>()));
    const json &expected = run.at("data");
    EXPECT_EQ(float_bits(data.temperature), hex_value(expected.at("temperature_bits")));
    EXPECT_EQ(float_bits(data.pressure), hex_value(expected.at("pressure_bits")));
    EXPECT_EQ(float_bits(data.humidity), hex_value(expected.at("humidity_bits")));
    EXPECT_EQ(float_bits(data.gas_resistance), hex_value(expected.at("gas_resistance_bits")));
    EXPECT_EQ(data.status, hex_value(expected.at("status")));
    EXPECT_EQ(data.gas_index, expected.at("gas_index").get<int>());
    EXPECT_EQ(data.meas_index, expected.at("meas_index").get<int>());
    EXPECT_EQ(data.res_heat, hex_value(expected.at("res_heat")));
    EXPECT_EQ(data.idac, hex_value(expected.at("idac")));
    EXPECT_EQ(data.gas_wait, hex_value(expected.at("gas_wait")));
}

TEST(bme68x_vectors, file_holds_the_runs)
{
    // The assertion ends the test before at() could throw on a missing key. The emptiness checks
    // matter because the loops in the other tests would pass without checking anything if their
    // lists were empty.
    ASSERT_TRUE(vectors().contains("vectors"));
    EXPECT_FALSE(vectors().at("vectors").empty());
    EXPECT_FALSE(vectors().at("sequences").empty());
    EXPECT_FALSE(vectors().at("heater_and_duration_tables_by_calibration").empty());
}

TEST(bme68x_vectors, readings_match_bit_for_bit)
{
    for (const json &vector : vectors().at("vectors")) {
        // The checks sit in a shared function, so the trace is what tells which run a failure
        // belongs to.
        SCOPED_TRACE(vector.at("name").get<std::string>());
        replay_full_run(vector);
    }
}

/* None of the recorded runs has a failing reset write, the one place where this library departs from the
 * recorded traffic; that case is covered against the register-array fake. */
TEST(bme68x_vectors, sequences_match)
{
    for (const auto &[name, run] : vectors().at("sequences").items()) {
        SCOPED_TRACE(name);
        // The scenario decides which library calls are made, and they have to be the ones that the
        // run's call list was recorded from.
        const std::string scenario = run.at("scenario");
        if (scenario == "full") {
            replay_full_run(run);
        } else if (scenario == "initonly") {
            replay_bus bus(run.at("calls"));
            bme68x_dev dev = bus.device(22);
            EXPECT_EQ(bme68x_init(&dev), run.at("init_rslt").get<int>());
            EXPECT_EQ(dev.variant_id, run.at("variant_id_stored").get<uint32_t>());
            EXPECT_TRUE(bus.finished());
        } else if (scenario == "setregs_len") {
            // Eleven entries, so that the longest length requested below still reads inside both
            // arrays.
            const uint8_t addrs[11] = {0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60, 0x61, 0x62, 0x63, 0x64};
            const uint8_t values[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
            replay_bus bus(run.at("calls"));
            bme68x_dev dev = bus.device(22);
            // One bus serves all three calls, so the order of lengths 0, 11, 10 is part of the
            // recording and cannot be rearranged.
            EXPECT_EQ(bme68x_set_regs(addrs, values, 0, &dev), run.at("set_regs_len0").get<int>());
            EXPECT_EQ(bme68x_set_regs(addrs, values, 11, &dev), run.at("set_regs_len11").get<int>());
            EXPECT_EQ(bme68x_set_regs(addrs, values, 10, &dev), run.at("set_regs_len10").get<int>());
            EXPECT_TRUE(bus.finished());
        } else {
            // A scenario added to the data without a branch here fails and is not silently
            // skipped.
            ADD_FAILURE() << "unknown scenario " << scenario;
        }
    }
}

// Fills only the five heater fields and leaves the others zero, so the result does not suit checks
// of temperature, pressure or humidity.
bme68x_calib_data calib_from(const json &decoded)
{
    bme68x_calib_data calib{};
    calib.par_gh1 = decoded.at("par_gh1").get<int8_t>();
    calib.par_gh2 = decoded.at("par_gh2").get<int16_t>();
    calib.par_gh3 = decoded.at("par_gh3").get<int8_t>();
    calib.res_heat_range = decoded.at("res_heat_range").get<uint8_t>();
    calib.res_heat_val = decoded.at("res_heat_val").get<int8_t>();
    return calib;
}

TEST(bme68x_vectors, heater_and_duration_tables)
{
    for (const auto &[name, table] : vectors().at("heater_and_duration_tables_by_calibration").items()) {
        SCOPED_TRACE("calibration " + name);
        const bme68x_calib_data calib = calib_from(table.at("calib_decoded"));
        for (const auto &[temp, byte] : table.at("res_heat_by_temp_amb22").items()) {
            // JSON object keys are strings, so a key "300" becomes the target temperature 300. The
            // ambient argument 22 has to agree with the table, which was recorded for that value.
            EXPECT_EQ(bme68x_calc_res_heat(static_cast<uint16_t>(std::stoi(temp)), 22, &calib), hex_value(byte))
                << temp << " C";
        }
        for (const auto &[ms, byte] : table.at("gas_wait_by_ms").items()) {
            EXPECT_EQ(bme68x_calc_gas_wait(static_cast<uint16_t>(std::stoi(ms))), hex_value(byte)) << ms << " ms";
        }

        for (const uint8_t enable : {0, 2}) {
            // A new chip for each enable value keeps registers written in one pass from satisfying
            // the checks of the next.
            fake_chip chip;
            bme68x_dev dev = chip.device();
            // The calibration is placed in the device directly, because bme68x_init is not called
            // here to read one.
            dev.calib = calib;
            bme68x_heatr_conf heatr{};
            heatr.enable = enable;
            heatr.heatr_temp = 300;
            heatr.heatr_dur = 100;
            EXPECT_EQ(bme68x_set_heatr_conf(BME68X_FORCED_MODE, &heatr, &dev), BME68X_OK);
            // Builds keys such as "enable0_ctrl_gas_0" and "enable2_ctrl_gas_1", for registers
            // 0x70 and 0x71.
            const std::string key = "enable" + std::to_string(enable);
            EXPECT_EQ(chip.regs[0x70], hex_value(table.at(key + "_ctrl_gas_0"))) << key;
            EXPECT_EQ(chip.regs[0x71], hex_value(table.at(key + "_ctrl_gas_1"))) << key;
        }

        const json &clamp = table.at("set_conf_7_9_6_8_3");
        fake_chip chip;
        bme68x_dev dev = chip.device();
        // The values follow the order os_hum, os_temp, os_pres, filter, odr. The call may alter
        // them in place, so conf itself is compared with conf_after.
        bme68x_conf conf{7, 9, 6, 8, 3};
        EXPECT_EQ(bme68x_set_conf(&conf, &dev), clamp.at("rslt").get<int>());
        EXPECT_EQ(dev.info_msg, clamp.at("info_msg").get<int>());
        EXPECT_EQ((std::vector<int>{conf.os_hum, conf.os_temp, conf.os_pres, conf.filter, conf.odr}),
                  clamp.at("conf_after").get<std::vector<int>>());
        // Covers 0x71 to 0x75. The failure message prints the register in decimal, so 0x71 appears
        // as 113.
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(chip.regs[0x71 + i], hex_value(clamp.at("regs_0x71_0x75")[i])) << "register " << 0x71 + i;
        }

        const json &dur = table.at("meas_dur_us");
        // Applies one oversampling setting to all three measurements, so
        // meas_dur(BME68X_FORCED_MODE, 5) belongs to "forced_5_5_5". The configuration is local,
        // so a correction made in one call cannot reach the next.
        const auto meas_dur = [&](uint8_t mode, uint8_t os) {
            bme68x_conf c{os, os, os, 0, 0};
            return bme68x_get_meas_dur(mode, &c, &dev);
        };
        EXPECT_EQ(meas_dur(BME68X_FORCED_MODE, 1), dur.at("forced_1_1_1").get<uint32_t>());
        EXPECT_EQ(meas_dur(BME68X_PARALLEL_MODE, 1), dur.at("parallel_1_1_1").get<uint32_t>());
        EXPECT_EQ(meas_dur(BME68X_FORCED_MODE, 0), dur.at("forced_0_0_0").get<uint32_t>());
        EXPECT_EQ(meas_dur(BME68X_FORCED_MODE, 5), dur.at("forced_5_5_5").get<uint32_t>());
        bme68x_conf over{9, 9, 9, 0, 0};
        // The same device went through bme68x_set_conf above, so the message is cleared first; the
        // flag checked at the end can then only come from this duration call.
        dev.info_msg = 0;
        EXPECT_EQ(bme68x_get_meas_dur(BME68X_FORCED_MODE, &over, &dev), dur.at("forced_9_9_9_clamped").get<uint32_t>());
        EXPECT_EQ((std::vector<int>{over.os_hum, over.os_temp, over.os_pres}),
                  dur.at("conf_after_9_9_9").get<std::vector<int>>());
        EXPECT_EQ(dev.info_msg, BME68X_I_PARAM_CORR);
    }
}

}  // namespace
