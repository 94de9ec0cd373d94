/*
 * Computes a message's bus time in integers, from clock cycles to nanoseconds.
 */
#include "kernel/wire_time.h"

namespace {

constexpr uint64_t ns_per_s = 1000000000;
constexpr uint64_t cycles_per_byte = 9;
constexpr uint64_t start_and_stop_cycles = 2;

}  // namespace

int64_t sim_wire_time_ns(size_t bytes, uint32_t hz)
{
    if (hz == 0) {
        return 0;
    }
    /* i2c-dev's 8192-byte messages keep this far inside 64 bits. */
    const uint64_t cycles = cycles_per_byte * (1 + static_cast<uint64_t>(bytes)) + start_and_stop_cycles;
    // Adding hz - 1 rounds up: 1 byte at 400000 Hz is 20 cycles, 50000 ns.
    return static_cast<int64_t>((cycles * ns_per_s + hz - 1) / hz);
}
