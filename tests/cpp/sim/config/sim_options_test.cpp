/*
 * Feeds texts to the simulator's option functions and checks the result, the filled options and,
 * for many refusals, the exact wording. Most tests are tables of cases that start from fresh
 * defaults and go through set(), which finds an option by name and sets it. A value is judged
 * alone when it is set; rules that tie plain options or several chips together, such as gas
 * against variant or two chips at one address, are judged afterwards by sim_options_check. The
 * environment test is the one that changes state of the whole process, and it removes its
 * variables again.
 */
#include "config/sim_options.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Returns what sim_option_set returns: 0 for a value taken, -1 for one refused. The error buffer
// starts empty, so reason can be read after a success too.
int set(sim_options *o, const char *name, const char *text, std::string *reason = nullptr)
{
    const sim_option_info *option = sim_option_find(name);
    EXPECT_NE(option, nullptr) << name;
    char err[256] = "";
    int result = sim_option_set(o, option, text, err, sizeof err);
    if (reason != nullptr) {
        *reason = err;
    }
    return result;
}

// The plain options describe the first chip, so its defaults are read from chips[0]; trace, clock
// and bus speed belong to the whole run.
TEST(sim_options, defaults_are_those_documented)
{
    sim_options o = sim_options_defaults();
    EXPECT_STREQ(o.chips[0].device, "/dev/i2c-1");
    EXPECT_EQ(o.chips[0].address, 0x77);
    EXPECT_FALSE(o.chips[0].absent);
    EXPECT_EQ(o.chips[0].chip_id, 0x61);
    EXPECT_EQ(o.chips[0].variant_id, 0x01);
    EXPECT_DOUBLE_EQ(o.chips[0].temperature, 23.4567);
    EXPECT_DOUBLE_EQ(o.chips[0].pressure, 100852.31);
    EXPECT_DOUBLE_EQ(o.chips[0].humidity, 41.2719);
    EXPECT_DOUBLE_EQ(o.chips[0].gas_resistance, 12350.0);
    EXPECT_STREQ(o.chips[0].scenario, "");
    EXPECT_FALSE(o.chips[0].noise);
    EXPECT_EQ(o.chips[0].nack, 0u);
    EXPECT_EQ(o.chips[0].short_read, 0u);
    EXPECT_FALSE(o.chips[0].never_ready);
    EXPECT_EQ(o.chips[0].slow_ms, 0u);
    EXPECT_FALSE(o.chips[0].vanish);
    EXPECT_STREQ(o.trace, "");
    EXPECT_FALSE(o.virtual_clock);
    EXPECT_EQ(o.bus_speed_hz, 100000u) << "the Raspberry Pi's I2C clock";
}

// The help is compared as a whole, so a changed limit or unit has to be changed here as well as in
// the option's description.
TEST(sim_options, a_measured_quantity_is_described_by_its_range)
{
    const struct {
        const char *name;
        const char *help;
    } cases[] = {
        {"temperature", "the temperature measured, -40 to 85 degrees Celsius"},
        {"pressure", "the pressure measured, 30000 to 110000 Pa"},
        {"humidity", "the relative humidity measured, 0 to 100 %"},
        {"gas", "the gas resistance measured, within what the variant's ADC reports: 176.56 to 12976914 ohm for "
                "gas-low, 1421.22 to 102400000 ohm for gas-high"},
        {"slow", "a measurement takes MS milliseconds (at most 3600000) longer than the datasheet says"},
    };
    for (const auto &c : cases) {
        char help[512];
        sim_option_help(sim_option_find(c.name), help, sizeof help);
        EXPECT_STREQ(help, c.help);
    }
}

// Builds the variable's name from the option's: chip-id gives TARVEL_SIM_CHIP_ID.
TEST(sim_options, every_option_has_a_variable_named_after_it)
{
    for (size_t i = 0; i < sim_option_count; ++i) {
        std::string env = "TARVEL_SIM_";
        for (const char *p = sim_option_table[i].name; *p != '\0'; ++p) {
            // The arithmetic holds for a to z only. A digit or capital in an option's name would
            // turn into another byte and fail the comparison, so names keep to lower-case letters
            // and dashes.
            env += *p == '-' ? '_' : static_cast<char>(*p - 'a' + 'A');
        }
        EXPECT_EQ(env, sim_option_table[i].env);
        // The pointers are compared, not the contents: the lookup has to return the table's own
        // entry, and a name listed twice fails for one of its two entries.
        EXPECT_EQ(sim_option_find(sim_option_table[i].name), &sim_option_table[i]);
    }
    EXPECT_EQ(sim_option_find("help"), nullptr);
}

/* The text as a reason quotes it: control bytes as \xHH. */
std::string quoted(const char *text)
{
    std::string result;
    for (const char *p = text; *p != '\0'; ++p) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control byte
        // below 0x20; as unsigned it is copied unchanged.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            // Room for the backslash, the x, two hex digits and the terminating null.
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            result += escape;
        } else {
            result += *p;
        }
    }
    return result;
}

// An option and a text for it. The refused values further down use the same struct, so the name
// says nothing of the outcome.
struct good_case {
    const char *name;
    const char *text;
};

/* Readable test names in ctest instead of the struct's bytes. */
void PrintTo(const good_case &c, std::ostream *os)
{
    *os << c.name << '=' << c.text;
}

// A class of its own for each table, since a suite instantiated with values runs all of them
// through each of its TEST_P bodies.
class sim_options_accepts : public ::testing::TestWithParam<good_case> {};

TEST_P(sim_options_accepts, the_value)
{
    sim_options o = sim_options_defaults();
    EXPECT_EQ(set(&o, GetParam().name, GetParam().text), 0) << GetParam().name << " " << GetParam().text;
}

// Both ends of the ranges are in. A gas resistance of 0.5 passes here although neither variant
// reports it, because the variant's span is checked only later. 0e-400 is a true zero and is
// taken, where 1e-400 is refused below as too small for a double.
INSTANTIATE_TEST_SUITE_P(
    values, sim_options_accepts,
    ::testing::Values(good_case{"address", "0x76"}, good_case{"address", "0X77"}, good_case{"address", "119"},
                      good_case{"chip-id", "0"}, good_case{"chip-id", "0xff"}, good_case{"chip-id", "255"},
                      good_case{"variant", "low"}, good_case{"temperature", "-40"}, good_case{"temperature", "85"},
                      good_case{"temperature", "-5.5"}, good_case{"pressure", "30000"}, good_case{"pressure", "1.1e5"},
                      good_case{"humidity", "0"}, good_case{"humidity", "100"}, good_case{"gas", "0.5"},
                      good_case{"nack", "1"}, good_case{"nack", "4294967295"}, good_case{"short-read", "7"},
                      good_case{"slow", "0"}, good_case{"slow", "3600000"}, good_case{"vanish-after", "0"},
                      good_case{"absent", "1"}, good_case{"absent", "0"}, good_case{"never-ready", "1"},
                      good_case{"device", "relative/node"}, good_case{"trace", "t"}, good_case{"virtual-clock", "0"},
                      good_case{"virtual-clock", "2199-12-31T23:59:59Z"}, good_case{"scenario", "day.csv"},
                      good_case{"noise", "0"}, good_case{"noise", "18446744073709551615"},
                      good_case{"temperature", "+20"}, good_case{"temperature", "20."}, good_case{"humidity", ".5"},
                      good_case{"pressure", "1.1E+5"}, good_case{"humidity", "0e-400"}, good_case{"temperature", "-0"},
                      good_case{"bus-speed", "0"}, good_case{"bus-speed", "1"}, good_case{"bus-speed", "400000"},
                      good_case{"bus-speed", "5000000"}, good_case{"return-after", "0"},
                      good_case{"return-after", "2.5"}, good_case{"return-after", "31536000"},
                      good_case{"unplug", "bus"}, good_case{"unplug", "chip"}, good_case{"sensor", "address=0x76"},
                      good_case{"sensor", "device=/dev/i2c-3;address=0x76,never-ready"}));

class sim_options_refuses : public ::testing::TestWithParam<good_case> {};

// A refusal has to return -1, quote the text in one line and change nothing.
TEST_P(sim_options_refuses, the_value_and_says_why)
{
    sim_options o = sim_options_defaults();
    sim_options before = sim_options_defaults();
    std::string reason;
    EXPECT_EQ(set(&o, GetParam().name, GetParam().text, &reason), -1) << GetParam().name << " " << GetParam().text;
    // The text is looked for between its quotes and with its escapes: a vertical tab before a 5
    // appears as '\x0b5', and an empty text as ''.
    EXPECT_NE(reason.find("'" + quoted(GetParam().text) + "'"), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos);
    // memcmp covers the whole struct, including padding and the bytes after a string's end, so a
    // half-written field shows up too. It relies on two calls for the defaults giving identical
    // bytes.
    EXPECT_EQ(memcmp(&o, &before, sizeof o), 0) << "a refused value leaves the options as they were";
}

// Many rows sit just outside a limit: 4294967296 is 2^32, 18446744073709551616 is 2^64, and
// 7258118400 is the first second of the year 2200. The very long address would wrap to 0x77 in 64
// bits, so overflow has to be noticed. Hexadecimal is for address and chip-id; elsewhere it is
// refused, although strtod would read it. A leading plus is taken for a temperature but not for a
// count.
INSTANTIATE_TEST_SUITE_P(
    values, sim_options_refuses,
    ::testing::Values(
        good_case{"address", "0x78"}, good_case{"address", "0x80"}, good_case{"address", ""},
        good_case{"address", " 0x77"}, good_case{"address", "0x77 "}, good_case{"address", "0x"},
        good_case{"address", "-0x77"}, good_case{"address", "0x1000000000000000077"}, good_case{"chip-id", "256"},
        good_case{"chip-id", "0x100"}, good_case{"chip-id", "0x6g"}, good_case{"variant", "HIGH"},
        good_case{"variant", ""}, good_case{"temperature", "-40.01"}, good_case{"temperature", "inf"},
        good_case{"temperature", "nan"}, good_case{"temperature", "0x14"}, good_case{"temperature", "20C"},
        good_case{"temperature", ""}, good_case{"temperature", " 20"}, good_case{"temperature", "\f20"},
        good_case{"gas", "\v5"}, good_case{"pressure", "29999"}, good_case{"humidity", "-0.1"}, good_case{"gas", "0"},
        good_case{"gas", "-1"}, good_case{"nack", "0"}, good_case{"nack", "4294967296"}, good_case{"short-read", "+1"},
        good_case{"slow", "3600001"}, good_case{"vanish-after", "-1"}, good_case{"absent", "yes"},
        good_case{"absent", ""}, good_case{"never-ready", "2"}, good_case{"device", ""}, good_case{"trace", ""},
        good_case{"virtual-clock", ""}, good_case{"virtual-clock", "1969-12-31T23:59:59Z"},
        good_case{"virtual-clock", "2023-02-29T00:00:00Z"}, good_case{"virtual-clock", "2023-05-17T12:03:60Z"},
        good_case{"virtual-clock", "2023-05-17T12:03Z"}, good_case{"virtual-clock", "2023-05-17T12:03:09+02:00"},
        good_case{"virtual-clock", "2023-5-17T12:03:09Z"}, good_case{"virtual-clock", "2023-05-17T12:03:09.Z"},
        good_case{"virtual-clock", "2023-05-17T12:03:09.1234567890Z"},
        good_case{"virtual-clock", "2200-01-01T00:00:00Z"}, good_case{"virtual-clock", "7258118400"},
        good_case{"virtual-clock", "99999999999999999999999"}, good_case{"virtual-clock", "1e9"},
        good_case{"scenario", ""}, good_case{"noise", ""}, good_case{"noise", "-1"},
        good_case{"noise", "18446744073709551616"}, good_case{"noise", "seven"}, good_case{"temperature", "0x14"},
        good_case{"temperature", "0X14"}, good_case{"pressure", "0x1.8p16"}, good_case{"temperature", "1e-400"},
        good_case{"humidity", "1e-310"}, good_case{"gas", "4.9e-324"}, good_case{"gas", "1e400"},
        good_case{"temperature", "infinity"}, good_case{"gas", "0x3000"}, good_case{"temperature", "."},
        good_case{"temperature", "1e"}, good_case{"temperature", "1e+"}, good_case{"temperature", "--5"},
        good_case{"temperature", "20 "}, good_case{"nack", "0x10"}, good_case{"short-read", "0x2"},
        good_case{"slow", "0x10"}, good_case{"vanish-after", "0x1"}, good_case{"noise", "0x7"},
        good_case{"bus-speed", "5000001"}, good_case{"bus-speed", "4294967296"}, good_case{"bus-speed", "-1"},
        good_case{"bus-speed", "0x10"}, good_case{"bus-speed", "1e5"}, good_case{"bus-speed", "100k"},
        good_case{"bus-speed", ""}, good_case{"bus-speed", " 100000"}, good_case{"return-after", "-1"},
        good_case{"return-after", "31536000.5"}, good_case{"return-after", "1e9"}, good_case{"return-after", "nan"},
        good_case{"return-after", ""}, good_case{"unplug", "adapter"}, good_case{"unplug", "Bus"},
        good_case{"unplug", ""}, good_case{"sensor", ""}, good_case{"sensor", "address=0x78"},
        good_case{"sensor", "trace=t"}));

struct sensor_case {
    const char *text;
    const char *reason; /* null where it is taken */
};

// googletest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const sensor_case &c, std::ostream *os)
{
    *os << c.text;
}

class sim_options_sensor : public ::testing::TestWithParam<sensor_case> {};

/* A chip of --sensor is taken whole or not at all, with the chip's text and the setting at fault named. */
TEST_P(sim_options_sensor, takes_a_chip_or_says_which_setting_is_wrong)
{
    sim_options o = sim_options_defaults();
    // Copied before the call, for the comparison after a refusal.
    const sim_options before = o;
    std::string reason;
    const int result = set(&o, "sensor", GetParam().text, &reason);
    if (GetParam().reason == nullptr) {
        EXPECT_EQ(result, 0) << reason;
        // The defaults already count the first chip, so a chip that was added makes the count at
        // least 2.
        EXPECT_GT(o.chip_count, 1u);
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(reason, GetParam().reason);
        EXPECT_EQ(memcmp(&o, &before, sizeof o), 0) << "a refused chip leaves the options as they were";
    }
}

// A semicolon separates chips and a comma the settings of one chip, so a trailing comma leaves an
// empty setting and a trailing semicolon an empty chip, quoted as ''. In the row with bogus=1 the
// first chip is fine, yet it is not kept either. Gas is held to the variant at once here, since
// one text gives both. A setting may be repeated, and never-ready needs no value.
INSTANTIATE_TEST_SUITE_P(
    texts, sim_options_sensor,
    ::testing::Values(
        sensor_case{"address=0x76,temperature=18.5,humidity=70", nullptr},
        sensor_case{"never-ready,never-ready=0,slow=10", nullptr},
        sensor_case{"address=0x78",
                    "'address=0x78': address: '0x78' is not 0x76 or 0x77, the two addresses a BME68x can have"},
        sensor_case{"temperature=18.5,humidity=101",
                    "'temperature=18.5,humidity=101': humidity: '101' is not a relative humidity from 0 to 100 %"},
        sensor_case{"address", "'address': address needs a value (address=ADDR)"},
        sensor_case{"address=0x76,",
                    "'address=0x76,': '' is not a setting of a chip (device, address, temperature, ...)"},
        sensor_case{"trace=t", "'trace=t': 'trace' is not a setting of a chip (device, address, temperature, ...)"},
        sensor_case{"absent=1", "'absent=1': 'absent' is not a setting of a chip (device, address, temperature, ...)"},
        sensor_case{"address=0x76;", "'': '' is not a setting of a chip (device, address, temperature, ...)"},
        sensor_case{"address=0x76;bogus=1",
                    "'bogus=1': 'bogus' is not a setting of a chip (device, address, temperature, ...)"},
        sensor_case{"variant=low,gas=50000000",
                    "'variant=low,gas=50000000': 5e+07 ohm is beyond what the gas-low variant (BME680) reports, "
                    "176.56 to 12976914 ohm"},
        sensor_case{"unplug=wire", "'unplug=wire': unplug: 'wire' is not bus or chip"},
        sensor_case{"return-after=-2", "'return-after=-2': return-after: '-2' is not a number of seconds from 0 to "
                                       "31536000"}));

// Values given for the first chip, here temperature 30 and nack 3, do not carry over to an added
// one. Its device is the exception.
TEST(sim_options, a_sensor_starts_from_the_defaults_on_the_first_chips_node)
{
    sim_options o = sim_options_defaults();
    ASSERT_EQ(set(&o, "temperature", "30"), 0);
    ASSERT_EQ(set(&o, "nack", "3"), 0);
    ASSERT_EQ(set(&o, "sensor", "address=0x76,humidity=80,vanish-after=2,return-after=1.5,unplug=chip"), 0);
    // Set after the sensor on purpose: the added chip names no device, so its node has to be
    // looked up when asked for, not copied when the chip was read.
    ASSERT_EQ(set(&o, "device", "/dev/i2c-7"), 0);
    ASSERT_EQ(o.chip_count, 2u);
    const sim_chip_options &chip = o.chips[1];
    EXPECT_EQ(chip.address, 0x76);
    EXPECT_DOUBLE_EQ(chip.temperature, 23.4567) << "the option's default, not the first chip's";
    EXPECT_DOUBLE_EQ(chip.humidity, 80.0);
    EXPECT_EQ(chip.nack, 0u);
    EXPECT_TRUE(chip.vanish);
    EXPECT_EQ(chip.vanish_after, 2u);
    EXPECT_TRUE(chip.returns);
    // Seconds are kept as whole microseconds: 1.5 becomes 1500000.
    EXPECT_EQ(chip.return_after_us, 1500000u);
    EXPECT_EQ(chip.unplug, SIM_VANISH_CHIP);
    EXPECT_STREQ(sim_chip_device(&o, 1), "/dev/i2c-7") << "--device given after it still counts";
    EXPECT_EQ(o.chips[0].unplug, SIM_VANISH_BUS) << "the plain options' default";
    EXPECT_FALSE(o.chips[0].returns);
}

// The first chip is always there, at 0x77 on /dev/i2c-1, and the sensors are added to it. The
// number of buses is not looked at where a reason is given.
struct place_case {
    const char *what;
    std::vector<const char *> sensors;
    const char *reason; /* null where the chips' places are fine */
    size_t buses;
};

void PrintTo(const place_case &c, std::ostream *os)
{
    *os << c.what;
}

class sim_options_places : public ::testing::TestWithParam<place_case> {};

// Each sensor is taken by itself; a clash between chips comes out only when sim_options_check sees
// them together.
TEST_P(sim_options_places, one_chip_an_address_of_a_bus_and_four_buses)
{
    sim_options o = sim_options_defaults();
    for (const char *sensor : GetParam().sensors) {
        ASSERT_EQ(set(&o, "sensor", sensor), 0) << sensor;
    }
    char err[256] = "";
    const sim_option_info *wrong = sim_options_check(&o, err, sizeof err);
    if (GetParam().reason == nullptr) {
        EXPECT_EQ(wrong, nullptr) << err;
        // Room for the largest number of buses that passes the check, which is why the buses are
        // listed only after it has found nothing wrong.
        const char *devices[sim_max_buses];
        EXPECT_EQ(sim_options_buses(&o, devices), GetParam().buses);
        // The first chip's bus comes first in the list.
        EXPECT_STREQ(devices[0], "/dev/i2c-1");
    } else {
        // The fault is laid to the sensor option, whichever of the chips collide.
        EXPECT_EQ(wrong, sim_option_find("sensor"));
        EXPECT_STREQ(err, GetParam().reason);
    }
}

// A chip without an address is at 0x77. In another_bus the added chips sit at 0x77 and 0x76 of
// i2c-3, which with the first chip's bus makes 2. Naming /dev/i2c-1 outright gives the same bus as
// leaving the device out, so the second sensor of the_first_bus_named meets the first chip at
// 0x77.
INSTANTIATE_TEST_SUITE_P(
    runs, sim_options_places,
    ::testing::Values(
        place_case{"the_other_address", {"address=0x76"}, nullptr, 1},
        place_case{"the_same_address", {"temperature=5"}, "two chips at 0x77 on /dev/i2c-1, where one answers", 0},
        place_case{"another_bus", {"device=/dev/i2c-3", "device=/dev/i2c-3,address=0x76"}, nullptr, 2},
        place_case{"the_first_bus_named",
                   {"device=/dev/i2c-1,address=0x76", "device=/dev/i2c-1"},
                   "two chips at 0x77 on /dev/i2c-1, where one answers",
                   0},
        place_case{"four_buses", {"device=/dev/i2c-2", "device=/dev/i2c-3", "device=/dev/i2c-4"}, nullptr, 4},
        place_case{"five_buses",
                   {"device=/dev/i2c-2", "device=/dev/i2c-3", "device=/dev/i2c-4", "device=/dev/i2c-5"},
                   "the chips are on more than 4 buses",
                   0}));

// The first chip, four from one text and three from the next make 8, which also fills both
// addresses on four buses.
TEST(sim_options, a_run_holds_eight_chips)
{
    sim_options o = sim_options_defaults();
    ASSERT_EQ(set(&o, "sensor", "address=0x76;device=/dev/i2c-2;device=/dev/i2c-2,address=0x76;device=/dev/i2c-3"), 0);
    ASSERT_EQ(set(&o, "sensor", "device=/dev/i2c-3,address=0x76;device=/dev/i2c-4;device=/dev/i2c-4,address=0x76"), 0);
    EXPECT_EQ(o.chip_count, 8u);
    char err[256];
    EXPECT_EQ(sim_options_check(&o, err, sizeof err), nullptr) << err;
    std::string reason;
    // The ninth chip would also need a fifth bus, but the limit on chips is met first, while the
    // option is being set.
    EXPECT_EQ(set(&o, "sensor", "device=/dev/i2c-5", &reason), -1);
    EXPECT_EQ(reason, "'device=/dev/i2c-5': a run holds at most 8 chips");
    EXPECT_EQ(o.chip_count, 8u);
}

// A variant, a resistance and whether the two go together.
struct gas_case {
    const char *variant;
    const char *gas;
    bool accepted;
};

void PrintTo(const gas_case &c, std::ostream *os)
{
    *os << c.variant << " gas " << c.gas;
}

class sim_options_gas : public ::testing::TestWithParam<gas_case> {};

/* The variant may be set before or after the resistance: the check comes once both are read. */
TEST_P(sim_options_gas, is_held_to_what_the_variant_reports_in_either_order)
{
    // With the gas first, it is set while the variant is still the default, gas-high. 176.56 is
    // below that variant's span and has to be taken all the same, as low may follow.
    for (bool variant_first : {true, false}) {
        sim_options o = sim_options_defaults();
        if (variant_first) {
            ASSERT_EQ(set(&o, "variant", GetParam().variant), 0);
        }
        ASSERT_EQ(set(&o, "gas", GetParam().gas), 0);
        if (!variant_first) {
            ASSERT_EQ(set(&o, "variant", GetParam().variant), 0);
        }
        char err[256] = "";
        const sim_option_info *wrong = sim_options_check(&o, err, sizeof err);
        if (GetParam().accepted) {
            EXPECT_EQ(wrong, nullptr) << err;
        } else {
            // The gas option is blamed, not the variant, even where the variant was set last.
            EXPECT_EQ(wrong, sim_option_find("gas"));
            const char *variant =
                GetParam().variant[0] == 'l' ? "gas-low variant (BME680)" : "gas-high variant (BME688)";
            // Only the variant's name is looked for, as the rest of the message differs from row
            // to row.
            EXPECT_NE(strstr(err, variant), nullptr) << err;
        }
    }
}

// Each end of both spans, with a value just outside it. 50000000 is in twice: too much for low,
// within reach for high.
INSTANTIATE_TEST_SUITE_P(spans, sim_options_gas,
                         ::testing::Values(gas_case{"low", "176.56", true}, gas_case{"low", "176.5", false},
                                           gas_case{"low", "12976914", true}, gas_case{"low", "12976915", false},
                                           gas_case{"low", "50000000", false}, gas_case{"high", "1421.22", true},
                                           gas_case{"high", "1421.2", false}, gas_case{"high", "500", false},
                                           gas_case{"high", "102400000", true}, gas_case{"high", "102400001", false},
                                           gas_case{"high", "50000000", true}));

// The third argument is the variant's id, 0x00 for gas-low and 0x01 for gas-high, so here the gas
// is judged in one call. 500 ohm passes for the first and fails for the second.
TEST(sim_options, quantities_are_held_to_the_option_ranges)
{
    double value = 0;
    char err[256];
    EXPECT_TRUE(sim_parse_quantity("temperature", "25", 0x01, &value, err, sizeof err));
    EXPECT_DOUBLE_EQ(value, 25.0);
    EXPECT_FALSE(sim_parse_quantity("temperature", "86", 0x01, &value, err, sizeof err));
    // A usual air pressure in hPa, but the option counts in Pa and starts at 30000.
    EXPECT_FALSE(sim_parse_quantity("pressure", "1013.25", 0x01, &value, err, sizeof err));
    EXPECT_FALSE(sim_parse_quantity("humidity", "", 0x01, &value, err, sizeof err));
    EXPECT_TRUE(sim_parse_quantity("gas", "500", 0x00, &value, err, sizeof err));
    EXPECT_FALSE(sim_parse_quantity("gas", "500", 0x01, &value, err, sizeof err));
    EXPECT_STREQ(err,
                 "'500' is not a gas resistance that the gas-high variant (BME688) reports, 1421.22 to 102400000 ohm");
    // The 500 comes from the accepted call for gas-low; the refused one after it wrote nothing.
    EXPECT_DOUBLE_EQ(value, 500.0) << "a refused value leaves the target as it was";
}

// A file type and a major number, enough to make up a stat result without a real node.
struct node_case {
    const char *what;
    mode_t mode;
    unsigned major;
    bool i2c_bus;
};

void PrintTo(const node_case &c, std::ostream *os)
{
    *os << c.what;
}

class sim_options_node : public ::testing::TestWithParam<node_case> {};

TEST_P(sim_options_node, is_an_i2c_bus_only_as_a_character_device_of_i2c_dev)
{
    struct stat st = {};
    // Permission bits are mixed in as in a real mode, so the type has to be masked out before it
    // is compared.
    st.st_mode = GetParam().mode | 0600;
    st.st_rdev = makedev(GetParam().major, 1);
    EXPECT_EQ(sim_is_i2c_bus(&st), GetParam().i2c_bus);
}

// Both the type and the number count: major 89 as a block device is another device, and for a
// regular file or directory the number means nothing.
INSTANTIATE_TEST_SUITE_P(kinds, sim_options_node,
                         ::testing::Values(node_case{"i2c_dev", S_IFCHR, 89, true},
                                           node_case{"memory_device", S_IFCHR, 1, false},
                                           node_case{"block_89", S_IFBLK, 89, false},
                                           node_case{"regular_file", S_IFREG, 89, false},
                                           node_case{"directory", S_IFDIR, 89, false}));

// A path where nothing exists is accepted, since no existing file is hidden by it. A character
// device with another major is refused, and so is a directory.
TEST(sim_options, a_device_path_is_refused_where_something_other_than_a_bus_is)
{
    char err[512] = "";
    EXPECT_EQ(sim_device_check("/nonexistent/i2c-1", err, sizeof err), 0);
    EXPECT_EQ(sim_device_check("/dev/null", err, sizeof err), -1);
    EXPECT_STREQ(err, "'/dev/null' is an existing file but not an I2C bus (a character device of i2c-dev, major 89), "
                      "which the command would no longer reach");
    EXPECT_EQ(sim_device_check("/", err, sizeof err), -1);
}

// The escapes keep a newline or a terminal sequence in the text from breaking up the message. In
// the first row the last 0 is the text's own digit, after the escape \x0a.
TEST(sim_options, a_reason_stays_one_line_whatever_the_text_holds)
{
    const struct {
        const char *name;
        const char *text;
        const char *reason;
    } cases[] = {
        {"temperature", "2\n0", "'2\\x0a0' is not a temperature from -40 to 85 degrees Celsius"},
        {"nack", "\r\t\x7f", "'\\x0d\\x09\\x7f' is not a message number (1 or more)"},
        {"variant", "\x1b[2J", "'\\x1b[2J' is not low or high"},
    };
    for (const auto &c : cases) {
        sim_options o = sim_options_defaults();
        std::string reason;
        EXPECT_EQ(set(&o, c.name, c.text, &reason), -1);
        EXPECT_EQ(reason, c.reason);
    }
    // Seven characters and the null fit: ab takes 2, the first escaped newline 4, and the one
    // place left gets the backslash of the second.
    char err[8];
    sim_set_error(err, sizeof err, "%s", "ab\n\n\ncd");
    EXPECT_STREQ(err, "ab\\x0a\\") << "an escape cut short by the room left, never past it";
}

// PATH_MAX counts the terminating null, so the longest path that fits has PATH_MAX - 1 characters.
TEST(sim_options, a_path_as_long_as_the_limit_is_refused)
{
    sim_options o = sim_options_defaults();
    std::string path(PATH_MAX, 'a');
    EXPECT_EQ(set(&o, "device", path.c_str()), -1);
    path.resize(PATH_MAX - 1);
    EXPECT_EQ(set(&o, "device", path.c_str()), 0);
    // The whole path is compared, so one cut short while being stored would fail.
    EXPECT_EQ(std::string(o.chips[0].device), path);
}

// A text and the nanoseconds since 1970 that it stands for.
struct instant_case {
    const char *text;
    int64_t unix_ns;
};

void PrintTo(const instant_case &c, std::ostream *os)
{
    *os << c.text;
}

class sim_instant : public ::testing::TestWithParam<instant_case> {};

TEST_P(sim_instant, parses_to_unix_nanoseconds)
{
    // Starts at -1, so that the rows expecting 0 cannot pass without the function writing a
    // result.
    int64_t ns = -1;
    ASSERT_EQ(sim_parse_instant(GetParam().text, &ns), 0) << GetParam().text;
    EXPECT_EQ(ns, GetParam().unix_ns) << GetParam().text;
}

// A date may have a T or a space in the middle and may leave out the Z; it is read as UTC either
// way. A fraction is scaled to nanoseconds: .25 gives 250000000. 2000 has a 29 February and 2100
// has none, so 1 March 2100 is the 60th day of its year. The last row is the latest instant
// accepted, and it still fits in 64 signed bits.
INSTANTIATE_TEST_SUITE_P(forms, sim_instant,
                         ::testing::Values(instant_case{"1970-01-01T00:00:00Z", 0},
                                           instant_case{"2023-05-17T12:03:09Z", 1684324989000000000},
                                           instant_case{"2023-05-17 12:03:09", 1684324989000000000},
                                           instant_case{"2023-05-17T12:03:09", 1684324989000000000},
                                           instant_case{"2023-05-17T12:03:09.5Z", 1684324989500000000},
                                           instant_case{"2023-05-17T12:03:09.000000001Z", 1684324989000000001},
                                           instant_case{"2000-02-29T00:00:00Z", 951782400000000000},
                                           instant_case{"2100-03-01T00:00:00Z", 4107542400000000000},
                                           instant_case{"1684324989", 1684324989000000000},
                                           instant_case{"1684324989.25", 1684324989250000000}, instant_case{"0", 0},
                                           instant_case{"7258118399", 7258118399000000000},
                                           instant_case{"2199-12-31T23:59:59.999999999Z", 7258118399999999999}));

// The variables belong to the process, so each bad one is removed before the next is tried;
// otherwise the earlier one could be the one reported.
TEST(sim_options, the_environment_fills_the_options_and_names_a_bad_variable)
{
    setenv("TARVEL_SIM_CHIP_ID", "0x60", 1);
    setenv("TARVEL_SIM_ABSENT", "1", 1);
    setenv("TARVEL_SIM_VIRTUAL_CLOCK", "1684324989", 1);
    setenv("TARVEL_SIM_BUS_SPEED", "0", 1);
    sim_options o = sim_options_defaults();
    char err[256] = "";
    EXPECT_EQ(sim_options_from_env(&o, err, sizeof err), 0) << err;
    EXPECT_EQ(o.chips[0].chip_id, 0x60);
    EXPECT_TRUE(o.chips[0].absent);
    EXPECT_TRUE(o.virtual_clock);
    // A virtual clock given as an instant is both switched on and started there, in nanoseconds.
    EXPECT_EQ(o.clock_start_ns, 1684324989000000000);
    EXPECT_EQ(o.bus_speed_hz, 0u);

    // The message is the option's own reason with the variable's name in front, so a user sees
    // which one to correct.
    setenv("TARVEL_SIM_BUS_SPEED", "5000001", 1);
    EXPECT_EQ(sim_options_from_env(&o, err, sizeof err), -1);
    EXPECT_STREQ(err, "TARVEL_SIM_BUS_SPEED: '5000001' is not a clock rate from 0 to 5000000 Hz");
    unsetenv("TARVEL_SIM_BUS_SPEED");

    setenv("TARVEL_SIM_ADDRESS", "0x80", 1);
    EXPECT_EQ(sim_options_from_env(&o, err, sizeof err), -1);
    // rfind with position 0 matches only at the very start, so the variable's name has to open the
    // message.
    EXPECT_EQ(std::string(err).rfind("TARVEL_SIM_ADDRESS: '0x80'", 0), 0u) << err;
    unsetenv("TARVEL_SIM_ADDRESS");

    // Each value is fine by itself: 20000000 ohm is within the gas-high span but beyond the
    // 12976914 of gas-low. Reading the environment therefore includes the check across options,
    // and its fault is laid to the gas variable.
    setenv("TARVEL_SIM_VARIANT", "low", 1);
    setenv("TARVEL_SIM_GAS", "20000000", 1);
    EXPECT_EQ(sim_options_from_env(&o, err, sizeof err), -1);
    EXPECT_EQ(std::string(err).rfind("TARVEL_SIM_GAS: 2e+07 ohm is beyond what the gas-low variant", 0), 0u) << err;
    // Removes the variables that are still set, so that a later test in this process does not read
    // them; the bus speed and the address have gone already.
    for (const char *name : {"TARVEL_SIM_CHIP_ID", "TARVEL_SIM_ABSENT", "TARVEL_SIM_VIRTUAL_CLOCK",
                             "TARVEL_SIM_VARIANT", "TARVEL_SIM_GAS"}) {
        unsetenv(name);
    }
}

}  // namespace
