/*
 * Answers questions about the battery pack by combining option parameters, locally held objects
 * and node states, afresh on each call.
 */
#include "lion_pack_bms.h"

#include "power.h"

#include "canmgr.h"
#include "parameter_accessors.h"

int lion_pack_bms_Is_Sole_Node() {
    return parameter_Get_LithiumIonBattery_Installed() && !parameter_Get_IonyxWater_Installed() &&
                   !parameter_Get_BatteryWatering_Installed()
               ? 1
               : 0;
}

bool lion_pack_bms_Battery_Charger_Connected() {
    // Starting from zero makes a read that delivers nothing count as no charger flag.
    uint8_t status_a = 0;
    uint8_t status_b = 0;
    canmgr_Object_Read(CANMGR_ID_LION_PACK_STATUS_A, &status_a);
    canmgr_Object_Read(CANMGR_ID_LION_PACK_STATUS_B, &status_b);
    if ((status_a & 0x80) || (status_b & 0x10))
        return true;
    return canmgr_Startup_Grace_Expired() && !canmgr_Offline_Check(cCANOPEN_NODE_ID_SPE_CHARGER);
}

uint16_t lion_pack_bms_Battery_Voltage() {
    uint8_t bytes[2] = {0, 0};
    canmgr_Object_Read(CANMGR_ID_LION_PACK_VOLTAGE, bytes);
    // The low byte comes first: bytes 0x50 and 0x0A give 0x0A50, which is 2640 or 26.40 V.
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint16_t lion_pack_bms_SOC() {
    uint8_t soc = 0;
    canmgr_Object_Read(LION_PACK_BMS_ID_SOC, &soc);
    return soc;
}

bool lion_pack_bms_Online()
{
    return power_Battery_Type() == BAT_TYPE_LION_BMS && !canmgr_Offline_Check(cCANOPEN_NODE_ID_LION_PACK_BMS) &&
           canmgr_Startup_Grace_Expired();
}
