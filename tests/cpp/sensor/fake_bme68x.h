// A scripted stand-in for the sensor library: each operation logs its call and returns the scripted result.
#ifndef TARVEL_TESTS_FAKE_BME68X_H_
#define TARVEL_TESTS_FAKE_BME68X_H_

#include <stdint.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "bme68x.h"

// A register read that an operation makes through the device record's callback, as the library does.
struct fake_register_read {
    uint8_t reg;
    uint32_t len;
};

struct fake_bme68x_script {
    int8_t init_rslt = 0;
    int8_t set_conf_rslt = 0;
    int8_t set_heatr_conf_rslt = 0;
    int8_t set_op_mode_rslt = 0;
    int8_t get_data_rslt = 0;
    uint8_t get_data_n_fields = 1;
    uint32_t meas_dur = 42590;
    int error_number = 0; // errno left behind by a failing operation
    bool transfer_failed = true; // whether a -2 comes from a failed callback, as intf_rslt then shows
    bme68x_data reading = {};
    uint8_t gas_wait = 0x59; // the heating time read back: 100 ms in the datasheet's code
    int readings_after_reset = 0; // how many reads first find the chip reset by another program
    int readings_not_ready = 0; // how many reads first find no new data
    // Read through the callback before the scripted result; a failed one ends the operation with -2.
    std::vector<fake_register_read> init_reads;
    std::vector<fake_register_read> get_data_reads;
};

struct fake_bme68x_state {
    fake_bme68x_script script;
    std::vector<std::string> calls; // also receives "delay <us> <intf_ptr>" and "time" from the tests' hooks
    std::function<void(const std::string &)> on_call; // runs as each operation is called
    std::vector<std::vector<uint8_t>> bytes_read; // what each scripted read delivered, in order
    bme68x_dev dev_at_init = {};
    bme68x_conf conf_at_set_conf = {};
    bme68x_heatr_conf heatr_conf_at_set = {};
    const void *conf_ptr = nullptr;
    const void *heatr_conf_ptr = nullptr;
    uint8_t heatr_op_mode = 0;
    uint8_t op_mode = 0;
    uint8_t meas_dur_op_mode = 0;
    uint8_t get_data_op_mode = 0;
    time_t clock = 0; // what time() returns
};

extern fake_bme68x_state fake;

void fake_bme68x_reset();

#endif
