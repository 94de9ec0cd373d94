/* Replays a recorded callback list: each read is answered with the recorded bytes or result, each write and
 * wait must be the recorded one. A call that differs is a test failure and is answered with a failure. */
#ifndef TESTS_BME68X_REPLAY_BUS_H_
#define TESTS_BME68X_REPLAY_BUS_H_

#include <nlohmann/json.hpp>

#include "bme68x.h"

struct replay_bus {
    const nlohmann::json &calls;
    size_t next = 0;

    explicit replay_bus(const nlohmann::json &recorded) : calls(recorded) {}

    /* A device record for I2C whose callbacks replay this list. */
    bme68x_dev device(int8_t amb_temp);
    bool finished() const { return next == calls.size(); }
};

uint32_t hex_value(const nlohmann::json &text);

#endif
