/* The chip model's message parser: any sequence of write and read messages, with the bus clock moving
 * on between them. Input: records of one operation byte and its data. Bit 7 of the operation byte picks
 * a read (else a write), bits 0..6 the message length (a write takes that many following bytes);
 * the next byte moves the clock on by that many milliseconds. Besides the sanitizers' checks, the
 * identity register must keep its value and a read must not write past the bytes it asked for. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "model/chip_model.h"

namespace {

constexpr size_t guard = 8;
constexpr uint8_t guard_byte = 0xa5;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    static sim_chip chip;
    static const sim_options defaults = sim_options_defaults();
    sim_chip_config config = sim_chip_config_of(&defaults.chips[0]);
    config.variant_id = size > 0 ? (input[0] & 1) : 1;
    sim_chip_power_on(&chip, &config);
    uint64_t now_us = 0;
    size_t i = 0;
    while (i < size) {
        const uint8_t op = input[i++];
        const size_t len = op & 0x7f;
        if (op & 0x80) {
            uint8_t buf[0x80 + guard];
            memset(buf, guard_byte, sizeof buf);
            sim_chip_read(&chip, buf, len, now_us);
            for (size_t g = len; g < len + guard; ++g) {
                if (buf[g] != guard_byte)
                    abort();
            }
        } else {
            const size_t n = len < size - i ? len : size - i;
            sim_chip_write(&chip, input + i, n, now_us);
            i += n;
        }
        if (i < size)
            now_us += static_cast<uint64_t>(input[i++]) * 1000u;
        if (chip.regs[0xd0] != config.chip_id)
            abort();
    }
    return 0;
}
