/*
 * Passes propel commands and status bits through CAN objects, and turns a throttle scale into a
 * potentiometer setting. The setting is held in pot_value even while the output is off, so
 * switching the output on again writes the latest one. ppi_Init comes first because it starts the
 * I2C bus and resets the held values. Register access goes through two replaceable function
 * pointers.
 */
#include "ppi.h"

#include "canmgr.h"
#include "hw_devices.h"

#include <atomic>

namespace {

std::atomic<uint16_t> bail_scale{1000};
std::atomic<uint16_t> pot_value{PPI_POT_FULL};
std::atomic<bool> output_on{true};
std::atomic<ppi_I2C_Read_t> i2c_read{hw_I2C_Read};
std::atomic<ppi_I2C_Write_t> i2c_write{hw_I2C_Write};

uint8_t object(int id)
{
    uint8_t value = 0;
    canmgr_Object_Read(id, &value);
    return value;
}

void object_Write(int id, int on)
{
    uint8_t value = on ? 1 : 0;
    canmgr_Object_Write(id, &value);
}

void pot_Write(uint16_t value)
{
    i2c_write.load()(PPI_POT_REGISTER, static_cast<uint8_t>(value));
}

} // namespace

void ppi_Init()
{
    hw_I2C_Init();
    bail_scale.store(1000);
    pot_value.store(PPI_POT_FULL);
    ppi_Throttle_Output_Enable(1);
}

void ppi_Throttle_Output_Enable(int on)
{
    // Only a change of state touches the potentiometer: on to off writes 0, off to on writes the
    // held value.
    bool was_on = output_on.load();
    if (!on && was_on) {
        pot_Write(0);
    } else if (on && !was_on) {
        pot_Write(pot_value.load());
    }
    output_on.store(on != 0);
}

int ppi_Throttle_Output_Is_On()
{
    return output_on.load() ? 1 : 0;
}

uint16_t ppi_Bail_Scale()
{
    return bail_scale.load();
}

void ppi_Bail_Scale_Set(uint16_t scale, ppi_Profile_t profile)
{
    bail_scale.store(scale);
    uint32_t value;
    if (scale >= 1000) {
        value = PPI_POT_FULL;
    } else if (scale == 0) {
        value = 0;
    } else {
        // With gain 39 and offset 63, scale 500 gives 500 * 39 / 1000 = 19, plus 63 = 82.
        value = static_cast<uint32_t>(scale) * profile.gain / 1000 + profile.offset;
        if (value > PPI_POT_FULL) {
            value = PPI_POT_FULL;
        }
    }
    pot_value.store(static_cast<uint16_t>(value));
    // The register is written only if it reads differently; a negative read result never matches,
    // so it also leads to a write.
    if (output_on.load() && i2c_read.load()(PPI_POT_REGISTER) != static_cast<int>(value)) {
        pot_Write(static_cast<uint16_t>(value));
    }
}

uint16_t ppi_Pot_Value()
{
    return pot_value.load();
}

int ppi_Enable()
{
    return object(PPI_ID_ENABLE) & 0x01;
}

void ppi_Enable_Set(int on)
{
    object_Write(PPI_ID_ENABLE, on);
}

int ppi_Is_Active()
{
    return object(PPI_ID_STATUS) & 0x01;
}

int ppi_Direction_Is_Reverse()
{
    return (object(PPI_ID_STATUS) >> 5) & 0x01;
}

int ppi_Circuit_Breaker_Is_Tripped()
{
    return (object(PPI_ID_STATUS) >> 7) & 0x01;
}

int ppi_Propel_Installed()
{
    return object(PPI_ID_INSTALLED) & 0x01;
}

void ppi_Propel_Installed_Set(int on)
{
    object_Write(PPI_ID_INSTALLED, on);
}

void ppi_I2C_Set(ppi_I2C_Read_t read, ppi_I2C_Write_t write)
{
    i2c_read.store(read ? read : hw_I2C_Read);
    i2c_write.store(write ? write : hw_I2C_Write);
}
