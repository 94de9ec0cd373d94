/* One callback made by the sensor library, as the fakes record and the tests expect it. */
#ifndef TESTS_BME68X_BUS_CALL_H_
#define TESTS_BME68X_BUS_CALL_H_

#include <cstdint>
#include <ostream>
#include <vector>

/* Which members count depends on op; the builders R, W and D fill the others with zeros or an
   empty list. */
struct bus_call {
    enum kind { read, write, delay } op;
    uint8_t reg;
    uint32_t len;               /* read and write: the length argument */
    std::vector<uint8_t> bytes; /* write: the bytes passed; read: not compared */
    uint32_t us;                /* delay: the period */
};

inline bus_call R(uint8_t reg, uint32_t len)
{
    return {bus_call::read, reg, len, {}, 0};
}

inline bus_call W(uint8_t reg, std::vector<uint8_t> bytes)
{
    /* Read before the move, which leaves bytes with no dependable size; W(0x5a, {1, 0x5b, 2}) gets
       len 3. */
    const uint32_t len = static_cast<uint32_t>(bytes.size());
    return {bus_call::write, reg, len, std::move(bytes), 0};
}

inline bus_call D(uint32_t us)
{
    return {bus_call::delay, 0, 0, {}, us};
}

/* Compares just the members that belong to the operation, so two reads match on register and
   length whatever their bytes hold. */
inline bool operator==(const bus_call &a, const bus_call &b)
{
    if (a.op != b.op) {
        return false;
    }
    switch (a.op) {
    case bus_call::read:
        return a.reg == b.reg && a.len == b.len;
    case bus_call::write:
        return a.reg == b.reg && a.len == b.len && a.bytes == b.bytes;
    case bus_call::delay:
        return a.us == b.us;
    }
    return false;
}

/* GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
   bus_call. W(0x70, {0x00, 0x71}) prints as W(0x70,[0 71]). */
inline void PrintTo(const bus_call &c, std::ostream *os)
{
    /* std::hex stays set on a stream, so the caller's flags are put back at the end. */
    const auto flags = os->flags();
    switch (c.op) {
    case bus_call::read:
        *os << "R(0x" << std::hex << int(c.reg) << std::dec << "," << c.len << ")";
        break;
    case bus_call::write:
        *os << "W(0x" << std::hex << int(c.reg) << ",[";
        for (size_t i = 0; i < c.bytes.size(); i++) {
            *os << (i ? " " : "") << int(c.bytes[i]);
        }
        *os << "])";
        break;
    case bus_call::delay:
        *os << "D(" << std::dec << c.us << ")";
        break;
    }
    os->flags(flags);
}

#endif
