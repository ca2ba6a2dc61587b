// Lithium-ion battery pack (node 45): the queries that the CAN layer and the board's power inputs
// make of the pack.
//
// The pack's live values arrive by receive PDO into the board's dictionary mirror; these queries
// read that local copy through the CAN object table (no bus traffic) or the parameter store.
// Callers: the SDO queue step (main thread) and the board's power inputs. Locks: the stack mutex
// for a mirror read (canmgr_Object_Read), the parameter-store mutex inside each parameter getter,
// never both at once. Nothing is kept or persisted here.
#pragma once

#include <cstdint>

// 1 when LithiumIonBattery/Installed is true while neither IonyxWater/Installed nor
// BatteryWatering/Installed is: the pack is the only CAN option fitted. Else 0.
int lion_pack_bms_Is_Sole_Node();

// True when the configured battery is the pack with its CAN battery management (type 6), node 45 is
// not offline and the CAN start-up grace has expired.
bool lion_pack_bms_Online();

// True when the pack reports its charger connected (0x5400 bit 7) or its interlock switch
// connected (0x5410 bit 4), or when the CAN start-up grace has expired and the charger node (10)
// is not offline.
bool lion_pack_bms_Battery_Charger_Connected();

// The pack voltage in 0.01 V (0x5060); 0 before the first value arrives.
uint16_t lion_pack_bms_Battery_Voltage();

enum { LION_PACK_BMS_ID_SOC = 532 }; // 0x5081 of node 45, 1 byte

// The pack's state of charge in percent (0x5081); 0 before the first value arrives.
uint16_t lion_pack_bms_SOC();
