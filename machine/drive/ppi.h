// Propel interface: the scrub controller's propel objects (node 2: enable 0x30A0/1, status
// 0x30A1/1, installed 0x30A2/1) and the throttle potentiometer on I2C bus 1 (address 0x3E,
// register 0, 0..127) that limits the throttle signal handed to the propel drive.
//
// Callers: the propel facade only, from the main thread and Application_Task. The object reads use
// the board's local mirror (canmgr_Object_Read, stack mutex inside); writes go by SDO and are
// refused by the CAN layer while node 2 is offline. The module's words are atomics, no lock of its
// own. Nothing is persisted; the potentiometer keeps its value across throttle off and on.
#pragma once

#include <cstdint>

enum {
    PPI_ID_ENABLE = 113,    // 0x30A0/1 of node 2
    PPI_ID_STATUS = 114,    // 0x30A1/1 of node 2
    PPI_ID_INSTALLED = 115, // 0x30A2/1 of node 2
    PPI_POT_REGISTER = 0,
    PPI_POT_FULL = 127,
};

struct ppi_Profile_t {
    uint16_t gain;
    uint16_t offset;
};

void ppi_Init();
void ppi_Throttle_Output_Enable(int on);
int ppi_Throttle_Output_Is_On();
uint16_t ppi_Bail_Scale();
void ppi_Bail_Scale_Set(uint16_t scale, ppi_Profile_t profile);
// The potentiometer value the module holds (written while the output is on).
uint16_t ppi_Pot_Value();

int ppi_Enable();
void ppi_Enable_Set(int on);
int ppi_Is_Active();
int ppi_Direction_Is_Reverse();
int ppi_Circuit_Breaker_Is_Tripped();
int ppi_Propel_Installed();
void ppi_Propel_Installed_Set(int on);

// The potentiometer's register access: hw_I2C_Read and hw_I2C_Write unless a test puts its own
// in place (null restores them).
typedef int (*ppi_I2C_Read_t)(uint8_t reg);
typedef int (*ppi_I2C_Write_t)(uint8_t reg, uint8_t value);
void ppi_I2C_Set(ppi_I2C_Read_t read, ppi_I2C_Write_t write);
