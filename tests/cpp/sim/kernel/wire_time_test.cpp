/* A message's time on the wire: 9 cycles a byte with the address byte, one each for start and stop. */
#include "kernel/wire_time.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct wire_case {
    size_t bytes;
    uint32_t hz;
    int64_t ns;
};

void PrintTo(const wire_case &c, std::ostream *os)
{
    *os << c.bytes << " bytes at " << c.hz << " Hz";
}

class sim_wire_time : public ::testing::TestWithParam<wire_case> {};

TEST_P(sim_wire_time, is_the_messages_cycles_at_the_clock)
{
    EXPECT_EQ(sim_wire_time_ns(GetParam().bytes, GetParam().hz), GetParam().ns);
}

INSTANTIATE_TEST_SUITE_P(messages, sim_wire_time,
                         ::testing::Values(wire_case{1, 100000, 200000},       /* a register address: 20 cycles */
                                           wire_case{17, 100000, 1640000},     /* the field block: 164 cycles */
                                           wire_case{0, 100000, 110000},       /* NACKed, or a quick command */
                                           wire_case{17, 1000, 164000000},     /* 1 ms a cycle */
                                           wire_case{1, 400000, 50000},        /* fast mode */
                                           wire_case{1, 3400000, 5883},        /* 5882.35 ns, rounded up */
                                           wire_case{0, 5000000, 2200},        /* the fastest */
                                           wire_case{8192, 100000, 737390000}, /* i2c-dev's longest message */
                                           wire_case{17, 0, 0},                /* no bus time */
                                           wire_case{0, 0, 0}));               /* nor for a NACK */

}  // namespace
