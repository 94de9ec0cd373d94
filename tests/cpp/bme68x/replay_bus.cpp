/*
 * Each callback takes the entry at next from the recorded list, moves next on and compares the
 * library's call with it. Reads and writes share expect_call, while a delay is checked on its own
 * because it has no register and no result to return. Differences are reported as non-fatal
 * GoogleTest failures, so the library keeps running and sees an error code of 1. The bus holds a
 * reference to the list and the device record a pointer to the bus, so both must outlive the
 * record.
 */
#include "replay_bus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

replay_bus *bus_of(void *intf_ptr)
{
    return static_cast<replay_bus *>(intf_ptr);
}

/* The recorded call due now, or null (and a failure) when the library calls something else. */
const nlohmann::json *expect_call(replay_bus *bus, const char *op, uint8_t reg, uint32_t len)
{
    if (bus->next >= bus->calls.size()) {
        ADD_FAILURE() << "call " << bus->next << ": " << op << " of 0x" << std::hex << int(reg)
                      << " after the end of the recorded list";
        return nullptr;
    }
    const nlohmann::json &call = bus->calls[bus->next];
    // Moved on before the comparison, so a mismatch uses up its entry too and the messages name
    // next - 1.
    bus->next++;
    if (call.at("op") != op || hex_value(call.at("reg")) != reg || call.at("len") != len) {
        ADD_FAILURE() << "call " << bus->next - 1 << ": expected " << call.dump() << ", got " << op << " of 0x"
                      << std::hex << int(reg) << std::dec << " length " << len;
        return nullptr;
    }
    return &call;
}

int8_t replay_read(uint8_t reg_addr, uint8_t *reg_data, uint32_t length, void *intf_ptr)
{
    const nlohmann::json *call = expect_call(bus_of(intf_ptr), "read", reg_addr, length);
    if (call == nullptr) {
        return 1;
    }
    // A recorded result ends the read with the buffer untouched, and the entry then needs no data.
    if (call->contains("ret")) {
        return call->at("ret").get<int8_t>();
    }
    const nlohmann::json &data = call->at("data");
    EXPECT_EQ(data.size(), length);
    // Bounded by both sizes, so a short recording fails the check above without reading past its
    // end.
    for (uint32_t i = 0; i < length && i < data.size(); i++) {
        reg_data[i] = static_cast<uint8_t>(hex_value(data[i]));
    }
    return 0;
}

int8_t replay_write(uint8_t reg_addr, const uint8_t *reg_data, uint32_t length, void *intf_ptr)
{
    replay_bus *bus = bus_of(intf_ptr);
    const nlohmann::json *call = expect_call(bus, "write", reg_addr, length);
    if (call == nullptr) {
        return 1;
    }
    const nlohmann::json &data = call->at("data");
    for (uint32_t i = 0; i < length; i++) {
        if (i >= data.size() || hex_value(data[i]) != reg_data[i]) {
            ADD_FAILURE() << "call " << bus->next - 1 << ": byte " << i << " is 0x" << std::hex << int(reg_data[i])
                          << ", recorded " << call->dump();
            return 1;
        }
    }
    // Reached only after the bytes have matched: a write recorded as failing must still carry the
    // recorded data.
    return call->contains("ret") ? call->at("ret").get<int8_t>() : 0;
}

void replay_delay(uint32_t period, void *intf_ptr)
{
    replay_bus *bus = bus_of(intf_ptr);
    if (bus->next >= bus->calls.size()) {
        ADD_FAILURE() << "call " << bus->next << ": delay of " << period << " us after the end of the list";
        return;
    }
    const nlohmann::json &call = bus->calls[bus->next];
    bus->next++;
    // There is no result to hand back, so a wrong wait is only reported and the replay goes on.
    if (call.at("op") != "delay" || call.at("us") != period) {
        ADD_FAILURE() << "call " << bus->next - 1 << ": expected " << call.dump() << ", got a delay of " << period;
    }
}

}  // namespace

// Base 16 takes the text with or without 0x: "0x74" and "74" both give 116. Text that is not a
// number throws.
uint32_t hex_value(const nlohmann::json &text)
{
    return static_cast<uint32_t>(std::stoul(text.get<std::string>(), nullptr, 16));
}

bme68x_dev replay_bus::device(int8_t amb_temp)
{
    bme68x_dev dev{};
    dev.intf = BME68X_I2C_INTF;
    dev.intf_ptr = this;
    dev.amb_temp = amb_temp;
    dev.read = replay_read;
    dev.write = replay_write;
    dev.delay_us = replay_delay;
    return dev;
}
