#include "water.h"

#include "canmgr.h"
#include "inputs.h"

#include <cstdint>

int water_Battery_ABW_Mode()
{
    uint8_t status = 0;
    canmgr_Object_Read(WATER_CAN_ID_STATUS, &status);
    if (status & 0x10) {
        return 1;
    }
    if (status & 0x20) {
        return 2;
    }
    if (status & 0x40) {
        return 3;
    }
    if (!inputs_CAN_ABW_Input_Bit1() && !inputs_CAN_ABW_Pressure_Switch_State()) {
        return 1;
    }
    return 0;
}
