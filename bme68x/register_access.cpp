/* The only two places that call the transport: a read of consecutive registers, and a write of up to ten
 * registers as one I2C message of address/value pairs (datasheet section 6.2, no auto-increment on write). */
#include "bme68x.h"
#include "register_access.h"

namespace {

/* Ten registers make a 20-byte message, the largest the library sends. */
constexpr uint32_t set_regs_max = 10;

/* Only I2C addressing is implemented: SPI needs a read bit and memory-page selection, which this library
 * does not do, so an SPI record fails before anything is sent. */
int8_t check_intf(const struct bme68x_dev *dev)
{
    return dev->intf == BME68X_I2C_INTF ? BME68X_OK : BME68X_E_COM_FAIL;
}

}  // namespace

int8_t bme68x_check_dev(const struct bme68x_dev *dev)
{
    if (dev == nullptr || dev->read == nullptr || dev->write == nullptr || dev->delay_us == nullptr) {
        return BME68X_E_NULL_PTR;
    }
    return BME68X_OK;
}

int8_t bme68x_get_reg(uint8_t reg_addr, uint8_t *value, struct bme68x_dev *dev)
{
    return bme68x_get_regs(reg_addr, value, 1, dev);
}

int8_t bme68x_set_reg(uint8_t reg_addr, uint8_t value, struct bme68x_dev *dev)
{
    return bme68x_set_regs(&reg_addr, &value, 1, dev);
}

extern "C" {

int8_t bme68x_get_regs(uint8_t reg_addr, uint8_t *reg_data, uint32_t len, struct bme68x_dev *dev)
{
    if (bme68x_check_dev(dev) != BME68X_OK || reg_data == nullptr) {
        return BME68X_E_NULL_PTR;
    }
    if (check_intf(dev) != BME68X_OK) {
        return BME68X_E_COM_FAIL;
    }
    dev->intf_rslt = dev->read(reg_addr, reg_data, len, dev->intf_ptr);
    return dev->intf_rslt == BME68X_INTF_RET_SUCCESS ? BME68X_OK : BME68X_E_COM_FAIL;
}

int8_t bme68x_set_regs(const uint8_t *reg_addr, const uint8_t *reg_data, uint32_t len, struct bme68x_dev *dev)
{
    if (bme68x_check_dev(dev) != BME68X_OK || reg_addr == nullptr || reg_data == nullptr) {
        return BME68X_E_NULL_PTR;
    }
    if (len == 0 || len > set_regs_max) {
        return BME68X_E_INVALID_LENGTH;
    }
    if (check_intf(dev) != BME68X_OK) {
        return BME68X_E_COM_FAIL;
    }
    uint8_t pairs[2 * set_regs_max];
    for (uint32_t i = 0; i < len; i++) {
        pairs[2 * i] = reg_addr[i];
        pairs[2 * i + 1] = reg_data[i];
    }
    /* The first address travels as reg_addr, everything after it as data. */
    dev->intf_rslt = dev->write(pairs[0], &pairs[1], 2 * len - 1, dev->intf_ptr);
    return dev->intf_rslt == BME68X_INTF_RET_SUCCESS ? BME68X_OK : BME68X_E_COM_FAIL;
}

}  // extern "C"
