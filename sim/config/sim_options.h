/* The simulator's options: one table drives the launcher's command line (getopt_long), the environment
 * (TARVEL_SIM_*, which is all the preload library reads) and --help, so every value is read by the same
 * rules wherever it comes from. */
#ifndef TARVEL_SIM_SIM_OPTIONS_H_
#define TARVEL_SIM_SIM_OPTIONS_H_

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

struct sim_options {
    char device[PATH_MAX] = "/dev/i2c-1";
    uint8_t address = 0x77;
    bool absent = false;
    uint8_t chip_id = 0x61;
    uint8_t variant_id = 0x01; /* 0x00 gas-low (BME680), 0x01 gas-high (BME688) */
    double temperature = 23.4567;
    double pressure = 100852.31;
    double humidity = 41.2719;
    double gas_resistance = 12350.0;
    char scenario[PATH_MAX] = "";
    bool noise = false;
    uint64_t noise_seed = 0;
    uint32_t nack = 0;         /* 1-based message number; 0 is off */
    uint32_t short_read = 0;   /* 1-based read-message number; 0 is off */
    bool never_ready = false;
    uint32_t slow_ms = 0;
    bool vanish = false;
    uint32_t vanish_after = 0; /* completed readings before the device goes away */
    char trace[PATH_MAX] = "";
    bool virtual_clock = false;
    int64_t clock_start_ns = 0; /* Unix time of the virtual clock's start */
};

enum sim_option_kind { SIM_OPTION_FLAG, SIM_OPTION_VALUE };

struct sim_option_info {
    const char *name;      /* without the leading dashes */
    const char *env;       /* TARVEL_SIM_<NAME> */
    sim_option_kind kind;
    const char *metavar;   /* for --help; null for flags */
    const char *default_text;
    const char *help;
    /* Reads the option's text into options; false when it is no value of the option, with
     * "'TEXT' is not ..." in err. A flag's text is "1" (on) or "0" (off). */
    bool (*set)(sim_options *options, const char *text, char *err, size_t err_size);
};

/* Beside the options' variables, the one in which the launcher gives the number of the inherited
 * descriptor of its run's shared file, where all its processes find one chip, one bus and one clock (see
 * run.h). */
#define SIM_RUN_VARIABLE "TARVEL_SIM_RUN"

constexpr size_t sim_option_count = 18;
extern const sim_option_info sim_option_table[sim_option_count];

/* The option called name (no dashes), or null. */
const sim_option_info *sim_option_find(const char *name);

/* Sets one option from its text. Returns 0, or -1 with a one-line reason in err (no trailing newline);
 * a refused text leaves the options as they were. */
int sim_option_set(sim_options *options, const sim_option_info *option, const char *text, char *err, size_t err_size);

/* The checks that join two options, made once all are read: the gas resistance against what the
 * variant's ADC can report. Returns null, or the option at fault with the reason in err. */
const sim_option_info *sim_options_check(const sim_options *options, char *err, size_t err_size);

/* Reads every TARVEL_SIM_* variable that is set, then makes the joint checks. Returns 0, or -1 with the
 * reason in err (naming the variable). */
int sim_options_from_env(sim_options *options, char *err, size_t err_size);

/* The gas resistances a variant's ADC can report (the sensor library's formulas at gas_adc 1023 of range
 * 15 and gas_adc 0 of range 0, with the simulated chip's calibration), rounded inwards. */
struct sim_gas_span {
    double min_ohm;
    double max_ohm;
};
sim_gas_span sim_gas_span_of(uint8_t variant_id);

/* A measured quantity in its option's unit and range ("temperature", "pressure", "humidity", or "gas"
 * with the variant's span), as the options and a scenario's cells take it. False with the reason in err. */
bool sim_parse_quantity(const char *name, const char *text, uint8_t variant_id, double *value, char *err,
                        size_t err_size);

/* Writes a reason into err (when it has room), as the functions here and the scenario's report one. */
void sim_set_error(char *err, size_t err_size, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* Unix nanoseconds of an instant written as ISO 8601 UTC ("2023-05-17T12:03:09Z", a blank for the T, the
 * Z optional, optional fraction of a second) or as Unix seconds ("1684324989", "1684324989.25").
 * Returns 0, or -1 when the text is no such instant. */
int sim_parse_instant(const char *text, int64_t *unix_ns);

/* The ISO 8601 form alone. */
int sim_parse_iso_instant(const char *text, int64_t *unix_ns);

#endif
