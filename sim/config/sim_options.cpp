/*
 * Turns option text, from a caller or from environment variables, into one sim_options value, and
 * refuses what does not fit with a one-line reason. The option table ties each name and variable
 * to a default and a setter; defaults, environment and the settings inside --sensor all go through
 * those setters, so a value is read the same way wherever it comes from. A sim_options value has
 * to start from sim_options_defaults, because setters write single fields and --sensor appends
 * after the chips already counted. sim_options_check belongs at the end: the gas span, address
 * clashes and the number of buses depend on several options together.
 */
#include "config/sim_options.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "config/variant.h"

namespace {

/* Digits of base 10, or of base 16 after 0x where hexadecimal is allowed; no sign, no blanks, nothing
 * after the digits. */
bool parse_unsigned(const char *text, uint64_t max, bool hexadecimal, uint64_t *value)
{
    // The prefix is taken off before the digits are checked, so "0x" alone leaves an empty rest
    // and is refused like an empty text.
    int base = 10;
    const char *digits = text;
    if (hexadecimal && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    }
    uint64_t result = 0;
    if (*digits == '\0') {
        return false;
    }
    for (const char *p = digits; *p != '\0'; ++p) {
        int digit;
        if (*p >= '0' && *p <= '9') {
            digit = *p - '0';
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            digit = *p - 'a' + 10;
        } else if (base == 16 && *p >= 'A' && *p <= 'F') {
            digit = *p - 'A' + 10;
        } else {
            return false;
        }
        // Tests for overflow before it can happen: result * base + digit stays within max exactly
        // when result is at most (max - digit) / base. With max 255, "255" reaches 25 <= (255 - 5)
        // / 10 = 25 and passes, while "256" reaches 25 > (255 - 6) / 10 = 24 and is refused. It
        // relies on max being no smaller than a digit, since the subtraction is unsigned.
        if (result > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
            return false;
        }
        result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    *value = result;
    return true;
}

/* A byte or an address reads as the datasheet and i2c-tools write it, in hexadecimal, or in decimal. */
bool parse_byte_value(const char *text, uint64_t *value)
{
    // A leading zero does not mean octal: "010" is 10, and "77" without 0x is decimal 77, not
    // 0x77.
    return parse_unsigned(text, 0xff, true, value);
}

// Returns p itself when no digit stands there, which is how parse_decimal notices a missing
// integer part, fraction or exponent. The terminating zero is no digit, so the walk ends with the
// text.
const char *skip_digits(const char *p)
{
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    return p;
}

// Walks the text by its own grammar first (sign, digits, point, digits, exponent) and leaves the
// value to strtod once the whole text has matched. value is written on success only.
bool parse_decimal(const char *text, double *value)
{
    /* strtod alone would also take blanks before the number, hexadecimal, inf and nan. */
    const char *p = text;
    if (*p == '+' || *p == '-') {
        ++p;
    }
    const char *integer_end = skip_digits(p);
    bool has_digits = integer_end != p;
    p = integer_end;
    if (*p == '.') {
        const char *fraction_end = skip_digits(p + 1);
        // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
        has_digits = has_digits || fraction_end != p + 1;
        p = fraction_end;
    }
    if (!has_digits) {
        return false;
    }
    if (*p == 'e' || *p == 'E') {
        const char *exponent = p + 1;
        if (*exponent == '+' || *exponent == '-') {
            ++exponent;
        }
        p = skip_digits(exponent);
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused here.
        if (p == exponent) {
            return false;
        }
    }
    if (*p != '\0') {
        return false;
    }
    /* A value beyond a double's range, or too small for its full precision, is not the number written.
     * The program's errno is kept, as this may run inside one of its calls. */
    const int saved_errno = errno;
    // strtod sets errno on a range error but does not clear it on success, so a value left from
    // earlier would look like ERANGE.
    errno = 0;
    double result = strtod(text, nullptr);
    // Refuses 1e999 (infinite) and 1e-310 (subnormal). Zero is not a normal number either, hence
    // the separate test that lets "0" through.
    const bool out_of_range = errno == ERANGE || !isfinite(result) || (result != 0.0 && !isnormal(result));
    errno = saved_errno;
    if (out_of_range) {
        return false;
    }
    *value = result;
    return true;
}

// Reads exactly count digits and moves p past them on success only. The loop stops at the first
// byte that is no digit, the terminator included, so a short text is never read past its end.
bool parse_digits(const char *&p, int count, int *value)
{
    int result = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
        result = result * 10 + (p[i] - '0');
    }
    p += count;
    *value = result;
    return true;
}

/* Nanoseconds from a fraction ".ddd" (up to 9 digits); p is left after it. */
bool parse_fraction(const char *&p, int64_t *ns)
{
    *ns = 0;
    // A fraction is optional: without a point the result is 0 ns and p stays where it was.
    if (*p != '.') {
        return true;
    }
    ++p;
    // The first digit is worth 100000000 ns and each later one a tenth of that: ".25" gives 2 *
    // 100000000 + 5 * 10000000 = 250000000. The ninth digit is worth 1 ns; a tenth would have no
    // weight left and is refused rather than dropped.
    int64_t scale = 100000000;
    int count = 0;
    while (*p >= '0' && *p <= '9') {
        if (++count > 9) {
            return false;
        }
        *ns += (*p - '0') * scale;
        scale /= 10;
        ++p;
    }
    // A point with no digit after it is an error, not a zero fraction.
    return count > 0;
}

/* Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil). */
int64_t days_from_civil(int64_t y, int m, int d)
{
    // Years are counted from March, so that a leap day is the last day of its year; January and
    // February belong to the year before. 1970-01-01 becomes year 1969 here: era 4, yoe 369, doy
    // 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // The y - 399 makes the division round down for negative years too, which keeps yoe within 0
    // to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Gives the day within the March-based year, from 0: the 153 days of each five months from
    // March on are spread by the integer division, so no table of month lengths is needed.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// month must be 1 to 12, as it indexes the table; parse_iso_instant tests it earlier in the same
// condition.
int days_in_month(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Centuries are leap years only when 400 divides them: 2000 is one, 2100 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

/* The clock counts nanoseconds in 64 bits, which last until 2262; instants end with 2199, so that a run
 * still has decades of virtual sleep ahead of it. */
constexpr int max_year = 2199;
// Times 1000000000 this is about 7.26e18, below the 9.22e18 that an int64_t holds, so an accepted
// instant fits in nanoseconds with its fraction added.
constexpr uint64_t max_unix_seconds = 7258118399; /* 2199-12-31T23:59:59Z */

// Takes YYYY-MM-DD, then T or a blank, then HH:MM:SS, with an optional fraction and an optional Z.
// Fields have fixed widths, so "2023-5-17" is refused.
bool parse_iso_instant(const char *p, int64_t *unix_ns)
{
    int year, month, day, hour, minute, second;
    // The order within the condition matters: p steps over a separator only after the digits
    // before it were read, and the first mismatch, such as the end of the text, ends the
    // evaluation before anything further is read.
    if (!parse_digits(p, 4, &year) || *p++ != '-' || !parse_digits(p, 2, &month) || *p++ != '-' ||
        !parse_digits(p, 2, &day) || (*p != 'T' && *p != ' ')) {
        return false;
    }
    ++p;
    if (!parse_digits(p, 2, &hour) || *p++ != ':' || !parse_digits(p, 2, &minute) || *p++ != ':' ||
        !parse_digits(p, 2, &second)) {
        return false;
    }
    int64_t fraction_ns;
    if (!parse_fraction(p, &fraction_ns)) {
        return false;
    }
    // With or without Z the time is taken as UTC; a numeric offset such as +02:00 is left over and
    // fails the end-of-text test below.
    if (*p == 'Z') {
        ++p;
    }
    /* Unix time has no leap seconds, so :60 is refused rather than folded into the next minute. */
    if (*p != '\0' || year < 1970 || year > max_year || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    // For 2023-05-17T12:03:09Z this is 19494 days * 86400 + 43389 = 1684324989 seconds. The day
    // count is an int64_t, so the multiplication is done in 64 bits.
    int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    *unix_ns = seconds * 1000000000 + fraction_ns;
    return true;
}

bool parse_unix_instant(const char *p, int64_t *unix_ns)
{
    uint64_t seconds = 0;
    const char *start = p;
    while (*p >= '0' && *p <= '9') {
        seconds = seconds * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after every digit, so seconds is at most 7258118399 before the next
        // multiplication by 10, and no length of digits can overflow the count.
        if (seconds > max_unix_seconds) {
            return false;
        }
        ++p;
    }
    // At least one digit must come before the fraction: ".5" is no instant.
    if (p == start) {
        return false;
    }
    int64_t fraction_ns;
    if (!parse_fraction(p, &fraction_ns) || *p != '\0') {
        return false;
    }
    *unix_ns = static_cast<int64_t>(seconds) * 1000000000 + fraction_ns;
    return true;
}

// target must have room for PATH_MAX bytes. A path of PATH_MAX bytes or more is refused, which
// leaves a place for the terminator, and a refusal leaves target as it was.
bool copy_path(char *target, const char *text)
{
    size_t length = strlen(text);
    if (length == 0 || length >= PATH_MAX) {
        return false;
    }
    memcpy(target, text, length + 1);
    return true;
}

bool set_flag(bool *target, const char *text, char *err, size_t err_size)
{
    // Both words are compared whole before the first character decides, so "10" or "1 " do not
    // count as on.
    if (strcmp(text, "1") != 0 && strcmp(text, "0") != 0) {
        sim_set_error(err, err_size, "'%s' is not 1 (on) or 0 (off)", text);
        return false;
    }
    *target = text[0] == '1';
    return true;
}

bool set_path(char *target, const char *text, const char *what, char *err, size_t err_size)
{
    if (!copy_path(target, text)) {
        sim_set_error(err, err_size, "'%s' is not a usable %s (empty or too long)", text, what);
        return false;
    }
    return true;
}

// Here what completes the sentence "'TEXT' is not ...", so it has to name the accepted range as
// well as the thing.
bool set_count(uint32_t *target, const char *text, uint64_t min, uint64_t max, const char *what, char *err,
               size_t err_size)
{
    uint64_t count;
    // Parsing is capped at UINT32_MAX whatever max is, so the cast below loses nothing; count is
    // compared only once the parser has set it.
    if (!parse_unsigned(text, UINT32_MAX, false, &count) || count < min || count > max) {
        sim_set_error(err, err_size, "'%s' is not %s", text, what);
        return false;
    }
    *target = static_cast<uint32_t>(count);
    return true;
}

/* The gas span depends on the variant, which may come later: sim_options_check holds the value to it. */
bool set_resistance(double *target, const char *text, char *err, size_t err_size)
{
    double number;
    if (!parse_decimal(text, &number) || !(number > 0.0)) {
        sim_set_error(err, err_size, "'%s' is not a resistance above 0 ohm", text);
        return false;
    }
    *target = number;
    return true;
}

// Both ends of a span are accepted. The checks, their messages and the help text all draw on these
// two constants, so a changed bound shows in all of them.
constexpr sim_gas_span gas_low_span = {176.56, 12976914.0};
constexpr sim_gas_span gas_high_span = {1421.22, 102400000.0};

const char *variant_text(uint8_t variant_id)
{
    return sim_variant_is_gas_high(variant_id) ? "the gas-high variant (BME688)" : "the gas-low variant (BME680)";
}

// The major number that Linux reserves for i2c-dev nodes; sim_is_i2c_bus recognizes a real bus by
// it.
constexpr unsigned i2c_dev_major = 89;

/* Ultra-fast mode's clock, the fastest that I2C defines. */
constexpr uint64_t max_bus_speed_hz = 5000000;

/* A year: longer than any run waits for a sensor to come back. */
constexpr double max_return_after_s = 31536000.0;

// Limits include both ends. An option's table row points to its range and its setter parses with
// the same one, so the help text and the check agree.
constexpr sim_quantity_range temperature_range = {"temperature", "degrees Celsius", -40.0, 85.0, false};
constexpr sim_quantity_range pressure_range = {"pressure", "Pa", 30000.0, 110000.0, false};
constexpr sim_quantity_range humidity_range = {"relative humidity", "%", 0.0, 100.0, false};
// The two zeros are never used as limits: by_variant makes parse_quantity and the help text take
// the variant's span instead.
constexpr sim_quantity_range gas_range = {"gas resistance", "ohm", 0.0, 0.0, true};

// Parses and checks one measured quantity, and writes value only when it is in range. The --gas
// option does not come through here but through set_resistance, as its variant may not be known
// yet; the by_variant branch serves sim_parse_quantity, whose caller passes the variant.
bool parse_quantity(const sim_quantity_range &q, const char *text, uint8_t variant_id, double *value, char *err,
                    size_t err_size)
{
    double number;
    const bool is_number = parse_decimal(text, &number);
    if (q.by_variant) {
        const sim_gas_span span = sim_gas_span_of(variant_id);
        if (!is_number || number < span.min_ohm || number > span.max_ohm) {
            sim_set_error(err, err_size, "'%s' is not a %s that %s reports, %.2f to %.0f %s", text, q.noun,
                          variant_text(variant_id), span.min_ohm, span.max_ohm, q.unit);
            return false;
        }
    } else if (!is_number || number < q.min || number > q.max) {
        sim_set_error(err, err_size, "'%s' is not a %s from %g to %g %s", text, q.noun, q.min, q.max, q.unit);
        return false;
    }
    *value = number;
    return true;
}

// Declared ahead because the table and this function need each other: the sensor row calls it, and
// it looks up the settings of a chip in the table.
bool add_sensors(sim_options *options, const char *text, char *err, size_t err_size);

}  // namespace

// After the help text a row has a setter for the whole run, or else nullptr, a quantity range or
// nullptr, and a setter for one chip; rows that end after the first setter have null for the rest.
// That null is how other code tells chip options from run options. A default of "off" is never
// passed to a setter: the zeroed field stands for it. Quantity rows have no help text, as
// sim_option_help builds it from the range.
const sim_option_info sim_option_table[] = {
    {"device", "TARVEL_SIM_DEVICE", SIM_OPTION_VALUE, "PATH", "/dev/i2c-1",
     "the device node that is simulated, the first chip's bus (matched as the program spells it)", nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         return set_path(o->device, text, "path", err, size);
     }},
    {"address", "TARVEL_SIM_ADDRESS", SIM_OPTION_VALUE, "ADDR", "0x77", "where the chip answers: 0x76 or 0x77", nullptr,
     nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         uint64_t address;
         // "0x77" and "119" name the same address, but a bare "77" is decimal 77 and is refused.
         if (!parse_byte_value(text, &address) || (address != 0x76 && address != 0x77)) {
             sim_set_error(err, size, "'%s' is not 0x76 or 0x77, the two addresses a BME68x can have", text);
             return false;
         }
         o->address = static_cast<uint8_t>(address);
         return true;
     }},
    {"absent", "TARVEL_SIM_ABSENT", SIM_OPTION_FLAG, nullptr, "off",
     "the first chip is not there: without --sensor, no chip answers anywhere on the bus", nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         return set_flag(&o->absent, text, err, size);
     }},
    {"chip-id", "TARVEL_SIM_CHIP_ID", SIM_OPTION_VALUE, "BYTE", "0x61", "the identity register's value (0xd0)", nullptr,
     nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         uint64_t byte;
         if (!parse_byte_value(text, &byte)) {
             sim_set_error(err, size, "'%s' is not a byte (0 to 255, or 0x00 to 0xff)", text);
             return false;
         }
         o->chip_id = static_cast<uint8_t>(byte);
         return true;
     }},
    {"variant", "TARVEL_SIM_VARIANT", SIM_OPTION_VALUE, "low|high", "high", "gas-low (BME680) or gas-high (BME688)",
     nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         if (strcmp(text, "low") != 0 && strcmp(text, "high") != 0) {
             sim_set_error(err, size, "'%s' is not low or high", text);
             return false;
         }
         o->variant_id = text[0] == 'h' ? sim_variant_gas_high : sim_variant_gas_low;
         return true;
     }},
    {"temperature", "TARVEL_SIM_TEMPERATURE", SIM_OPTION_VALUE, "C", "23.4567", nullptr, nullptr, &temperature_range,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         // The variant is passed because parse_quantity takes one; for a range without by_variant
         // it is not looked at.
         return parse_quantity(temperature_range, text, o->variant_id, &o->temperature, err, size);
     }},
    {"pressure", "TARVEL_SIM_PRESSURE", SIM_OPTION_VALUE, "PA", "100852.31", nullptr, nullptr, &pressure_range,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         return parse_quantity(pressure_range, text, o->variant_id, &o->pressure, err, size);
     }},
    {"humidity", "TARVEL_SIM_HUMIDITY", SIM_OPTION_VALUE, "PCT", "41.2719", nullptr, nullptr, &humidity_range,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         return parse_quantity(humidity_range, text, o->variant_id, &o->humidity, err, size);
     }},
    {"gas", "TARVEL_SIM_GAS", SIM_OPTION_VALUE, "OHM", "12350", nullptr, nullptr, &gas_range,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         return set_resistance(&o->gas_resistance, text, err, size);
     }},
    {"scenario", "TARVEL_SIM_SCENARIO", SIM_OPTION_VALUE, "FILE", "off",
     "the measured values change over time as the CSV file FILE says (the format is below); the values it "
     "has no column for are the options'",
     nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         return set_path(o->scenario, text, "file name", err, size);
     }},
    {"noise", "TARVEL_SIM_NOISE", SIM_OPTION_VALUE, "SEED", "off",
     "every reading carries the sensor's typical noise (below), drawn from a sequence that SEED (0 to "
     "18446744073709551615) starts, so that a run repeats exactly",
     nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         uint64_t seed;
         if (!parse_unsigned(text, UINT64_MAX, false, &seed)) {
             sim_set_error(err, size, "'%s' is not a seed (a whole number from 0 to 18446744073709551615)", text);
             return false;
         }
         // Seed 0 is a valid seed, so a flag of its own records that noise was asked for.
         o->noise = true;
         o->noise_seed = seed;
         return true;
     }},
    {"nack", "TARVEL_SIM_NACK", SIM_OPTION_VALUE, "N", "off",
     "NACK the N-th I2C message to the chip (counted from 1 over the run, each chip its own messages: "
     "plain reads and writes, and each message of I2C_RDWR and I2C_SMBUS, to its address on its bus); the "
     "chip does not see it",
     nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         // Counting starts at 1, which leaves 0, the zeroed field, for the option being off. The
         // short-read option works the same way.
         return set_count(&o->nack, text, 1, UINT32_MAX, "a message number (1 or more)", err, size);
     }},
    {"short-read", "TARVEL_SIM_SHORT_READ", SIM_OPTION_VALUE, "N", "off",
     "the N-th read message from the chip (counted over the run, each chip its own) delivers one byte "
     "fewer than asked; read() returns that count, an I2C_RDWR or I2C_SMBUS transfer that carries it fails "
     "with EIO",
     nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         return set_count(&o->short_read, text, 1, UINT32_MAX, "a message number (1 or more)", err, size);
     }},
    {"never-ready", "TARVEL_SIM_NEVER_READY", SIM_OPTION_FLAG, nullptr, "off", "a forced measurement never completes",
     nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         return set_flag(&o->never_ready, text, err, size);
     }},
    {"slow", "TARVEL_SIM_SLOW", SIM_OPTION_VALUE, "MS", "0",
     "a measurement takes MS milliseconds (at most 3600000) longer than the datasheet says", nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         return set_count(&o->slow_ms, text, 0, 3600000, "a number of milliseconds from 0 to 3600000", err, size);
     }},
    {"vanish-after", "TARVEL_SIM_VANISH_AFTER", SIM_OPTION_VALUE, "N", "off",
     "after N completed readings (field-data reads that showed new data) the device goes away, from "
     "the next write message that names ctrl_meas (0x74), where a reading starts, so that a reading in "
     "progress is never cut in half: from then on every read, "
     "write and ioctl on an open descriptor fails with EIO, a new open with ENXIO; close succeeds "
     "(--unplug chip: only the chip's address is NACKed)",
     nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         if (!set_count(&o->vanish_after, text, 0, UINT32_MAX, "a number of readings (0 or more)", err, size)) {
             return false;
         }
         // N may be 0 (gone before the first reading), so the count alone could not tell that from
         // an option not given.
         o->vanish = true;
         return true;
     }},
    {"return-after", "TARVEL_SIM_RETURN_AFTER", SIM_OPTION_VALUE, "S", "off",
     "what went away at --vanish-after comes back S seconds (0 to 31536000, decimal) later on the run's "
     "clock, virtual or real: opens and transfers work again, on the descriptors opened before too, and "
     "the chip is in its power-on state (where its bus went away, every chip of the bus), its settings "
     "gone as a chip's that lost power; it goes away once",
     nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         double seconds;
         if (!parse_decimal(text, &seconds) || seconds < 0.0 || seconds > max_return_after_s) {
             sim_set_error(err, size, "'%s' is not a number of seconds from 0 to 31536000", text);
             return false;
         }
         // As with --vanish-after, 0 is a valid value and the flag marks the option as given.
         o->returns = true;
         // Rounds to the nearest microsecond, so 1.5 becomes 1500000. The upper limit of a year is
         // about 3.2e13 microseconds, far within 64 bits.
         o->return_after_us = static_cast<uint64_t>(llround(seconds * 1e6));
         return true;
     }},
    {"unplug", "TARVEL_SIM_UNPLUG", SIM_OPTION_VALUE, "bus|chip", "bus",
     "what goes away at --vanish-after: the bus (an adapter unplugged: EIO on its descriptors, ENXIO for an "
     "open of its node, whatever chips it has) or the chip (a loose wire: its address is NACKed with "
     "EREMOTEIO, the bus and its other chips go on)",
     nullptr, nullptr,
     [](sim_chip_options *o, const char *text, char *err, size_t size) {
         if (strcmp(text, "bus") != 0 && strcmp(text, "chip") != 0) {
             sim_set_error(err, size, "'%s' is not bus or chip", text);
             return false;
         }
         o->unplug = text[0] == 'b' ? SIM_VANISH_BUS : SIM_VANISH_CHIP;
         return true;
     }},
    {"trace", "TARVEL_SIM_TRACE", SIM_OPTION_VALUE, "FILE", "off",
     "write every I2C message and ioctl to FILE, one line each (the format is below)",
     [](sim_options *o, const char *text, char *err, size_t size) {
         return set_path(o->trace, text, "file name", err, size);
     }},
    {"virtual-clock", "TARVEL_SIM_VIRTUAL_CLOCK", SIM_OPTION_VALUE, "INSTANT", "off",
     "a clock that starts at INSTANT (ISO 8601 UTC such as 2023-05-17T12:03:09Z, or Unix seconds) and "
     "moves on only when every thread of the run waits, straight to the earliest deadline of their sleeps and "
     "timed waits; the calendar time and the chip's timing follow it",
     [](sim_options *o, const char *text, char *err, size_t size) {
         int64_t start_ns;
         if (sim_parse_instant(text, &start_ns) != 0) {
             sim_set_error(err, size,
                           "'%s' is not an instant such as 2023-05-17T12:03:09Z (UTC, 1970 to 2199) or Unix seconds",
                           text);
             return false;
         }
         // Instant 0, the start of 1970, is allowed, so the flag and not the number says that the
         // clock is virtual.
         o->virtual_clock = true;
         o->clock_start_ns = start_ns;
         return true;
     }},
    {"bus-speed", "TARVEL_SIM_BUS_SPEED", SIM_OPTION_VALUE, "HZ", "100000",
     "the I2C clock, 0 to 5000000 (I2C's fastest mode), 0 for no bus time: each message holds the bus for "
     "(9 * (1 + LEN) + 2) / HZ seconds, LEN the bytes after the address (9 cycles a byte with its ACK, 1 "
     "each for start and stop), 11 / HZ when its address is NACKed; other processes' messages wait",
     [](sim_options *o, const char *text, char *err, size_t size) {
         return set_count(&o->bus_speed_hz, text, 0, max_bus_speed_hz, "a clock rate from 0 to 5000000 Hz", err, size);
     }},
    {"sensor", "TARVEL_SIM_SENSOR", SIM_OPTION_VALUE, "SETTINGS", "off",
     "one more chip (several chips, below): SETTINGS are NAME=VALUE pairs separated by commas, NAME one of "
     "the chip's options (device, address, chip-id, variant, temperature, pressure, humidity, gas, "
     "scenario, noise, nack, short-read, never-ready, slow, vanish-after, return-after, unplug), VALUE as "
     "the option takes it; repeat it for each chip",
     [](sim_options *o, const char *text, char *err, size_t size) { return add_sensors(o, text, err, size); }},
};

namespace {

/* A chip of --sensor before its settings: the table's defaults, on the first chip's node. */
sim_chip_options chip_defaults()
{
    // Zeroing the whole struct first gives every option with the default "off" its off state.
    sim_chip_options chip;
    memset(&chip, 0, sizeof chip);
    for (const sim_option_info &option : sim_option_table) {
        // Rows without set_chip belong to the whole run and do not concern a chip. The null error
        // buffer is allowed, as sim_set_error then does nothing.
        if (option.set_chip != nullptr && strcmp(option.default_text, "off") != 0) {
            option.set_chip(&chip, option.default_text, nullptr, 0);
        }
    }
    // Clears the default path that the loop has just set. An empty device means the first chip's,
    // looked up by sim_chip_device at the time of use, so a --device given after --sensor still
    // counts.
    chip.device[0] = '\0';
    return chip;
}

bool gas_fits(const sim_chip_options *chip, char *err, size_t err_size)
{
    const sim_gas_span span = sim_gas_span_of(chip->variant_id);
    if (chip->gas_resistance < span.min_ohm || chip->gas_resistance > span.max_ohm) {
        sim_set_error(err, err_size, "%g ohm is beyond what %s reports, %.2f to %.0f ohm", chip->gas_resistance,
                      variant_text(chip->variant_id), span.min_ohm, span.max_ohm);
        return false;
    }
    return true;
}

/* One setting of a chip, NAME=VALUE (or a flag's NAME alone), of length bytes; false with the reason. */
bool set_chip_setting(sim_chip_options *chip, const char *setting, size_t length, char *err, size_t err_size)
{
    // The search is bounded by length because the setting is a piece of a longer text and has no
    // terminator. The first = splits it, so a value may contain further ones: "scenario=a=b.csv"
    // names the file a=b.csv.
    const char *equals = static_cast<const char *>(memchr(setting, '=', length));
    const size_t name_length = equals != nullptr ? static_cast<size_t>(equals - setting) : length;
    char name[32];
    const sim_option_info *option = nullptr;
    // A name too long for the buffer cannot match a table name, all of which are shorter; option
    // then stays null and gets the same message as an unknown name.
    if (name_length < sizeof name) {
        memcpy(name, setting, name_length);
        name[name_length] = '\0';
        option = sim_option_find(name);
    }
    // Run-wide options such as trace are refused here by their missing set_chip. absent has one,
    // as it applies to the first chip, and so has to be excluded by name.
    if (option == nullptr || option->set_chip == nullptr || strcmp(option->name, "absent") == 0) {
        sim_set_error(err, err_size, "'%.*s' is not a setting of a chip (device, address, temperature, ...)",
                      static_cast<int>(name_length), setting);
        return false;
    }
    if (equals == nullptr && option->kind != SIM_OPTION_FLAG) {
        sim_set_error(err, err_size, "%s needs a value (%s=%s)", option->name, option->name, option->metavar);
        return false;
    }
    char value[PATH_MAX];
    // A flag given by name alone counts as the value "1", hence the length 1. For "device=" the
    // length is 7 - 6 - 1 = 0, and the empty value is left for the setter to refuse.
    const size_t value_length = equals != nullptr ? length - name_length - 1 : 1;
    if (value_length >= sizeof value) {
        sim_set_error(err, err_size, "the value of %s is too long", option->name);
        return false;
    }
    if (equals != nullptr) {
        memcpy(value, equals + 1, value_length);
        value[value_length] = '\0';
    } else {
        strcpy(value, "1");
    }
    // The setter's reason needs its own buffer: it is an argument of the message below, and
    // vsnprintf must not read from the buffer it writes to.
    char reason[256];
    if (!option->set_chip(chip, value, reason, sizeof reason)) {
        sim_set_error(err, err_size, "%s: %s", option->name, reason);
        return false;
    }
    return true;
}

/* One chip of --sensor, its settings separated by commas. */
bool parse_chip(sim_chip_options *chip, const char *text, size_t length, char *err, size_t err_size)
{
    *chip = chip_defaults();
    const char *end = text + length;
    for (const char *p = text;;) {
        // After a trailing comma p equals end, the search covers 0 bytes, and an empty setting
        // goes to set_chip_setting, which refuses it as an unknown name. Empty text and doubled
        // commas end the same way.
        const char *comma = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p)));
        const char *setting_end = comma != nullptr ? comma : end;
        if (!set_chip_setting(chip, p, static_cast<size_t>(setting_end - p), err, err_size)) {
            return false;
        }
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
    // The gas value waits until here because the variant may stand after it in the text.
    return gas_fits(chip, err, err_size);
}

/* The chips of --sensor's text, separated by semicolons, after those the options have: all or none. */
bool add_sensors(sim_options *options, const char *text, char *err, size_t err_size)
{
    // New chips are written straight into the free slots from first on, but they do not count
    // until chip_count is set at the end. Repeated calls therefore append.
    const uint32_t first = options->chip_count;
    uint32_t count = first;
    const char *end = text + strlen(text);
    for (const char *p = text;;) {
        const char *semicolon = static_cast<const char *>(memchr(p, ';', static_cast<size_t>(end - p)));
        const char *chip_end = semicolon != nullptr ? semicolon : end;
        // An int because the %.*s in the message takes its precision as one.
        const int length = static_cast<int>(chip_end - p);
        char reason[384];
        bool taken = false;
        // Tested before the slot is used, as chips[count] would lie past the array when the run is
        // full.
        if (count == sim_max_chips) {
            snprintf(reason, sizeof reason, "a run holds at most %zu chips", sim_max_chips);
        } else {
            taken = parse_chip(&options->chips[count], p, static_cast<size_t>(length), reason, sizeof reason);
        }
        if (!taken) {
            sim_set_error(err, err_size, "'%.*s': %s", length, p, reason);
            // Clears the chips taken earlier from this text as well. With one chip present,
            // "address=0x76;address=0x99" fills slot 1, fails on the second chip, and leaves slots
            // 1 and up zeroed and chip_count at 1.
            memset(&options->chips[first], 0, sizeof(sim_chip_options) * (sim_max_chips - first));
            return false;
        }
        ++count;
        if (semicolon == nullptr) {
            break;
        }
        p = semicolon + 1;
    }
    options->chip_count = count;
    return true;
}

}  // namespace

// Formats a reason, cut to err_size, then escapes in place whatever is not printable ASCII. A
// reason may be quoted inside another one: escapes are themselves printable, so a second pass
// leaves them as they are.
void sim_set_error(char *err, size_t err_size, const char *format, ...)
{
    // Callers that want no reason pass a null buffer, as the code that applies the defaults does.
    if (err == nullptr || err_size == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(err, err_size, format, args);
    va_end(args);
    /* A reason quotes what it was given, which may hold a line break, other control bytes or bytes of no
     * character (a binary file's): they are written as \xHH, so that the reason stays one line of text that
     * a terminal shows as it is. */
    size_t length = strlen(err);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(err[i]);
        if (c >= 0x20 && c < 0x7f) {
            continue;
        }
        // At least 1, since i is below length and length is at most err_size - 1.
        const size_t room = err_size - 1 - i; /* bytes from i up to the terminator's place */
        // Close to the end of the buffer the escape itself is cut short rather than written past
        // it.
        const size_t escape_length = room < 4 ? room : 4;
        // The part of the tail that still fits behind the escape; what does not fit is dropped.
        const size_t rest = length - i - 1 < room - escape_length ? length - i - 1 : room - escape_length;
        // The tail moves first, because the escape would overwrite it, and by memmove, because the
        // two ranges can overlap. For "a", a line feed and "b" in 8 bytes, i is 1, room 6 and rest
        // 1: b moves from index 2 to 5, the escape fills 1 to 4, and the length becomes 6.
        memmove(err + i + escape_length, err + i + 1, rest);
        char escape[5];
        snprintf(escape, sizeof escape, "\\x%02x", c);
        memcpy(err + i, escape, escape_length);
        length = i + escape_length + rest;
        err[length] = '\0';
        // Stops on the last byte of the escape, so that the loop's own step goes on to the first
        // byte of the moved tail.
        i += escape_length - 1;
    }
}

// Matches the whole name, without leading dashes, and returns null for an unknown one. The result
// points into the static table, so it stays valid and must not be freed.
const sim_option_info *sim_option_find(const char *name)
{
    for (const sim_option_info &option : sim_option_table) {
        if (strcmp(option.name, name) == 0) {
            return &option;
        }
    }
    return nullptr;
}

int sim_parse_instant(const char *text, int64_t *unix_ns)
{
    // No text fits both forms, as the ISO one needs a dash after four digits: "2023" alone fails
    // there and is then read as 2023 seconds after the start of 1970. unix_ns is written only by
    // the form that succeeds.
    if (parse_iso_instant(text, unix_ns) || parse_unix_instant(text, unix_ns)) {
        return 0;
    }
    return -1;
}

bool sim_parse_decimal(const char *text, double *value)
{
    return parse_decimal(text, value);
}

// For callers that accept the calendar form alone: a bare count of seconds gives -1.
int sim_parse_iso_instant(const char *text, int64_t *unix_ns)
{
    return parse_iso_instant(text, unix_ns) ? 0 : -1;
}

sim_gas_span sim_gas_span_of(uint8_t variant_id)
{
    return sim_variant_is_gas_high(variant_id) ? gas_high_span : gas_low_span;
}

bool sim_parse_quantity(const char *name, const char *text, uint8_t variant_id, double *value, char *err,
                        size_t err_size)
{
    // A name that is unknown or has no range, such as "nack", gives false without writing a
    // reason; err is filled only when the text itself is refused.
    const sim_option_info *option = sim_option_find(name);
    return option != nullptr && option->quantity != nullptr &&
           parse_quantity(*option->quantity, text, variant_id, value, err, err_size);
}

void sim_option_help(const sim_option_info *option, char *text, size_t size)
{
    const sim_quantity_range *q = option->quantity;
    // Has to be tested first: rows with a quantity have a null help text, which must not reach %s.
    if (q == nullptr) {
        snprintf(text, size, "%s", option->help);
    } else if (q->by_variant) {
        snprintf(text, size,
                 "the %s measured, within what the variant's ADC reports: %.2f to %.0f %s for gas-low, %.2f to %.0f "
                 "%s for gas-high",
                 q->noun, gas_low_span.min_ohm, gas_low_span.max_ohm, q->unit, gas_high_span.min_ohm,
                 gas_high_span.max_ohm, q->unit);
    } else {
        snprintf(text, size, "the %s measured, %g to %g %s", q->noun, q->min, q->max, q->unit);
    }
}

sim_options sim_options_defaults()
{
    sim_options options;
    memset(&options, 0, sizeof options);
    // The first chip always has its slot, even under --absent, because single chip options are
    // written to chips[0].
    options.chip_count = 1;
    for (const sim_option_info &option : sim_option_table) {
        // Skipping "off" is needed and not just quicker: set_flag, for one, takes 1 or 0 and would
        // refuse the word.
        if (strcmp(option.default_text, "off") != 0) {
            sim_option_set(&options, &option, option.default_text, nullptr, 0);
        }
    }
    return options;
}

// An option of a chip applies to the first chip; the others get theirs through --sensor. Text that
// is refused returns -1 and leaves the earlier value in place, as the setters store a value only
// after checking it.
int sim_option_set(sim_options *options, const sim_option_info *option, const char *text, char *err, size_t err_size)
{
    const bool taken = option->set_chip != nullptr ? option->set_chip(&options->chips[0], text, err, err_size)
                                                   : option->set(options, text, err, err_size);
    return taken ? 0 : -1;
}

// The result points into options, so it is valid only as long as that struct lives and its paths
// are not changed.
const char *sim_chip_device(const sim_options *options, size_t chip)
{
    const char *own = options->chips[chip].device;
    return own[0] != '\0' ? own : options->chips[0].device;
}

// Lists each distinct device path once, in the order the chips first use them, so the first chip's
// bus is number 0. Paths are compared as text: two spellings of one node count as two buses. The
// pointers written to devices point into options.
size_t sim_options_buses(const sim_options *options, const char *devices[sim_max_buses])
{
    size_t count = 0;
    for (size_t i = 0; i < options->chip_count; ++i) {
        const char *device = sim_chip_device(options, i);
        size_t bus = 0;
        while (bus < count && strcmp(devices[bus], device) != 0) {
            ++bus;
        }
        // A path beyond the last place is left out silently here; sim_options_check is what
        // reports too many buses.
        if (bus == count && count < sim_max_buses) {
            devices[count++] = device;
        }
    }
    return count;
}

// The index of the chip's path in the list that sim_options_buses builds, so both must keep the
// same order. If the path did not fit in the list the result is the count, which names no entry;
// sim_options_check refuses such options.
uint8_t sim_chip_bus(const sim_options *options, size_t chip)
{
    const char *devices[sim_max_buses];
    const size_t count = sim_options_buses(options, devices);
    uint8_t bus = 0;
    while (bus < count && strcmp(devices[bus], sim_chip_device(options, chip)) != 0) {
        ++bus;
    }
    return bus;
}

// Returns the option to blame, with the reason in err, or null when everything fits together. It
// changes nothing in options.
const sim_option_info *sim_options_check(const sim_options *options, char *err, size_t err_size)
{
    // Only the first chip needs this here: parse_chip has already held each chip of --sensor to
    // its variant's span.
    if (!gas_fits(&options->chips[0], err, err_size)) {
        return sim_option_find("gas");
    }
    const sim_option_info *sensor = sim_option_find("sensor");
    const char *buses[sim_max_buses];
    size_t bus_count = 0;
    for (size_t i = 0; i < options->chip_count; ++i) {
        const sim_chip_options &chip = options->chips[i];
        const char *device = sim_chip_device(options, i);
        // Comparing with earlier chips only looks at each pair once. An absent chip answers
        // nowhere, so --absent leaves its address free for a chip of --sensor on the same bus.
        for (size_t j = 0; j < i; ++j) {
            const sim_chip_options &other = options->chips[j];
            if (!chip.absent && !other.absent && chip.address == other.address &&
                strcmp(device, sim_chip_device(options, j)) == 0) {
                sim_set_error(err, err_size, "two chips at 0x%02x on %s, where one answers", chip.address, device);
                return sensor;
            }
        }
        size_t bus = 0;
        while (bus < bus_count && strcmp(buses[bus], device) != 0) {
            ++bus;
        }
        // For a path already listed the first half is false and bus_count stays. For a new one
        // bus_count goes up by one and the path is stored below at its old value; when that was
        // already sim_max_buses there is no place for it, and the return comes before the write.
        if (bus == bus_count && bus_count++ == sim_max_buses) {
            sim_set_error(err, err_size, "the chips are on more than %zu buses", sim_max_buses);
            return sensor;
        }
        buses[bus] = device;
    }
    return nullptr;
}

bool sim_is_i2c_bus(const struct stat *st)
{
    // st_rdev is the device that the node stands for; st_dev would be the file system that holds
    // the node.
    return S_ISCHR(st->st_mode) && major(st->st_rdev) == i2c_dev_major;
}

int sim_device_check(const char *path, char *err, size_t err_size)
{
    struct stat st;
    // A path that stat cannot look up passes, as a simulated node need not exist. What is refused
    // is an existing file of another kind, which the simulation would hide from the command.
    if (stat(path, &st) != 0 || sim_is_i2c_bus(&st)) {
        return 0;
    }
    sim_set_error(err, err_size,
                  "'%s' is an existing file but not an I2C bus (a character device of i2c-dev, major %u), "
                  "which the command would no longer reach",
                  path, i2c_dev_major);
    return -1;
}

// Expects options to hold the defaults already and replaces only what a variable gives. It stops
// at the first value refused, and variables applied before that one stay applied.
int sim_options_from_env(sim_options *options, char *err, size_t err_size)
{
    for (const sim_option_info &option : sim_option_table) {
        const char *text = getenv(option.env);
        // A variable set to an empty text is not skipped: it goes to the setter as a value.
        if (text == nullptr) {
            continue;
        }
        char reason[256];
        if (sim_option_set(options, &option, text, reason, sizeof reason) != 0) {
            sim_set_error(err, err_size, "%s: %s", option.env, reason);
            return -1;
        }
    }
    char reason[256];
    // Runs after all variables are in, so that their order in the table does not matter to checks
    // across options. The message then names the variable of the option to blame, such as
    // TARVEL_SIM_GAS.
    const sim_option_info *wrong = sim_options_check(options, reason, sizeof reason);
    if (wrong != nullptr) {
        sim_set_error(err, err_size, "%s: %s", wrong->env, reason);
        return -1;
    }
    return 0;
}
