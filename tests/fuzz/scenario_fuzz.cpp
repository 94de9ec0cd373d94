/* The scenario parser: any bytes as a scenario file, for either variant (the first byte's lowest bit).
 * Parsed as the loader does it, once to count the rows and once into room for exactly that many. Besides
 * the sanitizers' checks: both passes agree; a refusal is one line that starts with LINE:COLUMN; an
 * accepted file has rows whose times never go back and whose values are within their options' ranges,
 * and the values between and beyond its rows are within them too. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "config/sim_options.h"
#include "model/scenario.h"

namespace {

const char *const quantity_names[SIM_QUANTITIES] = {"temperature", "pressure", "humidity", "gas"};

/* Whether value is one that the option of quantity q takes, by the option's own parser. */
bool within_range(int q, double value, uint8_t variant_id)
{
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    double parsed;
    return sim_parse_quantity(quantity_names[q], text, variant_id, &parsed, nullptr, 0);
}

void check_environment(const sim_scenario &scenario, const sim_environment &e, uint8_t variant_id)
{
    const double values[SIM_QUANTITIES] = {e.temperature, e.pressure, e.humidity, e.gas_resistance};
    for (int q = 0; q < SIM_QUANTITIES; ++q) {
        if (scenario.has[q] && !within_range(q, values[q], variant_id)) {
            abort();
        }
    }
}

bool starts_with_line_and_column(const char *err)
{
    const char *p = err;
    for (int part = 0; part < 2; ++part) {
        if (*p < '1' || *p > '9') {
            return false;
        }
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
        if (*p++ != ':') {
            return false;
        }
    }
    return *p == ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t variant_id = input[0] & 1;
    const char *text = reinterpret_cast<const char *>(input + 1);
    const size_t length = size - 1;

    sim_scenario scenario;
    size_t count = 0;
    char err[256];
    memset(err, 0x7f, sizeof err);
    if (sim_scenario_parse(text, length, variant_id, &scenario, nullptr, 0, &count, err, sizeof err) != 0) {
        if (memchr(err, '\0', sizeof err) == nullptr || strchr(err, '\n') != nullptr ||
            !starts_with_line_and_column(err)) {
            abort();
        }
        return 0;
    }
    if (count == 0) {
        abort();
    }
    std::vector<sim_scenario_row> rows(count);
    size_t second_count = 0;
    if (sim_scenario_parse(text, length, variant_id, &scenario, rows.data(), count, &second_count, nullptr, 0) != 0 ||
        second_count != count) {
        abort();
    }
    scenario.rows = rows.data();
    scenario.count = count;
    for (size_t i = 0; i < count; ++i) {
        if (!isfinite(rows[i].time_s) || (i > 0 && rows[i].time_s < rows[i - 1].time_s)) {
            abort();
        }
        for (int q = 0; q < SIM_QUANTITIES; ++q) {
            if (scenario.has[q] && !within_range(q, rows[i].value[q], variant_id)) {
                abort();
            }
        }
    }
    const double first = rows[0].time_s;
    const double last = rows[count - 1].time_s;
    const double instants[] = {first - 1.0, first, (first + last) / 2.0, last, last + 1.0};
    for (double t : instants) {
        sim_environment e = {23.0, 100000.0, 40.0, 12350.0};
        sim_scenario_at(&scenario, t, t, &e);
        check_environment(scenario, e, variant_id);
    }
    return 0;
}
