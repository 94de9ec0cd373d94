/* tarvel_console: asks for the sensor's address, reports its settings and prints 300 time-stamped readings. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "console_bus.h"
#include "default_zone.h"
#include "pins.h"
#include "report.h"
#include "sensor.h"
#include "transport.h"

/* Number of the next printed reading; set at load only and never reset. */
uint16_t sample_count = 1;

namespace {

/* putenv keeps this text itself as the environment entry, so it must live as long as the process. */
char tz_default[] = TARVEL_DEFAULT_ZONE;

const uint16_t last_sample = 300;
const unsigned pause_s = 3;

void report_accepted_conf()
{
    tarvel_print_conf(stdout, &conf);
}

/* A failed step ends the program, as every step of the console's does, after its report. */
void end_on_failure(const zelk_failure &failure)
{
    if (failure.ok())
        return;
    zelk_report(stderr, &linux_device_bus.notes, &failure);
    exit(-1);
}

/* Lines that standard output could not take (a full disk, /dev/full) are lost: say so, and stop rather than
 * measure on for nobody. Called right after printing, while errno still tells why the write failed. */
void check_output()
{
    if (!ferror(stdout) && fflush(stdout) == 0)
        return;
    perror("standard output");
    exit(1);
}

} // namespace

int main()
{
    /* Into a file, a pipe or the journal, stdout would be fully buffered: the report would arrive in 4 KiB
     * bursts minutes late, and an interrupt would lose all of it. */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    putenv(tz_default);
    zelk_wiringPi_init();
    tarvel_process_sensor.hooks = {nullptr, console_warn, nullptr};

    uint8_t i2c_addr = 0;
    uint8_t chip_id = 0;
    zelk_i2c_init(&linux_device_handle, &i2c_addr, &chip_id);

    end_on_failure(sensor_setup_device());
    tarvel_print_variant(stdout, tarvel.variant_id);

    end_on_failure(sensor_configure_forced(report_accepted_conf));
    puts("Set heater config");
    puts("\nSTARTING MEASUREMENT");
    check_output();

    struct tm tm;
    while (sample_count <= last_sample) {
        end_on_failure(sensor_measure_forced(&tm));
        if (n_fields == 0)
            continue;
        tarvel_print_reading(stdout, &tm, sample_count, &data);
        check_output();
        sample_count++;
        sleep(pause_s);
    }

    if (i2c_close(&linux_device_handle) == 0)
        puts("Closed I2C port");
    check_output();
    exit(0);
}
