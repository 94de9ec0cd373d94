/* The console's report lines, printed from crafted records into a memory stream. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "report.h"

namespace {

/* Collects what a report function writes, byte for byte. */
class captured_stream {
public:
    // open_memstream keeps the two addresses and updates buffer_ and size_ through them. Members
    // are initialised in declaration order, so stream_ has to stay declared last; otherwise the
    // default values would be written over what the call had stored.
    captured_stream() : stream_(open_memstream(&buffer_, &size_)) {}
    ~captured_stream()
    {
        if (stream_ != nullptr)
            fclose(stream_);
        // The buffer belongs to the caller of open_memstream and may be freed only after fclose,
        // which can still write to it.
        free(buffer_);
    }
    FILE *stream() { return stream_; }
    std::string text()
    {
        // buffer_ and size_ are up to date only after a flush, and a later write may move the
        // buffer, so the text is copied out each time.
        fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    char *buffer_ = nullptr;
    size_t size_ = 0;
    FILE *stream_;
};

// Takes calendar numbers and converts them to the offsets of struct tm: 2023 and 5 become tm_year
// 123 and tm_mon 4. The weekday and day of the year stay 0, so the result suits only output that
// does not use them.
struct tm stamp_of(int year, int month, int day, int hour, int min, int sec)
{
    struct tm stamp = {};
    stamp.tm_year = year - 1900;
    stamp.tm_mon = month - 1;
    stamp.tm_mday = day;
    stamp.tm_hour = hour;
    stamp.tm_min = min;
    stamp.tm_sec = sec;
    return stamp;
}

// Pressure is given in pascals and gas resistance in ohms; the report divides them, so 100000
// prints as 1000.00 hPa and 1000 as 1.00 kilohm.
bme68x_data reading_of(float temperature, float pressure, float humidity, float gas_resistance, uint8_t status)
{
    bme68x_data reading = {};
    reading.status = status;
    reading.temperature = temperature;
    reading.pressure = pressure;
    reading.humidity = humidity;
    reading.gas_resistance = gas_resistance;
    return reading;
}

// The values 2 and 0xffffffff show that the line depends on zero against non-zero, not on a match
// with 1.
TEST(console_report, variant_line_names_low_only_for_zero)
{
    const struct {
        uint32_t variant_id;
        const char *expected;
    } cases[] = {
        {0, "BME68X is initialized\nVariant = BME68X_VARIANT_GAS_LOW\n"},
        {1, "BME68X is initialized\nVariant = BME68X_VARIANT_GAS_HIGH\n"},
        {2, "BME68X is initialized\nVariant = BME68X_VARIANT_GAS_HIGH\n"},
        {0xffffffffu, "BME68X is initialized\nVariant = BME68X_VARIANT_GAS_HIGH\n"},
    };
    for (const auto &c : cases) {
        captured_stream out;
        tarvel_print_variant(out.stream(), c.variant_id);
        EXPECT_EQ(out.text(), c.expected) << "variant_id " << c.variant_id;
    }
}

TEST(console_report, settings_print_zero_bare_and_others_with_prefix)
{
    // The first row has five different values, so a swapped pair would show: the record's second
    // field, 2, is printed third as os_temp. Zero carries no 0x prefix, as with the printf format
    // %#x.
    const struct {
        bme68x_conf accepted;
        const char *expected_values;
    } cases[] = {
        /* Fields in record order: os_hum, os_temp, os_pres, filter, odr; printed hum, pres, temp. */
        {{5, 2, 1, 0, 8}, "os_hum = 0x5, os_pres = 0x1, os_temp = 0x2, filter = 0, odr = 0x8\n"},
        {{0, 0, 0, 0, 0}, "os_hum = 0, os_pres = 0, os_temp = 0, filter = 0, odr = 0\n"},
        {{0xff, 0x10, 0x0a, 7, 1}, "os_hum = 0xff, os_pres = 0xa, os_temp = 0x10, filter = 0x7, odr = 0x1\n"},
    };
    for (const auto &c : cases) {
        captured_stream out;
        tarvel_print_conf(out.stream(), &c.accepted);
        EXPECT_EQ(out.text(), std::string("\nBME68X CONF\n") + c.expected_values);
    }
}

// Rounding by hand: 23.4567 gives 23.46, 100852.31 / 100 = 1008.5231 gives 1008.52, and 12345.6 /
// 1000 = 12.3456 gives 12.35.
TEST(console_report, reading_line_of_the_worked_example)
{
    const struct tm stamp = stamp_of(2023, 5, 17, 14, 3, 9);
    const bme68x_data reading = reading_of(23.4567f, 100852.31f, 41.2719f, 12345.6f, 0xb0);
    captured_stream out;
    tarvel_print_reading(out.stream(), &stamp, 1, &reading);
    // The literal is split after \xb0 because a hex escape takes as many hex digits as follow, and
    // the C of the unit would be read as one. The bytes are the UTF-8 forms of the degree and ohm
    // signs.
    EXPECT_EQ(out.text(), "2023-05-17 14:03:09 Nr 1, Tmp 23.46 \xc2\xb0"
                          "C, Prs 1008.52 hPa, Hum 41.27 %rH, "
                          "GsR 12.35 k\xce\xa9, Status 0xb0\n");
}

TEST(console_report, reading_line_formats)
{
    // Unlike the settings line, a zero status does carry its prefix, 0x0. The rows also cover
    // 65535, the largest value the number field holds, and -0.004, which rounds to zero but keeps
    // its minus sign.
    const struct {
        const char *what;
        struct tm stamp;
        uint16_t number;
        bme68x_data reading;
        const char *expected;
    } cases[] = {
        {"status zero prints as 0x0", stamp_of(2023, 5, 17, 14, 3, 9), 2,
         reading_of(20.0f, 100000.0f, 50.0f, 1000.0f, 0),
         "2023-05-17 14:03:09 Nr 2, Tmp 20.00 \xc2\xb0"
         "C, Prs 1000.00 hPa, Hum 50.00 %rH, GsR 1.00 k\xce\xa9, Status 0x0\n"},
        {"negative temperature, January, padded fields", stamp_of(2024, 1, 2, 3, 4, 5), 300,
         reading_of(-5.5f, 99000.0f, 80.0f, 250000.0f, 0x80),
         "2024-01-02 03:04:05 Nr 300, Tmp -5.50 \xc2\xb0"
         "C, Prs 990.00 hPa, Hum 80.00 %rH, GsR 250.00 k\xce\xa9, Status 0x80\n"},
        {"end of the year and a leap second", stamp_of(1999, 12, 31, 23, 59, 60), 65535,
         reading_of(-0.004f, 30000.0f, 0.0f, 0.0f, 0xff),
         "1999-12-31 23:59:60 Nr 65535, Tmp -0.00 \xc2\xb0"
         "C, Prs 300.00 hPa, Hum 0.00 %rH, GsR 0.00 k\xce\xa9, Status 0xff\n"},
        /* The quotients in float: 100000.5f / 100 rounds up to 1000.005005 (in double it would print 1000.00),
         * 12025 / 1000 rounds down to 12.0249996 (in double it would print 12.03). */
        {"hPa and kOhm are float quotients", stamp_of(2023, 5, 17, 14, 3, 12), 2,
         reading_of(23.4567f, 100000.5f, 41.2719f, 12025.0f, 0xb0),
         "2023-05-17 14:03:12 Nr 2, Tmp 23.46 \xc2\xb0"
         "C, Prs 1000.01 hPa, Hum 41.27 %rH, GsR 12.02 k\xce\xa9, Status 0xb0\n"},
    };
    for (const auto &c : cases) {
        captured_stream out;
        tarvel_print_reading(out.stream(), &c.stamp, c.number, &c.reading);
        EXPECT_EQ(out.text(), c.expected) << c.what;
    }
}

} // namespace
