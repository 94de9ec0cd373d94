/* The texts of failed steps, as the front ends print them. */
#include "failure.h"

#include <stdio.h>
#include <string.h>

namespace {

/* What the identity register 0xD0 of every BME68x reads. */
constexpr unsigned bme68x_chip_id = 0x61;

}  // namespace

// The caller passes errno as an argument, so it is read before anything here can change it. step
// is kept as a pointer, so its text must outlive the failure, and it must not be null, since ok()
// takes a null step for success.
zelk_failure zelk_fail_errno(const char *step, int error)
{
    zelk_failure failure = {};
    failure.step = step;
    failure.cause = zelk_cause_errno;
    failure.error = error;
    return failure;
}

void zelk_failure_text(const zelk_failure *f, char *text, size_t size)
{
    // zelk_ok carries a null step, which %s must not be given; it prints as an empty text.
    const char *step = f->step != nullptr ? f->step : "";
    // Each cause has its case and there is no default, so a new cause needs a case here too:
    // without one, text would be left unwritten.
    switch (f->cause) {
    case zelk_cause_none:
        snprintf(text, size, "%s", step);
        break;
    case zelk_cause_errno:
    case zelk_cause_interrupted:
        snprintf(text, size, "%s: %s", step, strerror(f->error));
        break;
    case zelk_cause_not_sleeping:
        snprintf(text, size, "%s: the sensor did not return to sleep mode", step);
        break;
    case zelk_cause_wrong_chip:
        // For example, a chip_id of 0x60 gives "step: not a BME68x (chip identity 0x60; a BME68x
        // reads 0x61)".
        snprintf(text, size, "%s: not a BME68x (chip identity 0x%02x; a BME68x reads 0x%02x)", step,
                 static_cast<unsigned>(f->chip_id), bme68x_chip_id);
        break;
    case zelk_cause_no_new_data:
        snprintf(text, size, "%s: no new data", step);
        break;
    case zelk_cause_not_set_up:
        snprintf(text, size, "%s: sensor not set up", step);
        break;
    case zelk_cause_library:
        snprintf(text, size, "%s: sensor library result %d", step, f->rslt);
        break;
    case zelk_cause_lock_reopen:
        snprintf(text, size, "%s: cannot open again, to share the sensor, %s: %s", step, f->path, strerror(f->error));
        break;
    case zelk_cause_lock:
        snprintf(text, size, "%s: cannot lock %s: %s", step, f->path, strerror(f->error));
        break;
    case zelk_cause_lock_timeout:
        snprintf(text, size,
                 "%s: no turn on the sensor at 0x%02lx on %s in %u s: another program has held it all "
                 "that time",
                 step, f->address, f->path, static_cast<unsigned>(f->timeout_s));
        break;
    }
}
