// Battery watering unit (CAN node 13): the driver of the unit's objects.
//
// For now the unit's operating mode, which the input manager's tank-empty reader and the service
// pages need: read from the local copies of the unit's status and input bytes (no bus traffic).
// Any thread; the CAN layer takes the stack mutex for each read. No state, nothing persisted.
#pragma once

enum {
    WATER_CAN_ID_STATUS = 287, // 0x3901/1 of the battery watering unit, 1 byte
};

// The ABW mode, from the status byte s (0x3901/1): 1 when bit 4 is set, else 2 when bit 5 is set,
// else 3 when bit 6 is set; with none of them, 1 while neither input bit 1 nor the pressure switch
// is set, else 0.
int water_Battery_ABW_Mode();
