/* The chip model read through the project's own sensor library, as the front ends use it: what the model was
 * given comes back within one step of the ADC. */
#include <gtest/gtest.h>

#include <stdio.h>

#include <cmath>
#include <string>

#include "bme68x.h"
#include "bme68x_compensation.h"
#include "chip_bus.h"

namespace {

/* Register read as one address write and one read message; register write as one message. */
int8_t bus_read(uint8_t reg, uint8_t *data, uint32_t len, void *intf_ptr)
{
    chip_bus *bus = static_cast<chip_bus *>(intf_ptr);
    sim_chip_write(&bus->chip, &reg, 1, bus->now_us);
    sim_chip_read(&bus->chip, data, len, bus->now_us);
    return 0;
}

int8_t bus_write(uint8_t reg, const uint8_t *data, uint32_t len, void *intf_ptr)
{
    chip_bus *bus = static_cast<chip_bus *>(intf_ptr);
    std::vector<uint8_t> msg(1, reg);
    msg.insert(msg.end(), data, data + len);
    sim_chip_write(&bus->chip, msg.data(), msg.size(), bus->now_us);
    return 0;
}

void bus_delay(uint32_t period_us, void *intf_ptr)
{
    static_cast<chip_bus *>(intf_ptr)->now_us += period_us;
}

struct reading {
    bme68x_data data;
    uint8_t n_fields;
};

/* init, the front ends' settings (humidity x16, temperature x2, pressure x1, no filter, no odr), heater
 * 300 degrees for 100 ms, one forced trigger, the conversion and heating time, then the data. */
reading read_once(chip_bus &bus)
{
    bme68x_dev dev{};
    dev.intf = BME68X_I2C_INTF;
    dev.intf_ptr = &bus;
    dev.read = bus_read;
    dev.write = bus_write;
    dev.delay_us = bus_delay;
    dev.amb_temp = 25;
    EXPECT_EQ(bme68x_init(&dev), BME68X_OK);

    bme68x_conf conf{};
    conf.os_hum = BME68X_OS_16X;
    conf.os_temp = BME68X_OS_2X;
    conf.os_pres = BME68X_OS_1X;
    conf.filter = BME68X_FILTER_OFF;
    conf.odr = BME68X_ODR_NONE;
    EXPECT_EQ(bme68x_set_conf(&conf, &dev), BME68X_OK);

    bme68x_heatr_conf heatr_conf{};
    heatr_conf.enable = BME68X_ENABLE;
    heatr_conf.heatr_temp = 300;
    heatr_conf.heatr_dur = 100;
    EXPECT_EQ(bme68x_set_heatr_conf(BME68X_FORCED_MODE, &heatr_conf, &dev), BME68X_OK);

    EXPECT_EQ(bme68x_set_op_mode(BME68X_FORCED_MODE, &dev), BME68X_OK);
    bus.now_us += bme68x_get_meas_dur(BME68X_FORCED_MODE, &conf, &dev) + uint64_t{heatr_conf.heatr_dur} * 1000;

    reading r{};
    EXPECT_EQ(bme68x_get_data(BME68X_FORCED_MODE, &r.data, &r.n_fields, &dev), BME68X_OK);
    return r;
}

/* The larger of the two steps around adc: how far apart neighbouring raw values read. */
template <typename F>
double one_step(F f, uint32_t adc)
{
    return std::fmax(std::fabs(f(adc + 1) - f(adc)), std::fabs(f(adc) - f(adc - 1)));
}

struct field_raw {
    uint32_t temp_adc, pres_adc;
    uint16_t hum_adc, gas_adc;
    uint8_t gas_range;
};

/* The raw values as the chip's field registers hold them after the cycle. */
field_raw field_raw_of(const sim_chip &chip)
{
    const uint8_t *f = &chip.regs[0x1d];
    const uint8_t *gas = chip.config.variant_id == 0x01 ? &f[15] : &f[13];
    field_raw raw{};
    raw.pres_adc = (uint32_t{f[2]} << 12) | (uint32_t{f[3]} << 4) | (f[4] >> 4);
    raw.temp_adc = (uint32_t{f[5]} << 12) | (uint32_t{f[6]} << 4) | (f[7] >> 4);
    raw.hum_adc = static_cast<uint16_t>((f[8] << 8) | f[9]);
    raw.gas_adc = static_cast<uint16_t>((gas[0] << 2) | (gas[1] >> 6));
    raw.gas_range = gas[1] & 0x0f;
    return raw;
}

struct round_trip_case {
    const char *name;
    uint8_t variant_id;
    sim_environment env;
    int gas_range; /* -1: whatever the resistance needs */
};

const round_trip_case cases[] = {
    {"defaults, high", 0x01, {23.4567, 100852.31, 41.2719, 12350.0}, -1},
    {"defaults, low", 0x00, {23.4567, 100852.31, 41.2719, 12350.0}, -1},
    {"frost, high", 0x01, {-12.5, 101800.0, 70.0, 4194.6}, -1},
    {"frost, low", 0x00, {-12.5, 101800.0, 70.0, 4194.6}, -1},
    {"arctic, high", 0x01, {-38.75, 98000.0, 12.5, 80000.0}, -1},
    {"arctic, low", 0x00, {-38.75, 98000.0, 12.5, 80000.0}, -1},
    {"bone dry, high", 0x01, {22.75, 99712.04, 0.0, 230000.0}, -1},
    {"bone dry, low", 0x00, {22.75, 99712.04, 0.0, 230000.0}, -1},
    {"saturated, high", 0x01, {30.0, 95500.11, 100.0, 1421.5}, 15},
    {"saturated, low", 0x00, {30.0, 95500.11, 100.0, 1421.5}, -1},
    {"gas range 0, high", 0x01, {25.4, 98765.13, 38.2, 6.0e7}, 0},
    {"gas range 0, low", 0x00, {25.4, 98765.13, 38.2, 8.0e6}, 0},
    {"gas range 15, high", 0x01, {25.4, 98765.13, 38.2, 2000.0}, 15},
    {"gas range 15, low", 0x00, {25.4, 98765.13, 38.2, 250.0}, 15},
};

TEST(ChipRoundTrip, ReadingsComeBackWithinOneAdcStep)
{
    for (const round_trip_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_chip_config config = default_chip_config();
        config.variant_id = c.variant_id;
        config.environment = c.env;
        chip_bus bus(config);
        const reading r = read_once(bus);
        ASSERT_EQ(r.n_fields, 1);
        EXPECT_EQ(r.data.status, 0xb0);

        const field_raw raw = field_raw_of(bus.chip);
        const bme68x_calib_data *calib = &bus.chip.calib;
        float t_fine;
        bme68x_calc_temperature(raw.temp_adc, calib, &t_fine);
        auto t = [calib](uint32_t a) {
            float unused;
            return double{bme68x_calc_temperature(a, calib, &unused)};
        };
        auto p = [calib, t_fine](uint32_t a) { return double{bme68x_calc_pressure(a, t_fine, calib)}; };
        auto h = [calib, t_fine](uint32_t a) {
            return double{bme68x_calc_humidity(static_cast<uint16_t>(a), t_fine, calib)};
        };
        auto g = [&c, &raw, calib](uint32_t a) {
            const uint16_t adc = static_cast<uint16_t>(a);
            return double{c.variant_id == 0x01 ? bme68x_calc_gas_resistance_high(adc, raw.gas_range)
                                               : bme68x_calc_gas_resistance_low(adc, raw.gas_range, calib)};
        };

        EXPECT_NEAR(r.data.temperature, c.env.temperature, one_step(t, raw.temp_adc));
        EXPECT_NEAR(r.data.pressure, c.env.pressure, one_step(p, raw.pres_adc));
        if (c.env.humidity <= 0.0 || c.env.humidity >= 100.0) {
            EXPECT_EQ(r.data.humidity, static_cast<float>(c.env.humidity));
        } else {
            EXPECT_NEAR(r.data.humidity, c.env.humidity, one_step(h, raw.hum_adc));
        }
        EXPECT_NEAR(r.data.gas_resistance, c.env.gas_resistance, one_step(g, raw.gas_adc));
        if (c.gas_range >= 0) {
            EXPECT_EQ(raw.gas_range, c.gas_range);
        }
    }
}

/* The console's worked example, first line, from the launcher's defaults on the high variant. */
TEST(ChipRoundTrip, DefaultsPrintAsTheConsolesFirstLine)
{
    chip_bus bus;
    const reading r = read_once(bus);
    ASSERT_EQ(r.n_fields, 1);
    char line[128];
    snprintf(line, sizeof line, "Tmp %.2f, Prs %.2f, Hum %.2f, GsR %.2f, Status 0x%x",
             static_cast<double>(r.data.temperature), static_cast<double>(r.data.pressure / 100.0f),
             static_cast<double>(r.data.humidity), static_cast<double>(r.data.gas_resistance / 1000.0f), r.data.status);
    EXPECT_EQ(std::string(line), "Tmp 23.46, Prs 1008.52, Hum 41.27, GsR 12.35, Status 0xb0");
}

/* Each run starts with the library's soft reset; the chip counts every reading it delivered. */
TEST(ChipRoundTrip, SecondRunFindsNewDataAgain)
{
    chip_bus bus;
    read_once(bus);
    const reading second = read_once(bus);
    EXPECT_EQ(second.n_fields, 1);
    EXPECT_EQ(bus.chip.readings_delivered, 2u);
}

}  // namespace
