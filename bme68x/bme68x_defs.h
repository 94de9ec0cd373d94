/* Public constants and records of the BME68x sensor library (floating-point form).
 * Names, field order and values match the vendor's Sensor API, so a program written against
 * either builds against the other unchanged. */
#ifndef BME68X_DEFS_H_
#define BME68X_DEFS_H_

#include <stddef.h>
#include <stdint.h>

/* Results: 0 success, negative errors, positive warnings. */
#define BME68X_OK                     INT8_C(0)
#define BME68X_E_NULL_PTR             INT8_C(-1)
#define BME68X_E_COM_FAIL             INT8_C(-2)
#define BME68X_E_DEV_NOT_FOUND        INT8_C(-3)
#define BME68X_E_INVALID_LENGTH       INT8_C(-4)
#define BME68X_E_SELF_TEST            INT8_C(-5)
#define BME68X_W_DEFINE_OP_MODE       INT8_C(1)
#define BME68X_W_NO_NEW_DATA          INT8_C(2)
#define BME68X_W_DEFINE_SHD_HEATR_DUR INT8_C(3)

/* Bits of bme68x_dev.info_msg */
#define BME68X_I_PARAM_CORR UINT8_C(1)

#define BME68X_CHIP_ID        UINT8_C(0x61)
#define BME68X_I2C_ADDR_LOW   UINT8_C(0x76)
#define BME68X_I2C_ADDR_HIGH  UINT8_C(0x77)
#define BME68X_SOFT_RESET_CMD UINT8_C(0xb6)

/* Waits in microseconds; the poll period may be overridden at build time. */
#define BME68X_PERIOD_RESET UINT32_C(10000)
#ifndef BME68X_PERIOD_POLL
#define BME68X_PERIOD_POLL UINT32_C(10000)
#endif

#define BME68X_ENABLE  UINT8_C(0x01)
#define BME68X_DISABLE UINT8_C(0x00)

#define BME68X_VARIANT_GAS_LOW  UINT8_C(0x00)
#define BME68X_VARIANT_GAS_HIGH UINT8_C(0x01)

/* Operating modes */
#define BME68X_SLEEP_MODE      UINT8_C(0)
#define BME68X_FORCED_MODE     UINT8_C(1)
#define BME68X_PARALLEL_MODE   UINT8_C(2)
#define BME68X_SEQUENTIAL_MODE UINT8_C(3)

/* Oversampling codes */
#define BME68X_OS_NONE UINT8_C(0)
#define BME68X_OS_1X   UINT8_C(1)
#define BME68X_OS_2X   UINT8_C(2)
#define BME68X_OS_4X   UINT8_C(3)
#define BME68X_OS_8X   UINT8_C(4)
#define BME68X_OS_16X  UINT8_C(5)

/* IIR filter codes */
#define BME68X_FILTER_OFF      UINT8_C(0)
#define BME68X_FILTER_SIZE_1   UINT8_C(1)
#define BME68X_FILTER_SIZE_3   UINT8_C(2)
#define BME68X_FILTER_SIZE_7   UINT8_C(3)
#define BME68X_FILTER_SIZE_15  UINT8_C(4)
#define BME68X_FILTER_SIZE_31  UINT8_C(5)
#define BME68X_FILTER_SIZE_63  UINT8_C(6)
#define BME68X_FILTER_SIZE_127 UINT8_C(7)

/* Output data rate codes (standby time between sequential-mode cycles) */
#define BME68X_ODR_0_59_MS UINT8_C(0)
#define BME68X_ODR_62_5_MS UINT8_C(1)
#define BME68X_ODR_125_MS  UINT8_C(2)
#define BME68X_ODR_250_MS  UINT8_C(3)
#define BME68X_ODR_500_MS  UINT8_C(4)
#define BME68X_ODR_1000_MS UINT8_C(5)
#define BME68X_ODR_10_MS   UINT8_C(6)
#define BME68X_ODR_20_MS   UINT8_C(7)
#define BME68X_ODR_NONE    UINT8_C(8)

/* Bits of bme68x_data.status */
#define BME68X_NEW_DATA_MSK   UINT8_C(0x80)
#define BME68X_GASM_VALID_MSK UINT8_C(0x20)
#define BME68X_HEAT_STAB_MSK  UINT8_C(0x10)

#define BME68X_INTF_RET_TYPE    int8_t
#define BME68X_INTF_RET_SUCCESS INT8_C(0)

enum bme68x_intf { BME68X_SPI_INTF = 0, BME68X_I2C_INTF = 1 };

typedef BME68X_INTF_RET_TYPE (*bme68x_read_fptr_t)(uint8_t reg_addr, uint8_t *reg_data, uint32_t length,
                                                   void *intf_ptr);
typedef BME68X_INTF_RET_TYPE (*bme68x_write_fptr_t)(uint8_t reg_addr, const uint8_t *reg_data, uint32_t length,
                                                    void *intf_ptr);
typedef void (*bme68x_delay_us_fptr_t)(uint32_t period, void *intf_ptr);

/* One compensated reading. */
struct bme68x_data {
    uint8_t status;       /* new data 0x80, gas valid 0x20, heater stable 0x10 */
    uint8_t gas_index;
    uint8_t meas_index;
    uint8_t res_heat;
    uint8_t idac;
    uint8_t gas_wait;
    float temperature;    /* degrees Celsius */
    float pressure;       /* Pa */
    float humidity;       /* % relative humidity, 0..100 */
    float gas_resistance; /* ohm */
};

/* Coefficients read from the chip's three calibration blocks. */
struct bme68x_calib_data {
    uint16_t par_h1;
    uint16_t par_h2;
    int8_t par_h3;
    int8_t par_h4;
    int8_t par_h5;
    uint8_t par_h6;
    int8_t par_h7;
    int8_t par_gh1;
    int16_t par_gh2;
    int8_t par_gh3;
    uint16_t par_t1;
    int16_t par_t2;
    int8_t par_t3;
    uint16_t par_p1;
    int16_t par_p2;
    int8_t par_p3;
    int16_t par_p4;
    int16_t par_p5;
    int8_t par_p6;
    int8_t par_p7;
    int16_t par_p8;
    int16_t par_p9;
    uint8_t par_p10;
    float t_fine;         /* carried from the temperature to the pressure and humidity */
    uint8_t res_heat_range;
    int8_t res_heat_val;
    int8_t range_sw_err;
};

/* Oversampling, filter and output-rate codes of a measurement. */
struct bme68x_conf {
    uint8_t os_hum;
    uint8_t os_temp;
    uint8_t os_pres;
    uint8_t filter;
    uint8_t odr;
};

struct bme68x_heatr_conf {
    uint8_t enable;
    uint16_t heatr_temp;       /* degrees Celsius, forced mode */
    uint16_t heatr_dur;        /* milliseconds, forced mode */
    uint16_t *heatr_temp_prof; /* parallel and sequential modes only */
    uint16_t *heatr_dur_prof;
    uint8_t profile_len;
    uint16_t shared_heatr_dur;
};

struct bme68x_dev {
    uint8_t chip_id;
    void *intf_ptr;            /* handed unchanged to every callback */
    uint32_t variant_id;       /* BME68X_VARIANT_GAS_LOW or _HIGH */
    enum bme68x_intf intf;
    uint8_t mem_page;          /* SPI only */
    int8_t amb_temp;           /* degrees Celsius, for the heater set-point */
    struct bme68x_calib_data calib;
    bme68x_read_fptr_t read;
    bme68x_write_fptr_t write;
    bme68x_delay_us_fptr_t delay_us;
    BME68X_INTF_RET_TYPE intf_rslt; /* result of the last read or write callback */
    uint8_t info_msg;
};

#endif
