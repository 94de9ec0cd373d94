/* The register file of the chip model: identity, calibration, writes, reads, read-only registers, reset. */
#include <gtest/gtest.h>

#include "bme68x_compensation.h"
#include "model/calibration_image.h"
#include "chip_bus.h"

namespace {

// Expected content of the 17 registers 0x1d to 0x2d after power-on and again after a soft reset.
const std::vector<uint8_t> field0_reset = {0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Changes just the two identity bytes, so everything else stays as the default options describe
// it.
sim_chip_config config_with(uint8_t chip_id, uint8_t variant_id)
{
    sim_chip_config config = default_chip_config();
    config.chip_id = chip_id;
    config.variant_id = variant_id;
    return config;
}

// Collects calibration over the bus as a driver would, from 0x8a to 0xa0, 0xe1 to 0xee and 0x00 to
// 0x04. The 23, 14 and 5 bytes must be joined in this order, because the decoder takes them as one
// image of 42 bytes.
bme68x_calib_data calibration_read_over(chip_bus &bus)
{
    std::vector<uint8_t> image = bus.read(0x8a, 23);
    const std::vector<uint8_t> block2 = bus.read(0xe1, 14);
    const std::vector<uint8_t> block3 = bus.read(0x00, 5);
    image.insert(image.end(), block2.begin(), block2.end());
    image.insert(image.end(), block3.begin(), block3.end());
    bme68x_calib_data calib{};
    bme68x_decode_calib(image.data(), &calib);
    return calib;
}

// Compares field by field, so padding can't cause a mismatch and each differing coefficient is
// reported separately.
void expect_same_coefficients(const bme68x_calib_data &a, const bme68x_calib_data &b)
{
    EXPECT_EQ(a.par_t1, b.par_t1);
    EXPECT_EQ(a.par_t2, b.par_t2);
    EXPECT_EQ(a.par_t3, b.par_t3);
    EXPECT_EQ(a.par_p1, b.par_p1);
    EXPECT_EQ(a.par_p2, b.par_p2);
    EXPECT_EQ(a.par_p3, b.par_p3);
    EXPECT_EQ(a.par_p4, b.par_p4);
    EXPECT_EQ(a.par_p5, b.par_p5);
    EXPECT_EQ(a.par_p6, b.par_p6);
    EXPECT_EQ(a.par_p7, b.par_p7);
    EXPECT_EQ(a.par_p8, b.par_p8);
    EXPECT_EQ(a.par_p9, b.par_p9);
    EXPECT_EQ(a.par_p10, b.par_p10);
    EXPECT_EQ(a.par_h1, b.par_h1);
    EXPECT_EQ(a.par_h2, b.par_h2);
    EXPECT_EQ(a.par_h3, b.par_h3);
    EXPECT_EQ(a.par_h4, b.par_h4);
    EXPECT_EQ(a.par_h5, b.par_h5);
    EXPECT_EQ(a.par_h6, b.par_h6);
    EXPECT_EQ(a.par_h7, b.par_h7);
    EXPECT_EQ(a.par_gh1, b.par_gh1);
    EXPECT_EQ(a.par_gh2, b.par_gh2);
    EXPECT_EQ(a.par_gh3, b.par_gh3);
    EXPECT_EQ(a.res_heat_range, b.res_heat_range);
    EXPECT_EQ(a.res_heat_val, b.res_heat_val);
    EXPECT_EQ(a.range_sw_err, b.range_sw_err);
}

// Includes ids such as 0x60 and 0x00 to show that the model reports whatever it was configured
// with.
TEST(ChipRegisters, IdentityAndVariantComeFromTheConfig)
{
    const struct {
        uint8_t chip_id, variant_id;
    } cases[] = {{0x61, 0x00}, {0x61, 0x01}, {0x60, 0x01}, {0x00, 0x00}};
    for (const auto &c : cases) {
        chip_bus bus(config_with(c.chip_id, c.variant_id));
        EXPECT_EQ(bus.read1(0xd0), c.chip_id);
        EXPECT_EQ(bus.read1(0xf0), c.variant_id);
    }
}

TEST(ChipRegisters, PowerOnShowsTheResetValues)
{
    chip_bus bus;
    EXPECT_EQ(bus.read(0x1d, 17), field0_reset);
    EXPECT_EQ(bus.read(0x50, 31), std::vector<uint8_t>(31, 0x00));
    EXPECT_EQ(bus.read(0x70, 6), std::vector<uint8_t>(6, 0x00));
    EXPECT_EQ(bus.read1(0xe0), 0x00);
}

TEST(ChipRegisters, CalibrationBlocksDecodeToTheVariantsTable)
{
    for (const uint8_t variant : {0x00, 0x01}) {
        // Widened to int because a uint8_t would be treated as a character rather than a number.
        SCOPED_TRACE(int{variant});
        chip_bus bus(config_with(0x61, variant));
        expect_same_coefficients(calibration_read_over(bus), *sim_calibration_for_variant(variant));
    }
    // If both variants shared one table, the loop above would pass even for a model that ignored
    // the variant.
    EXPECT_NE(sim_calibration_for_variant(0x00)->par_t1, sim_calibration_for_variant(0x01)->par_t1);
}

/* Within the spread that real chips show, so drivers see nothing unusual. */
TEST(ChipRegisters, CalibrationIsRealistic)
{
    for (const uint8_t variant : {0x00, 0x01}) {
        const bme68x_calib_data &c = *sim_calibration_for_variant(variant);
        EXPECT_TRUE(c.par_t1 >= 26100 && c.par_t1 <= 26360);
        EXPECT_TRUE(c.par_t2 >= 26260 && c.par_t2 <= 26600);
        EXPECT_TRUE(c.par_p1 >= 35000 && c.par_p1 <= 36300);
        EXPECT_TRUE(c.par_p2 >= -10420 && c.par_p2 <= -10300);
        EXPECT_TRUE(c.par_h1 >= 700 && c.par_h1 <= 850);
        EXPECT_TRUE(c.par_h2 >= 997 && c.par_h2 <= 1023);
        EXPECT_TRUE(c.par_gh2 >= -13200 && c.par_gh2 <= -5900);
        EXPECT_EQ(c.res_heat_range, 1);
        EXPECT_TRUE(c.res_heat_val >= 40 && c.res_heat_val <= 50);
        EXPECT_TRUE(c.range_sw_err >= -2 && c.range_sw_err <= 1);
    }
}

TEST(ChipRegisters, WriteTakesTheFirstValueThenAddressValuePairs)
{
    chip_bus bus;
    bus.write({0x71, 0x80, 0x72, 0x05, 0x73, 0x00, 0x75, 0x1c});
    // Register 0x74 is absent from the write, so it reads 0x00 between the values for 0x73 and
    // 0x75.
    EXPECT_EQ(bus.read(0x71, 5), (std::vector<uint8_t>{0x80, 0x05, 0x00, 0x00, 0x1c}));
}

/* No auto-increment on write: the bytes after the first value are addresses, not the next registers. */
TEST(ChipRegisters, WriteDoesNotAutoIncrement)
{
    chip_bus bus;
    // With auto-increment, 0x64 would land in 0x5b. Instead it is taken as an address, and 0x59
    // goes there.
    bus.write({0x5a, 0x70, 0x64, 0x59});
    EXPECT_EQ(bus.read1(0x5a), 0x70);
    EXPECT_EQ(bus.read1(0x5b), 0x00);
    EXPECT_EQ(bus.read1(0x64), 0x59);
}

TEST(ChipRegisters, TrailingAddressWithoutValueWritesNothing)
{
    chip_bus bus;
    bus.write({0x71, 0x01, 0x72});
    EXPECT_EQ(bus.read1(0x71), 0x01);
    EXPECT_EQ(bus.read1(0x72), 0x00);
}

// The pointer survives between read messages: after two bytes from 0x5a it stands at 0x5c, so the
// next read returns 0x33 without a new address.
TEST(ChipRegisters, LoneAddressSetsTheReadPointerAndReadsAutoIncrement)
{
    chip_bus bus;
    bus.write({0x5a, 0x11, 0x5b, 0x22, 0x5c, 0x33});
    bus.write({0x5a});
    EXPECT_EQ(bus.read_on(2), (std::vector<uint8_t>{0x11, 0x22}));
    EXPECT_EQ(bus.read_on(1), (std::vector<uint8_t>{0x33}));
}

TEST(ChipRegisters, ReadWrapsAroundTheEndOfTheRegisterFile)
{
    chip_bus bus(config_with(0x61, 0x01));
    // The second byte comes from one past 0xff, which must be register 0x00.
    const std::vector<uint8_t> got = bus.read(0xff, 2);
    EXPECT_EQ(got[1], bus.read1(0x00));
}

TEST(ChipRegisters, ReadOnlyRegistersIgnoreWrites)
{
    const uint8_t read_only[] = {0xd0, 0xf0, 0x1d, 0x1e, 0x1f, 0x22, 0x25, 0x2b, 0x2d,
                                 0x8a, 0x99, 0xa0, 0xe1, 0xe2, 0xee, 0x00, 0x02, 0x04};
    for (const uint8_t addr : read_only) {
        SCOPED_TRACE(int{addr});
        chip_bus bus;
        const uint8_t before = bus.read1(addr);
        // Flipping some bits guarantees a value different from the present one, so a write that
        // got through would show.
        bus.write({addr, static_cast<uint8_t>(before ^ 0x5a)});
        EXPECT_EQ(bus.read1(addr), before);
    }
}

TEST(ChipRegisters, ResetRegisterActsOnlyOnTheResetCommand)
{
    // Includes the direct neighbours of the real command 0xb6. The value put in 0x72 beforehand is
    // the marker a reset would wipe, and the command itself is never readable from 0xe0.
    for (const uint8_t command : {0x00, 0xb5, 0xb7, 0xff}) {
        chip_bus bus;
        bus.write({0x72, 0x05});
        bus.write({0xe0, command});
        EXPECT_EQ(bus.read1(0x72), 0x05) << int{command};
        EXPECT_EQ(bus.read1(0xe0), 0x00);
    }
}

TEST(ChipRegisters, SoftResetRestoresResetValuesAndKeepsIdentityAndCalibration)
{
    chip_bus bus(config_with(0x61, 0x00));
    const bme68x_calib_data calib = calibration_read_over(bus);
    // The write to 0x74 starts the measurement, so it comes last, after the settings it uses.
    bus.write({0x5a, 0x70, 0x64, 0x59, 0x70, 0x00, 0x71, 0x10, 0x72, 0x05, 0x74, 0x45});
    // The model has no clock of its own; time moves only through the value passed with each
    // access. One second is enough for this cycle to finish.
    bus.now_us += 1000000;
    // Makes sure there is a finished measurement to clear; otherwise the reset values below could
    // be the ones from power-on.
    ASSERT_EQ(bus.read1(0x1d) & 0x80, 0x80);

    bus.write({0xe0, 0xb6});
    EXPECT_EQ(bus.read(0x1d, 17), field0_reset);
    EXPECT_EQ(bus.read(0x50, 31), std::vector<uint8_t>(31, 0x00));
    EXPECT_EQ(bus.read(0x70, 6), std::vector<uint8_t>(6, 0x00));
    EXPECT_EQ(bus.read1(0xd0), 0x61);
    EXPECT_EQ(bus.read1(0xf0), 0x00);
    expect_same_coefficients(calibration_read_over(bus), calib);
}

TEST(ChipRegisters, SoftResetAbortsARunningCycle)
{
    chip_bus bus;
    bus.write({0x72, 0x01, 0x74, 0x25});
    // Sent without advancing the time, so the cycle started just before is still running.
    bus.write({0xe0, 0xb6});
    EXPECT_EQ(bus.read1(0x74), 0x00);
    // Moves well past the point where the cycle would have ended. A reset that cleared the
    // registers but left the cycle pending would show new data here.
    bus.now_us += 1000000;
    EXPECT_EQ(bus.read(0x1d, 2), (std::vector<uint8_t>{0x00, 0x00}));
}

}  // namespace
