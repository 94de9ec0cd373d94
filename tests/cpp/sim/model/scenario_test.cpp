/* Scenario files: what they say at each instant, and the line and column of what they get wrong. */
#include "model/scenario.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// What one parse gave, together with the storage that scenario.rows points into. Returning it from
// parse() moves or elides the vector, so that pointer stays good; a copy would still point at the
// rows of the object it was copied from.
struct parsed {
    int result;
    sim_scenario scenario;
    std::vector<sim_scenario_row> rows;
    std::string err;
};

// Parses twice, the way a caller that owns the row storage has to: the first pass has no room for
// rows and only yields the count and the reason for a refusal, the second fills a vector of that
// size. The default variant, 0x01, is the gas-high one, which decides the gas resistances that are
// accepted.
parsed parse(const std::string &text, uint8_t variant_id = 0x01)
{
    parsed p{};
    size_t count = 0;
    char err[256] = "";
    p.result =
        sim_scenario_parse(text.data(), text.size(), variant_id, &p.scenario, nullptr, 0, &count, err, sizeof err);
    p.err = err;
    if (p.result == 0) {
        p.rows.resize(count);
        sim_scenario_parse(text.data(), text.size(), variant_id, &p.scenario, p.rows.data(), count, &count, nullptr, 0);
        // The rows belong to p.rows, so the scenario is pointed at them only after the resize,
        // which may move the storage.
        p.scenario.rows = p.rows.data();
        p.scenario.count = count;
    }
    return p;
}

// Starts from 1, 2, 3 and 4 (temperature, pressure, humidity, gas resistance), so a quantity that
// the scenario leaves alone can be told from one it sets. The default unix_s will do for files
// whose times count from the start.
sim_environment at(const parsed &p, double since_start_s, double unix_s = 0)
{
    sim_environment environment = {1.0, 2.0, 3.0, 4.0};
    sim_scenario_at(&p.scenario, since_start_s, unix_s, &environment);
    return environment;
}

TEST(sim_scenario, interpolates_between_rows_and_holds_outside_them)
{
    const parsed p = parse("time,temperature,humidity\n10,20,40\n910,25,30\n");
    ASSERT_EQ(p.result, 0) << p.err;
    // The rows are 900 s apart. At 460 s half of that has passed, giving 20 + 0.5 * 5 = 22.5 and
    // 40 - 0.5 * 10 = 35; at 730 s it is 720 / 900 = 0.8, giving 24 and 32. 0 and 1e6 lie outside
    // the rows and get the nearest row's values.
    const struct {
        double t, temperature, humidity;
    } cases[] = {{0, 20, 40}, {10, 20, 40}, {460, 22.5, 35}, {730, 24, 32}, {910, 25, 30}, {1e6, 25, 30}};
    for (const auto &c : cases) {
        const sim_environment e = at(p, c.t);
        EXPECT_DOUBLE_EQ(e.temperature, c.temperature) << c.t;
        EXPECT_DOUBLE_EQ(e.humidity, c.humidity) << c.t;
        EXPECT_DOUBLE_EQ(e.pressure, 2.0) << "a quantity without a column keeps its value";
        EXPECT_DOUBLE_EQ(e.gas_resistance, 4.0);
    }
}

TEST(sim_scenario, two_rows_at_one_time_make_a_step)
{
    // Both rows at 60 s count: the earlier one ends the flat stretch at 10000, the later one holds
    // from exactly 60 s on. Without the earlier one the value would climb slowly from 0 s.
    const parsed p = parse("time,gas\n0,10000\n60,10000\n60,50000\n120,50000\n");
    ASSERT_EQ(p.result, 0) << p.err;
    EXPECT_DOUBLE_EQ(at(p, 59.999).gas_resistance, 10000);
    EXPECT_DOUBLE_EQ(at(p, 60).gas_resistance, 50000);
    EXPECT_DOUBLE_EQ(at(p, 90).gas_resistance, 50000);
}

TEST(sim_scenario, instants_follow_the_calendar)
{
    const parsed p = parse("time,pressure\n2023-05-17T12:00:00Z,100000\n2023-05-17T13:00:00Z,101000\n");
    ASSERT_EQ(p.result, 0) << p.err;
    EXPECT_TRUE(p.scenario.absolute);
    // 2023-05-17T12:00:00Z in Unix seconds. 900 s later is a quarter of the hour between the rows,
    // hence 100000 + 0.25 * 1000 = 100250.
    const double noon = 1684324800;
    EXPECT_DOUBLE_EQ(at(p, 0, noon - 60).pressure, 100000);
    EXPECT_DOUBLE_EQ(at(p, 0, noon + 900).pressure, 100250);
    // The 99999 s since the start must not matter here: an absolute scenario is looked up by the
    // Unix time alone.
    EXPECT_DOUBLE_EQ(at(p, 99999, noon + 7200).pressure, 101000);
}

TEST(sim_scenario, comments_blank_lines_blanks_and_crlf_are_read_past)
{
    // Blanks and tabs surround cells, comment marks and column names, and lines end in CRLF. Two
    // rows must remain, and 1800 s is midway between 50 and 60.
    const parsed p = parse("# a day\r\n\r\n  time , humidity \r\n   # night\r\n 0 , 50 \r\n\t3600,\t60\r\n");
    ASSERT_EQ(p.result, 0) << p.err;
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_DOUBLE_EQ(at(p, 1800).humidity, 55);
    EXPECT_TRUE(p.scenario.has[SIM_HUMIDITY]);
    EXPECT_FALSE(p.scenario.has[SIM_TEMPERATURE]);
}

TEST(sim_scenario, a_byte_order_mark_before_the_header_is_read_past)
{
    const parsed p = parse("\xef\xbb\xbf"
                           "time,humidity\n0,50\n");
    ASSERT_EQ(p.result, 0) << p.err;
    EXPECT_TRUE(p.scenario.has[SIM_HUMIDITY]);
    // The three bytes of the mark do not count as columns, so a fault right behind it is still
    // reported at 1:1.
    EXPECT_EQ(parse("\xef\xbb\xbf").err, "1:1: no header (time and the columns)");
    EXPECT_EQ(parse("\xef\xbb\xbf"
                    "temp,humidity\n")
                  .err.rfind("1:1: the first column is 'time', not 'temp'", 0),
              0u);
}

// A file that must be refused. Only the start of the message is compared, so the wording after it
// can change without touching the case.
struct bad_case {
    const char *what;
    std::string text;
    const char *err; /* the start of the reason */
};

// GoogleTest finds this by argument-dependent lookup and names a failing case with it instead of
// dumping the struct's bytes.
void PrintTo(const bad_case &c, std::ostream *os)
{
    *os << c.what;
}

class sim_scenario_refuses : public ::testing::TestWithParam<bad_case> {};

TEST_P(sim_scenario_refuses, with_line_and_column)
{
    const parsed p = parse(GetParam().text);
    EXPECT_EQ(p.result, -1);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(p.err.rfind(GetParam().err, 0), 0u) << p.err;
}

// Lines and columns count from 1, and a column is that of the cell's first character after its
// blanks: in "0,  wet" the cell starts at 5. A row that ends early is reported just past its end,
// so "0,5000" gives 7. The split literals matter: "\xbf0" would be read as one hexadecimal escape
// and "\000" as one octal one. The text with the NUL needs its length, 9 + 4 + 1 + 3 = 17, because
// a plain C string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    files, sim_scenario_refuses,
    ::testing::Values(
        bad_case{"empty", "", "1:1: no header"}, bad_case{"only_comments", "# nothing\n", "2:1: no header"},
        bad_case{"header_alone", "time,gas\n", "2:1: no rows after the header"},
        bad_case{"time_not_first", "temperature,time\n", "1:1: the first column is 'time'"},
        bad_case{"unknown_column", "time, temperature ,temp\n", "1:20: 'temp' is not a column"},
        bad_case{"repeated_column", "time,gas,gas\n", "1:10: 'gas' is a column already"},
        bad_case{"no_quantity", "time\n0\n", "1:5: no column after time"},
        bad_case{"value_out_of_range", "time,temperature\n0,20\n10,90\n", "3:4: '90' is not a temperature"},
        bad_case{"value_not_a_number", "time,humidity\n0,  wet\n", "2:5: 'wet' is not a relative humidity"},
        bad_case{"empty_cell", "time,humidity\n0,\n", "2:3: '' is not a relative humidity"},
        bad_case{"gas_beyond_the_variant", "time,gas\n0,500\n", "2:3: '500' is not a gas resistance that the gas-high"},
        bad_case{"negative_time", "time,gas\n-5,5000\n", "2:1: '-5' is not a time"},
        bad_case{"time_with_unit", "time,gas\n5s,5000\n", "2:1: '5s' is not a time"},
        bad_case{"bad_instant", "time,gas\n2023-02-30T00:00:00Z,5000\n", "2:1: '2023-02-30T00:00:00Z' is not a time"},
        bad_case{"time_going_back", "time,gas\n10,5000\n9.5,5000\n", "3:1: '9.5' is earlier than the row above"},
        bad_case{"mixed_forms", "time,gas\n0,5000\n2023-05-17T12:00:00Z,5000\n",
                 "3:1: '2023-05-17T12:00:00Z' is an instant"},
        bad_case{"short_row", "time,gas,humidity\n0,5000\n", "2:7: the row ends early: the header has 3 columns"},
        bad_case{"long_row", "time,gas\n0,5000,7\n", "2:8: the row goes on: the header has 2 columns"},
        bad_case{"a_byte_order_mark_later",
                 "time,gas\n\xef\xbb\xbf"
                 "0,5000\n",
                 "2:1: '\\xef\\xbb\\xbf0' is not a time"},
        bad_case{"hexadecimal_value", "time,temperature\n0,0x14\n", "2:3: '0x14' is not a temperature"},
        bad_case{"hexadecimal_time", "time,temperature\n0x14,20\n", "2:1: '0x14' is not a time"},
        bad_case{"infinite_value", "time,pressure\n0,inf\n", "2:3: 'inf' is not a pressure"},
        bad_case{"not_a_number_value", "time,humidity\n0, nan\n", "2:4: 'nan' is not a relative humidity"},
        bad_case{"exponent_without_digits", "time,gas\n0,5e\n", "2:3: '5e' is not a gas resistance"},
        bad_case{"quoted_cell", "time,gas\n0,\"5000\"\n", "2:3: '\"5000\"' is not a gas resistance"},
        bad_case{"a_nul_byte",
                 std::string("time,gas\n0,50\0"
                             "00\n",
                             17),
                 "2:3: the cell holds a NUL byte"},
        bad_case{"a_long_cell", "time,gas\n0," + std::string(64, '1') + "\n", "2:3: the cell is too long"}));

// The same 500 ohm file passes for variant 0x00 and fails for 0x01, so the limits must come from
// the variant given to the parser.
TEST(sim_scenario, the_gas_span_is_the_variants)
{
    EXPECT_EQ(parse("time,gas\n0,500\n", 0x00).result, 0);
    EXPECT_EQ(parse("time,gas\n0,500\n", 0x01).result, -1);
}

}  // namespace
