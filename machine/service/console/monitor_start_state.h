// The state the console's tests and its fuzz program start from: a machine with every option but
// sweeping, and the console with the modules its commands change back at their start-up values.
#pragma once

#include "monitor.h"
#include "monitor_pages.h"
#include "monitor_power.h"
#include "monitor_service.h"

#include "canfake.h"
#include "lion_pack_bms.h"
#include "machine.h"
#include "usb.h"

// Every option but sweeping, the pack and an SPE charger on board; the meters as a machine that
// has run ten hours keeps them.
inline const char *const MONITOR_ALL_OPTIONS = R"({
  "General": {"MachineMeter": 36000, "PropelMeter": 35999, "VacuumMeter": 0},
  "ScrubController": {"Installed": true},
  "ScrubMachineProduct": {"Installed": true, "ScrubMeter": 1234567},
  "IonyxWater": {"Installed": true, "IonyxWaterMeter": 360},
  "Telemetry": {"Installed": true},
  "BatteryWatering": {"Installed": true},
  "LithiumIonBattery": {"Installed": true},
  "Charger": {"Installed": true, "ChargerManufacturer": "SPE"}
})";

// The CAN fake, the USB link and the console's pages back to their start, with what an earlier run
// may have left (the pack's version texts, test mode), and the console started on the link.
inline void monitor_Start_State()
{
    canfake_Reset();
    usb_Reset();
    mon_Reset();
    mon_Pages_Reset();
    mon_Service_Reset();
    mon_Power_Reset();
    lion_pack_bms_State_Reset();
    machine_Functional_Test_Mode_Enabled_Set(0);
    mon_Init();
}
