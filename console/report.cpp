/* The console's printed report. Fixed texts end in one line end, as puts writes them. */
#include "report.h"

void tarvel_print_variant(FILE *out, uint32_t variant_id)
{
    fputs("BME68X is initialized\n", out);
    fputs(variant_id == 0 ? "Variant = BME68X_VARIANT_GAS_LOW\n" : "Variant = BME68X_VARIANT_GAS_HIGH\n", out);
}

void tarvel_print_conf(FILE *out, const struct bme68x_conf *accepted)
{
    fputs("\nBME68X CONF\n", out);
    /* The alternate form prints zero as a bare 0, so "filter = 0" carries no prefix. */
    fprintf(out, "os_hum = %#0x, os_pres = %#0x, os_temp = %#0x, filter = %#0x, odr = %#0x\n",
            static_cast<unsigned>(accepted->os_hum), static_cast<unsigned>(accepted->os_pres),
            static_cast<unsigned>(accepted->os_temp), static_cast<unsigned>(accepted->filter),
            static_cast<unsigned>(accepted->odr));
}

void tarvel_print_reading(FILE *out, const struct tm *stamp, uint16_t number, const struct bme68x_data *reading)
{
    fprintf(out, "%d-%02d-%02d %02d:%02d:%02d ", stamp->tm_year + 1900, stamp->tm_mon + 1, stamp->tm_mday,
            stamp->tm_hour, stamp->tm_min, stamp->tm_sec);
    /* hPa and kOhm are worked out in single precision and rounded to float before printing, so the
     * printed digits are those of the float quotient. */
    const float pressure_hpa = reading->pressure / 100.0f;
    const float gas_kohm = reading->gas_resistance / 1000.0f;
    fprintf(out, "Nr %u, Tmp %.2f \u00b0C, Prs %.2f hPa, Hum %.2f %%rH, GsR %.2f k\u03a9, Status 0x%x\n",
            static_cast<unsigned>(number), static_cast<double>(reading->temperature), static_cast<double>(pressure_hpa),
            static_cast<double>(reading->humidity), static_cast<double>(gas_kohm),
            static_cast<unsigned>(reading->status));
}
