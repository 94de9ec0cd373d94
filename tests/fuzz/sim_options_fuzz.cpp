/* The simulator's option parsers, on their own and through the environment. The first byte's bit 7
 * picks the way in. Values: the rest of the input is the text of one option (the first byte's other bits
 * pick which), given to sim_option_set. Environment: the rest is lines, each one option's variable (its
 * first byte picks which) and its value, read by sim_options_from_env. Besides the sanitizers' checks: a
 * refusal is one line and leaves the options as they were; what is taken is within the options' ranges:
 * the measured values finite and in range, the paths terminated, the bus clock at most 5 MHz, each chip of
 * --sensor whole, and no two chips at one place once the joint checks pass. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/sim_options.h"

namespace {

bool one_line(const char *err, size_t size)
{
    return memchr(err, '\0', size) != nullptr && strchr(err, '\n') == nullptr && err[0] != '\0';
}

bool terminated(const char *path)
{
    return memchr(path, '\0', PATH_MAX) != nullptr;
}

bool quantity_ok(const char *name, double value, uint8_t variant_id)
{
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    double parsed;
    return isfinite(value) && sim_parse_quantity(name, text, variant_id, &parsed, nullptr, 0) && parsed == value;
}

void check_chip(const sim_chip_options &c)
{
    if (!quantity_ok("temperature", c.temperature, c.variant_id) ||
        !quantity_ok("pressure", c.pressure, c.variant_id) || !quantity_ok("humidity", c.humidity, c.variant_id) ||
        !isfinite(c.gas_resistance) || !(c.gas_resistance > 0.0) || !terminated(c.device) || !terminated(c.scenario) ||
        (c.address != 0x76 && c.address != 0x77) || (c.unplug != SIM_VANISH_BUS && c.unplug != SIM_VANISH_CHIP) ||
        c.return_after_us > uint64_t{31536000} * 1000000) {
        abort();
    }
}

void check_taken(const sim_options &o)
{
    if (o.chip_count < 1 || o.chip_count > sim_max_chips || !terminated(o.trace) || o.bus_speed_hz > 5000000) {
        abort();
    }
    for (uint32_t i = 0; i < o.chip_count; ++i) {
        check_chip(o.chips[i]);
        /* A chip of --sensor is taken only within what its variant reports, and never as the plain absent. */
        if (i > 0 && (!quantity_ok("gas", o.chips[i].gas_resistance, o.chips[i].variant_id) || o.chips[i].absent)) {
            abort();
        }
    }
    char err[256];
    if (sim_options_check(&o, err, sizeof err) == nullptr) {
        const char *devices[sim_max_buses];
        if (!quantity_ok("gas", o.chips[0].gas_resistance, o.chips[0].variant_id) ||
            sim_options_buses(&o, devices) > sim_max_buses) {
            abort();
        }
        for (uint32_t i = 0; i < o.chip_count; ++i) {
            for (uint32_t j = 0; j < i; ++j) {
                if (!o.chips[i].absent && !o.chips[j].absent && o.chips[i].address == o.chips[j].address &&
                    sim_chip_bus(&o, i) == sim_chip_bus(&o, j)) {
                    abort();
                }
            }
        }
    }
}

void one_value(const sim_option_info *option, const uint8_t *text, size_t size)
{
    const std::string value(reinterpret_cast<const char *>(text), strnlen(reinterpret_cast<const char *>(text), size));
    sim_options o = sim_options_defaults();
    const sim_options before = o;
    char err[256];
    memset(err, 0x7f, sizeof err);
    if (sim_option_set(&o, option, value.c_str(), err, sizeof err) != 0) {
        if (!one_line(err, sizeof err) || memcmp(&o, &before, sizeof o) != 0) {
            abort();
        }
        return;
    }
    check_taken(o);
}

/* putenv keeps the strings themselves, so a variable costs no memory that grows with the runs. */
char entries[sim_option_count][512];

void from_environment(const uint8_t *input, size_t size)
{
    bool set[sim_option_count] = {};
    size_t i = 0;
    while (i < size) {
        const size_t index = input[i++] % sim_option_count;
        const uint8_t *end = static_cast<const uint8_t *>(memchr(input + i, '\n', size - i));
        const size_t length = end != nullptr ? static_cast<size_t>(end - (input + i)) : size - i;
        const std::string value(reinterpret_cast<const char *>(input + i),
                                strnlen(reinterpret_cast<const char *>(input + i), length));
        snprintf(entries[index], sizeof entries[index], "%s=%s", sim_option_table[index].env, value.c_str());
        putenv(entries[index]);
        set[index] = true;
        i += length + 1;
    }
    sim_options o = sim_options_defaults();
    char err[512];
    memset(err, 0x7f, sizeof err);
    const int result = sim_options_from_env(&o, err, sizeof err);
    for (size_t k = 0; k < sim_option_count; ++k) {
        if (set[k]) {
            unsetenv(sim_option_table[k].env);
        }
    }
    if (result != 0) {
        if (!one_line(err, sizeof err) || strncmp(err, "TARVEL_SIM_", strlen("TARVEL_SIM_")) != 0) {
            abort();
        }
        return;
    }
    check_taken(o);
    if (sim_options_check(&o, err, sizeof err) != nullptr) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (input[0] & 0x80) {
        from_environment(input + 1, size - 1);
    } else {
        one_value(&sim_option_table[(input[0] & 0x7f) % sim_option_count], input + 1, size - 1);
    }
    return 0;
}
