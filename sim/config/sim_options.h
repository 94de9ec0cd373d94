/* config/, the options layer: the option table and the parsers of its values, shared by the launcher
 * and the preload library. It uses no other layer.
 *
 * The simulator's options: one table drives the launcher's command line (getopt_long), the environment
 * (TARVEL_SIM_*, which is all the preload library reads) and --help, so every value is read by the same
 * rules wherever it comes from. */
#ifndef TARVEL_SIM_SIM_OPTIONS_H_
#define TARVEL_SIM_SIM_OPTIONS_H_

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

/* A run holds at most this many chips (the plain options' and one per --sensor), on at most this many
 * buses: a BME68x has two addresses, so four buses take all eight. */
constexpr size_t sim_max_chips = 8;
constexpr size_t sim_max_buses = 4;

/* What goes away when a chip vanishes: the whole adapter (a USB adapter unplugged: EIO, and ENXIO for a
 * new open of its node), or the chip alone (a loose wire: its address is NACKed, the bus stays). */
enum sim_vanish_scope : uint8_t { SIM_VANISH_BUS, SIM_VANISH_CHIP };

/* One chip's settings: where it sits, what it measures, and its faults. */
struct sim_chip_options {
    char device[PATH_MAX]; /* empty: the first chip's node (--device) */
    uint8_t address;
    bool absent;
    uint8_t chip_id;
    uint8_t variant_id; /* sim_variant_gas_low or sim_variant_gas_high (variant.h) */
    double temperature;
    double pressure;
    double humidity;
    double gas_resistance;
    char scenario[PATH_MAX];
    bool noise;
    uint64_t noise_seed;
    uint32_t nack;         /* 1-based number of a message to this chip; 0 is off */
    uint32_t short_read;   /* 1-based number of a read message from this chip; 0 is off */
    bool never_ready;
    uint32_t slow_ms;
    bool vanish;
    uint32_t vanish_after; /* completed readings before the chip goes away */
    bool returns;
    uint64_t return_after_us; /* how long it stays away, on the run's clock */
    uint8_t unplug;           /* sim_vanish_scope: what goes away */
};

/* The values of the options. Zero is every option off or unset; sim_options_defaults gives the values
 * that the table names as the defaults. */
struct sim_options {
    sim_chip_options chips[sim_max_chips]; /* chips[0] the plain options', then one per --sensor */
    uint32_t chip_count;
    char trace[PATH_MAX];
    bool virtual_clock;
    int64_t clock_start_ns; /* Unix time of the virtual clock's start */
    uint32_t bus_speed_hz;  /* the I2C clock; 0: messages take no time */
};

/* A measured quantity's range: a span of its own, or (by_variant) what the variant's ADC reports. */
struct sim_quantity_range {
    const char *noun; /* as the texts name it */
    const char *unit;
    double min;
    double max;
    bool by_variant;
};

enum sim_option_kind { SIM_OPTION_FLAG, SIM_OPTION_VALUE };

struct sim_option_info {
    const char *name;      /* without the leading dashes */
    const char *env;       /* TARVEL_SIM_<NAME> */
    sim_option_kind kind;
    const char *metavar;   /* for --help; null for flags */
    const char *default_text; /* the value unless one is given, as set would read it; "off" for none */
    const char *help; /* for --help (sim_option_help); null for a measured quantity, whose text its range makes */
    /* Reads the option's text into options; false when it is no value of the option, with
     * "'TEXT' is not ..." in err. A flag's text is "1" (on) or "0" (off). Null for a chip's setting. */
    bool (*set)(sim_options *options, const char *text, char *err, size_t err_size);
    const sim_quantity_range *quantity = nullptr; /* for a measured quantity */
    /* A chip's setting, which --sensor takes by the option's name too: the plain option sets the first chip's. */
    bool (*set_chip)(sim_chip_options *chip, const char *text, char *err, size_t err_size) = nullptr;
};

/* Beside the options' variables, the one in which the launcher gives the number of the inherited
 * descriptor of its run's shared file, where all its processes find one chip, one bus and one clock (see
 * run.h). */
#define SIM_RUN_VARIABLE    "TARVEL_SIM_RUN"
/* "NUMBER INODE": the number the launcher put the run's file on, and the file's inode, by which a process
 * finds the file where a program before it moved it to another number. */
#define SIM_RUN_ID_VARIABLE "TARVEL_SIM_RUN_ID"

constexpr size_t sim_option_count = 22;
extern const sim_option_info sim_option_table[sim_option_count];

/* The options with their default values, as the table gives them. */
sim_options sim_options_defaults();

/* The option's text for --help, into text (size bytes). */
void sim_option_help(const sim_option_info *option, char *text, size_t size);

/* The option called name (no dashes), or null. */
const sim_option_info *sim_option_find(const char *name);

/* Sets one option from its text. Returns 0, or -1 with a one-line reason in err (no trailing newline);
 * a refused text leaves the options as they were. */
int sim_option_set(sim_options *options, const sim_option_info *option, const char *text, char *err, size_t err_size);

/* The checks that join two options, made once all are read: the gas resistance against what the
 * variant's ADC can report, and the places of the chips (one chip an address of a bus, at most
 * sim_max_buses buses). Returns null, or the option at fault with the reason in err. */
const sim_option_info *sim_options_check(const sim_options *options, char *err, size_t err_size);

/* The node of the chip: its own device setting, or the first chip's. */
const char *sim_chip_device(const sim_options *options, size_t chip);

/* The run's buses, the device nodes of its chips in the order they are first named (the first chip's
 * first): their paths into devices, their number returned. */
size_t sim_options_buses(const sim_options *options, const char *devices[sim_max_buses]);

/* The bus of the chip: its place among sim_options_buses'. */
uint8_t sim_chip_bus(const sim_options *options, size_t chip);

/* The simulated node takes the place of whatever sits at its path, which the command then no longer
 * reaches: a path where stat finds nothing (i2c-dev's nodes are missing on most machines) or an I2C bus
 * of i2c-dev is fine, any other existing file is refused. Returns 0, or -1 with the reason in err. */
int sim_device_check(const char *path, char *err, size_t err_size);

/* Whether st is that of an i2c-dev node: a character device of its major number, 89. */
bool sim_is_i2c_bus(const struct stat *st);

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

/* A measured quantity in its option's unit and range (the option "temperature", "pressure", "humidity", or
 * "gas" with the variant's span), as the options and a scenario's cells take it. False with the reason in
 * err. */
bool sim_parse_quantity(const char *name, const char *text, uint8_t variant_id, double *value, char *err,
                        size_t err_size);

/* A number written in decimal, with an optional sign, fraction and exponent ("-5.5", "1.1e5"); no blanks,
 * no hexadecimal, no inf or nan. A value that overflows a double or underflows into its subnormal range
 * is refused too, as it is not the number written. False leaves value as it was. */
bool sim_parse_decimal(const char *text, double *value);

/* Writes a reason into err (when it has room), as the functions here and the scenario's report one. */
void sim_set_error(char *err, size_t err_size, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* Unix nanoseconds of an instant written as ISO 8601 UTC ("2023-05-17T12:03:09Z", a blank for the T, the
 * Z optional, optional fraction of a second) or as Unix seconds ("1684324989", "1684324989.25").
 * Returns 0, or -1 when the text is no such instant. */
int sim_parse_instant(const char *text, int64_t *unix_ns);

/* The ISO 8601 form alone. */
int sim_parse_iso_instant(const char *text, int64_t *unix_ns);

#endif
