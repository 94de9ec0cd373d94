/* The state file's parser: any bytes as a state file. Besides the sanitizers' checks: a valid file's
 * numbers are within their ranges, and formatted again it parses back to the same, to the bit. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "state_text.h"

namespace {

void check_ranges(const tarvel_air_state_contents &c)
{
    // The range tests are written as negated comparisons so that a NaN, for which each comparison
    // is false, aborts as well.
    if (!(c.learned.seen_s >= 0) || !isfinite(c.learned.seen_s) || !isfinite(c.saved_s) ||
        !(c.humidity_slope >= 0 && c.humidity_slope <= 1) || c.heater_temperature_c < 0 || c.heater_duration_ms < 0 ||
        c.device[0] == '\0') {
        abort();
    }
    for (int i = 0; i < tarvel_air_hours; i++) {
        const tarvel_air_hour &h = c.learned.hours[i];
        // Zero seconds marks an hour with nothing learned; its other fields must then be zero too.
        if (h.seconds == 0) {
            if (h.hour != 0 || h.high != 0 || h.low != 0) {
                abort();
            }
            continue;
        }
        // The remainder of a negative hour is negative in C++, so the count is added before the
        // second remainder: hour -1 gives -1, then tarvel_air_hours - 1, the last slot.
        int64_t slot = ((h.hour % tarvel_air_hours) + tarvel_air_hours) % tarvel_air_hours;
        if (slot != i || !(h.seconds > 0 && h.seconds <= 3600) || !isfinite(h.high) || !(h.low <= h.high)) {
            abort();
        }
    }
}

bool same(const tarvel_air_state_contents &a, const tarvel_air_state_contents &b)
{
    // memcmp tells 0.0 from -0.0, which == would treat as equal; over learned it takes in any
    // padding bytes as well.
    return strcmp(a.device, b.device) == 0 && a.address == b.address &&
           a.heater_temperature_c == b.heater_temperature_c && a.heater_duration_ms == b.heater_duration_ms &&
           memcmp(&a.humidity_slope, &b.humidity_slope, sizeof a.humidity_slope) == 0 &&
           memcmp(&a.saved_s, &b.saved_s, sizeof a.saved_s) == 0 &&
           memcmp(&a.learned, &b.learned, sizeof a.learned) == 0;
}

// These keep their contents from one input to the next, so a field that a parse left unset would
// still hold an earlier input's value.
tarvel_air_state_contents parsed, again;
char text[tarvel_air_state_max_bytes];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    int64_t version = 0;
    tarvel_air_state_found found =
        tarvel_air_state_parse(reinterpret_cast<const char *>(input), size, &parsed, &version);
    if (found == tarvel_air_state_other_version) {
        // A file of the current version must be judged valid or damaged, never as another version.
        if (version == tarvel_air_state_version) {
            abort();
        }
        return 0;
    }
    if (found == tarvel_air_state_damaged) {
        return 0;
    }
    if (found != tarvel_air_state_valid) {
        abort();
    }
    check_ranges(parsed);
    size_t length = tarvel_air_state_format(&parsed, text, sizeof text);
    // A length of 0 counts as a failed format. The second parse gets exactly the length that
    // format returned.
    if (length == 0 || tarvel_air_state_parse(text, length, &again, &version) != tarvel_air_state_valid ||
        !same(parsed, again)) {
        abort();
    }
    return 0;
}
