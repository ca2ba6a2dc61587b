// Hooks: the calls of a lower room of the machine application (runtime, params, can, diagnostics,
// ui, control) into a room above it (the service rooms; machine control over the bus, the board
// layer and the operator interface), so that no lower library links an upper
// one. Each hook is one row of hooks.def: hook_<Name>(...) calls the function registered with
// hook_<Name>_Register, or returns the row's neutral result (nothing done, "ok", false, 0, empty text)
// when nothing is registered, as when a lower room is tested alone.
//
// The composition (composition.h) registers every hook once at start-up, before main starts any
// thread; a test registers the hooks its fixture needs, or the whole composition. The hooks are
// atomics, so a hook may be set or called from any thread; no lock is taken and nothing is
// persisted.
//
// The values these calls carry are defined here too, so that both sides read one definition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An image's status (the image manager's records, GET /images).
enum imgmgr_Status_t : int32_t {
    IMG_STATUS_OK = 0,
    IMG_STATUS_QUEUED = 1,
    IMG_STATUS_APPLYING = 2,
    IMG_STATUS_PENDING_KEYCYCLE = 3,
    IMG_STATUS_OFFLINE = 4,
    IMG_STATUS_ERROR = 5,
};

// The integer queued with the notification signal to the telemetry agent.
enum telemetry_Notify_Code_t : int32_t {
    TELEMETRY_NOTIFY_PARAMETERS = 1, // the parameter file was saved
    TELEMETRY_NOTIFY_IMAGES = 2,     // an image's status or version changed
    TELEMETRY_NOTIFY_EVENTS = 3,     // an event was started, stopped or deleted
    TELEMETRY_NOTIFY_POWER_LOSS = 4, // understood by the agent, never sent from here
    TELEMETRY_NOTIFY_PIPE = 5,       // understood by the agent, never sent from here
};

// Module ids of the system information (the USB replies, the version caches).
enum sysmgr_Module_Id_t : uint8_t {
    cM_USER_INTERFACE = 1,
    cM_SCRUB_CONTROLLER = 5,
    cM_DELTAQ_CHARGER = 9,
    cM_SPE_CHARGER = 10,
    cM_IONYX = 11,
    cM_BATTERY_WATERING = 13,
    cM_DC_IONYX = 14, // the water-conditioning module with hardware version 5.00 or later
    cM_TRAXO = 26,
    cM_LION_PACK_BMS = 45,
    cM_CELL_MODULE_1 = 128, // cell modules 1 to 6 of the pack: 128 to 133
    cM_CELL_MODULE_6 = 133,
    cM_UNKNOWN_CHARGER = 153,
};

// Where the board's power comes from, and the battery types (power.h).
enum power_Source_t {
    POWER_SOURCE_UNKNOWN = 0,
    POWER_SOURCE_KEYSWITCH = 1,
    POWER_SOURCE_CHARGER = 2,
    POWER_SOURCE_CORDED = 3,
    POWER_SOURCE_BATTERY = 4,
    POWER_SOURCE_STANDBY = 5,
};

enum power_Battery_Type_t {
    BAT_TYPE_UNKNOWN = 0,
    BAT_TYPE_LEAD_ACID = 1,
    BAT_TYPE_AGM = 2,
    BAT_TYPE_GEL = 3,
    BAT_TYPE_TPPL = 4,
    BAT_TYPE_LION = 5,     // lithium-ion without CAN battery management
    BAT_TYPE_LION_BMS = 6, // lithium-ion pack with its own CAN battery-management node (45)
};

#define HOOK(name, result, parameters, arguments, none)                                                      \
    using hook_##name##_Fn_t = result(*) parameters;                                                         \
    result hook_##name parameters;                                                                           \
    void hook_##name##_Register(hook_##name##_Fn_t fn);
#include "hooks.def"
#undef HOOK

// The names of the rows that have no function registered, in table order.
std::vector<std::string> hook_Unregistered();
