/* The forced cycle of the chip model: its length, its status bits and what it leaves in the field block. */
#include <gtest/gtest.h>

#include "chip_bus.h"

namespace {

// Bits of the status byte at 0x1d, the first byte of the field block. The low bits stay clear in
// these tests, so a finished cycle reads exactly 0x80.
constexpr uint8_t new_data = 0x80;
constexpr uint8_t gas_measuring = 0x40;
constexpr uint8_t measuring = 0x20;

// Only the variant differs from the defaults, so a difference between two chips built here comes
// from the variant alone.
sim_chip_config config_for(uint8_t variant_id)
{
    sim_chip_config config = default_chip_config();
    config.variant_id = variant_id;
    return config;
}

// The bit of register 0x71 that lets the gas measurement run: bit 5 on variant 0x01, bit 4
// otherwise. The wrong bit leaves the heater off and shortens the cycle.
uint8_t run_gas_for(uint8_t variant_id)
{
    return variant_id == 0x01 ? 0x20 : 0x10;
}

/* The sensor library's settings: humidity x16, temperature x2, pressure x1; 300 degrees for 100 ms. */
void configure_like_the_library(chip_bus &bus)
{
    // Messages are register and value in turn, so this sets 0x5a to 0x70, a non-zero heater
    // set-point.
    bus.write({0x5a, 0x70});
    // The top two bits of the wait byte choose a factor of 1, 4, 16 or 64 and the low six bits
    // count milliseconds: 0x59 is 25 times 4, so 100 ms.
    bus.write({0x64, 0x59});
    bus.write({0x70, 0x00, 0x71, run_gas_for(bus.chip.config.variant_id)});
    // 0x44 holds temperature code 2 (x2) in the top three bits, pressure code 1 (x1) in the next
    // three and sleep in the low two. This message also clears 0x71.
    bus.write({0x71, 0x00, 0x72, 0x05, 0x73, 0x00, 0x74, 0x44, 0x75, 0x00});
    // Sets the run bit again after the message above cleared it; without this the cycle would last
    // 42590 us and not 142590 us.
    bus.write({0x70, 0x00, 0x71, run_gas_for(bus.chip.config.variant_id)});
}

// Starts a forced cycle at the bus's current time. The argument must have its low two bits clear,
// and since it shares the byte with the mode it also sets the oversampling: a value other than the
// configured one changes the cycle length.
void trigger(chip_bus &bus, uint8_t ctrl_meas_without_mode = 0x44)
{
    bus.write({0x74, static_cast<uint8_t>(ctrl_meas_without_mode | 0x01)});
}

// Joins a 20-bit value from the byte at index msb, the next byte and the upper half of the third,
// so f must reach msb + 2. Pressure starts at index 2 and temperature at 5; bytes 0x80, 0x00, 0x00
// give 0x80000.
uint32_t raw_20bit(const std::vector<uint8_t> &f, size_t msb)
{
    return (uint32_t{f[msb]} << 12) | (uint32_t{f[msb + 1]} << 4) | (f[msb + 2] >> 4);
}

/* 42590 us of conversion for these settings plus 100 ms of heating. */
constexpr uint64_t library_cycle_us = 142590;

TEST(ChipTiming, NoNewDataBeforeTheEndOfTheCycle)
{
    chip_bus bus;
    configure_like_the_library(bus);
    trigger(bus);
    // The trigger falls at clock 0, so the cycle length is also the absolute end time; this is its
    // last microsecond.
    bus.now_us = library_cycle_us - 1;
    const uint8_t status = bus.read1(0x1d);
    EXPECT_EQ(status & new_data, 0);
    EXPECT_EQ(status & measuring, measuring);
    // The mode bits keep reading forced for as long as the cycle runs.
    EXPECT_EQ(bus.read1(0x74) & 0x03, 0x01);
}

TEST(ChipTiming, NewDataAtAndAfterTheEnd)
{
    // Nothing touches the chip between the trigger and the read, so the model has to work out from
    // the time it is handed that the cycle has ended, however late that is.
    for (const uint64_t late_us : {uint64_t{0}, uint64_t{1}, uint64_t{5000000}}) {
        chip_bus bus;
        configure_like_the_library(bus);
        trigger(bus);
        bus.now_us = library_cycle_us + late_us;
        const uint8_t status = bus.read1(0x1d);
        EXPECT_EQ(status & (new_data | gas_measuring | measuring), new_data) << late_us;
        EXPECT_EQ(bus.read1(0x74), 0x44) << "mode back to sleep, oversampling kept";
    }
}

TEST(ChipTiming, GasMeasuringOnlyInTheHeatedPartOfTheCycle)
{
    chip_bus bus;
    configure_like_the_library(bus);
    trigger(bus);
    // The conversion comes first and the heating after it, so only the measuring bit shows at the
    // start and both show in the last microsecond.
    bus.now_us = 1;
    EXPECT_EQ(bus.read1(0x1d) & (gas_measuring | measuring), measuring);
    bus.now_us = library_cycle_us - 1;
    EXPECT_EQ(bus.read1(0x1d) & (gas_measuring | measuring), gas_measuring | measuring);
}

/* Conversion as the library computes it (1963 us per oversampling step, 4293 us of switching and gas slot,
 * 1000 us wake-up) plus the gas_wait_0 heating time when the heater runs. */
TEST(ChipTiming, CycleLengthFollowsOversamplingAndHeatingTime)
{
    // All x1 is 3 steps: 3 * 1963 + 4293 + 1000 = 11182 us. The library settings are 16 + 2 + 1 =
    // 19 steps, which gives 42590 us. A wait byte of 0x90 is 16 ms times 16, so 256000 us more,
    // and 0xff is 63 ms times 64, the largest value the byte can hold.
    const struct {
        const char *name;
        uint8_t ctrl_meas, ctrl_hum;
        bool heater;
        uint8_t gas_wait;
        uint64_t cycle_us;
    } cases[] = {
        {"library settings", 0x44, 0x05, true, 0x59, 142590},
        {"heater off", 0x44, 0x05, false, 0x59, 42590},
        {"all x1", 0x24, 0x01, false, 0x00, 11182},
        {"all skipped", 0x00, 0x00, false, 0x00, 5293},
        {"all x16", 0xb4, 0x05, false, 0x00, 99517},
        {"codes 6 and 7 are x16", 0xf8, 0x06, false, 0x00, 99517},
        {"64 ms base times 4", 0x24, 0x01, true, 0x50, 11182 + 64000},
        {"16 ms times 16", 0x24, 0x01, true, 0x90, 11182 + 256000},
        {"longest heating", 0x24, 0x01, true, 0xff, 11182 + 4032000},
        {"no heating time", 0x24, 0x01, true, 0x00, 11182},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        chip_bus bus;
        // Everything is written before the trigger, because control writes during a cycle are
        // ignored.
        bus.write({0x64, c.gas_wait, 0x5a, 0x70});
        // Bit 3 of 0x70 switches the heater off even though the run bit in 0x71 is set.
        bus.write({0x70, static_cast<uint8_t>(c.heater ? 0x00 : 0x08), 0x71, 0x20, 0x72, c.ctrl_hum});
        trigger(bus, c.ctrl_meas);
        bus.now_us = c.cycle_us - 1;
        EXPECT_EQ(bus.read1(0x1d) & new_data, 0);
        bus.now_us = c.cycle_us;
        EXPECT_EQ(bus.read1(0x1d) & new_data, new_data);
    }
}

TEST(ChipTiming, RunGasBitOfTheOtherVariantLeavesTheHeaterOff)
{
    const struct {
        uint8_t variant_id, run_gas;
        uint64_t cycle_us;
    } cases[] = {{0x01, 0x10, 42590}, {0x00, 0x20, 42590}, {0x01, 0x20, 142590}, {0x00, 0x10, 142590}};
    for (const auto &c : cases) {
        chip_bus bus(config_for(c.variant_id));
        configure_like_the_library(bus);
        // Replaces the matching run bit that the configuration has just set with the one under
        // test.
        bus.write({0x71, c.run_gas});
        trigger(bus);
        bus.now_us = c.cycle_us - 1;
        EXPECT_EQ(bus.read1(0x1d) & new_data, 0);
        bus.now_us = c.cycle_us;
        EXPECT_EQ(bus.read1(0x1d) & new_data, new_data);
    }
}

TEST(ChipTiming, SlowCycleTakesTheExtraMilliseconds)
{
    sim_chip_config config = default_chip_config();
    config.slow_ms = 25;
    chip_bus bus(config);
    configure_like_the_library(bus);
    trigger(bus);
    // 25 ms is 25000 us on top of the normal cycle, so the end moves to 167590 us.
    bus.now_us = library_cycle_us + 25000 - 1;
    EXPECT_EQ(bus.read1(0x1d) & new_data, 0);
    bus.now_us = library_cycle_us + 25000;
    EXPECT_EQ(bus.read1(0x1d) & new_data, new_data);
}

TEST(ChipTiming, NeverReadyCycleNeverEnds)
{
    sim_chip_config config = default_chip_config();
    config.never_ready = true;
    chip_bus bus(config);
    configure_like_the_library(bus);
    trigger(bus);
    // The second instant is an hour after the trigger. Both elements need the same type for the
    // braced list to be deduced.
    for (const uint64_t at_us : {library_cycle_us, uint64_t{3600000000}}) {
        bus.now_us = at_us;
        // A sleep write does not end the stuck cycle either: the mode still reads forced
        // afterwards.
        bus.write({0x74, 0x44});
        EXPECT_EQ(bus.read1(0x1d) & (new_data | measuring), measuring);
        EXPECT_EQ(bus.read1(0x74) & 0x03, 0x01);
    }
    EXPECT_EQ(bus.chip.readings_delivered, 0u);
}

/* A driver that polls and writes sleep or forced again while a cycle runs waits for the same end. */
TEST(ChipTiming, ModeWritesDuringTheCycleNeitherRestartNorStopIt)
{
    for (const uint8_t mode : {0x01, 0x00}) {
        chip_bus bus;
        configure_like_the_library(bus);
        trigger(bus);
        // 100000 us lies inside the heated part, after the conversion and before the end at 142590
        // us.
        bus.now_us = 100000;
        bus.write({0x74, static_cast<uint8_t>(0x44 | mode)});
        EXPECT_EQ(bus.read1(0x74) & 0x03, 0x01) << int{mode};
        bus.now_us = library_cycle_us;
        // The second byte is the cycle counter. A value of 1 at the original end time shows that
        // the repeated forced write started no second cycle.
        EXPECT_EQ(bus.read(0x1d, 2), (std::vector<uint8_t>{new_data, 0x01})) << int{mode};
        EXPECT_EQ(bus.read1(0x74), 0x44);
    }
}

TEST(ChipTiming, ControlWritesDuringTheCycleAreIgnored)
{
    chip_bus bus;
    configure_like_the_library(bus);
    trigger(bus);
    // Each value differs from the configured one, so a write that got through would show in the
    // reads below.
    bus.write({0x72, 0x01, 0x64, 0x01, 0x75, 0x1c});
    EXPECT_EQ(bus.read1(0x72), 0x05);
    EXPECT_EQ(bus.read1(0x64), 0x59);
    EXPECT_EQ(bus.read1(0x75), 0x00);
}

TEST(ChipTiming, MeasIndexCountsCyclesAndTheNextTriggerClearsNewData)
{
    chip_bus bus;
    configure_like_the_library(bus);
    for (uint8_t cycle = 1; cycle <= 3; ++cycle) {
        trigger(bus);
        EXPECT_EQ(bus.read1(0x1d) & new_data, 0);
        // Time is added and not set, because each trigger starts from where the previous cycle
        // ended.
        bus.now_us += library_cycle_us;
        EXPECT_EQ(bus.read(0x1d, 2), (std::vector<uint8_t>{new_data, cycle}));
    }
}

TEST(ChipTiming, SkippedChannelsReadMidScale)
{
    chip_bus bus;
    bus.write({0x72, 0x00});
    trigger(bus, 0x00);
    // One second is far beyond the 5293 us that a cycle with all channels skipped takes.
    bus.now_us = 1000000;
    const std::vector<uint8_t> f = bus.read(0x1d, 17);
    EXPECT_EQ(raw_20bit(f, 2), 0x80000u);
    EXPECT_EQ(raw_20bit(f, 5), 0x80000u);
    EXPECT_EQ((f[8] << 8) | f[9], 0x8000);
}

TEST(ChipTiming, MeasuredChannelsCarryThePrecomputedRawValues)
{
    chip_bus bus;
    configure_like_the_library(bus);
    trigger(bus);
    bus.now_us = library_cycle_us;
    const std::vector<uint8_t> f = bus.read(0x1d, 17);
    EXPECT_EQ(raw_20bit(f, 2), bus.chip.raw.pres_adc);
    EXPECT_EQ(raw_20bit(f, 5), bus.chip.raw.temp_adc);
    EXPECT_EQ((f[8] << 8) | f[9], bus.chip.raw.hum_adc);
    // The low half of the third temperature byte carries no data and reads zero.
    EXPECT_EQ(f[7] & 0x0f, 0);
}

TEST(ChipTiming, GasStatusBitsFollowTheHeaterSettings)
{
    const struct {
        const char *name;
        uint8_t ctrl_gas_0, res_heat, gas_wait;
        // Expected bits of the gas low byte: 0x20 for a valid gas result, 0x10 for a stable
        // heater. Stable needs a set-point and enough time: 20 ms (0x14) is enough, 10 ms (0x0a)
        // is not.
        uint8_t valid_stab;
    } cases[] = {
        {"heated 100 ms", 0x00, 0x70, 0x59, 0x30},       {"heated 20 ms", 0x00, 0x70, 0x14, 0x30},
        {"too short to settle", 0x00, 0x70, 0x0a, 0x20}, {"no set-point", 0x00, 0x00, 0x59, 0x20},
        {"heater off", 0x08, 0x70, 0x59, 0x00},
    };
    for (const uint8_t variant : {0x00, 0x01}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (variant ? " high" : " low"));
            chip_bus bus(config_for(variant));
            bus.write({0x5a, c.res_heat, 0x64, c.gas_wait});
            bus.write({0x70, c.ctrl_gas_0, 0x71, run_gas_for(variant), 0x72, 0x01});
            trigger(bus, 0x24);
            bus.now_us = 5000000;
            const std::vector<uint8_t> f = bus.read(0x1d, 17);
            // The gas pair sits at bytes 15 and 16 on variant 0x01 and at 13 and 14 on the other.
            const uint8_t gas_lsb = variant == 0x01 ? f[16] : f[14];
            const uint8_t gas_msb = variant == 0x01 ? f[15] : f[13];
            EXPECT_EQ(gas_lsb & 0x30, c.valid_stab);
            const uint8_t idac = bus.read1(0x50);
            if (c.valid_stab != 0) {
                // The 10-bit gas value is the whole high byte plus the top two bits of the low
                // byte, whose low four bits hold the range.
                EXPECT_EQ(((gas_msb << 2) | (gas_lsb >> 6)), bus.chip.raw.gas_adc);
                EXPECT_EQ(gas_lsb & 0x0f, bus.chip.raw.gas_range);
                EXPECT_TRUE(idac >= 0x20 && idac <= 0x70) << int{idac};
            } else {
                EXPECT_EQ(idac, 0x00);
            }
        }
    }
}

TEST(ChipTiming, ResultSitsInTheVariantsGasPairAndTheOtherReadsItsIdleValue)
{
    for (const uint8_t variant : {0x00, 0x01}) {
        chip_bus bus(config_for(variant));
        configure_like_the_library(bus);
        trigger(bus);
        bus.now_us = library_cycle_us;
        const std::vector<uint8_t> f = bus.read(0x1d, 17);
        const size_t unused_msb = variant == 0x01 ? 13 : 15;
        EXPECT_EQ(f[unused_msb], 0x00) << int{variant};
        EXPECT_EQ(f[unused_msb + 1], 0x04) << int{variant};
        EXPECT_EQ(f[(variant == 0x01 ? 16 : 14)] & 0x30, 0x30) << int{variant};
    }
}

TEST(ChipTiming, ReadingsDeliveredCountsFieldReadsThatShowNewData)
{
    chip_bus bus;
    configure_like_the_library(bus);
    trigger(bus);
    bus.read(0x1d, 17);
    EXPECT_EQ(bus.chip.readings_delivered, 0u);
    bus.now_us = library_cycle_us;
    // A read that starts at 0x1e skips the status byte and is not counted.
    bus.read(0x1e, 16);
    bus.read(0x74, 1);
    EXPECT_EQ(bus.chip.readings_delivered, 0u);
    bus.read(0x1d, 17);
    EXPECT_EQ(bus.chip.readings_delivered, 1u);
    // Reading does not clear the new data bit, so a second read of the status byte counts again,
    // even at a length of one.
    bus.read(0x1d, 1);
    EXPECT_EQ(bus.chip.readings_delivered, 2u);
    trigger(bus);
    bus.read(0x1d, 17);
    EXPECT_EQ(bus.chip.readings_delivered, 2u);
}

TEST(ChipTiming, NewEnvironmentShowsInTheNextCycle)
{
    chip_bus bus;
    configure_like_the_library(bus);
    const uint32_t before = bus.chip.raw.temp_adc;
    const sim_environment colder = {-5.5, 100000.0, 80.0, 50000.0};
    // The raw values are recomputed at once, but the field block takes them over with the cycle
    // triggered below.
    sim_chip_set_environment(&bus.chip, &colder);
    EXPECT_LT(bus.chip.raw.temp_adc, before);
    trigger(bus);
    bus.now_us = library_cycle_us;
    EXPECT_EQ(raw_20bit(bus.read(0x1d, 17), 5), bus.chip.raw.temp_adc);
}

}  // namespace
