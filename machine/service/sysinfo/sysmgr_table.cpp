// The item ids a service tool may ask each module for (request 21 of the system-information
// channel), in reply order, with the installed options each depends on.
#include "sysmgr.h"

#include "parameter_accessors.h"

namespace {

// The wanted answer of an option getter. ABSENT makes a row depend on an option being missing,
// which a plain list of required options could not express.
constexpr bool INSTALLED = true;
constexpr bool ABSENT = false;

} // namespace

// A row holds a module id, a second module id or 0, the item id, and two pairs of option getter
// and wanted answer. A null getter puts no condition on the row, so the INSTALLED beside it only
// fills the place.
#define ITEM(module, item) {module, 0, item, nullptr, INSTALLED, nullptr, INSTALLED}
// The option name is pasted into the getter's name, so SprayHose becomes
// parameter_Get_SprayHose_Installed; a misspelt option fails to compile instead of hiding the
// item.
#define ITEM_IF(module, item, option, want) {module, 0, item, parameter_Get_##option##_Installed, want, nullptr, INSTALLED}
// Both conditions have to hold. Item 10000 of the user interface is offered only on a machine with
// self-propel and no scrub controller; once the scrub controller is installed, the item drops out
// of that list.
#define ITEM_IF2(module, item, option_a, want_a, option_b, want_b)                                                     \
    {module, 0, item, parameter_Get_##option_a##_Installed, want_a, parameter_Get_##option_b##_Installed, want_b}
// One row serves both water-module ids, so an item the two kinds share is written once and stands
// at the same place in either reply. Only the first item of each kind has a row of its own.
#define IONYX_ITEM(item) {cM_IONYX, cM_DC_IONYX, item, parameter_Get_IonyxWater_Installed, INSTALLED, nullptr, INSTALLED}

// Within a module, the rows' order is the order of the ids in the reply, so a row inserted in the
// middle moves the later ones. With battery watering installed, its module answers 50023, 304,
// 10027, 219. An id travels as two bytes, so it must not exceed 65535. Cell modules have
// consecutive ids, each with a single item: the sixth is cM_CELL_MODULE_1 + 5 with 35008.
const sysmgr_Item_Row_t sysmgr_Item_Table[] = {
    // This board.
    ITEM(cM_USER_INTERFACE, 50010),
    ITEM(cM_USER_INTERFACE, 1),
    ITEM(cM_USER_INTERFACE, 2),
    ITEM(cM_USER_INTERFACE, 4),
    ITEM_IF(cM_USER_INTERFACE, 10002, SelfPropel, ABSENT),
    ITEM_IF2(cM_USER_INTERFACE, 10000, ScrubController, ABSENT, SelfPropel, INSTALLED),
    ITEM_IF2(cM_USER_INTERFACE, 10009, ScrubController, ABSENT, ParkingBrake, INSTALLED),
    ITEM_IF(cM_USER_INTERFACE, 401, ScrubController, INSTALLED),
    ITEM_IF(cM_USER_INTERFACE, 400, ScrubController, INSTALLED),
    ITEM(cM_USER_INTERFACE, 30014),
    ITEM(cM_USER_INTERFACE, 50000),
    ITEM(cM_USER_INTERFACE, 3),
    ITEM_IF(cM_USER_INTERFACE, 10017, VacuumWand, INSTALLED),
    ITEM_IF(cM_USER_INTERFACE, 109, ReversingAlarm, INSTALLED),
    ITEM_IF(cM_USER_INTERFACE, 40030, Telemetry, INSTALLED),
    ITEM_IF(cM_USER_INTERFACE, 40033, Telemetry, INSTALLED),
    // Scrub controller.
    ITEM(cM_SCRUB_CONTROLLER, 50002),
    ITEM(cM_SCRUB_CONTROLLER, 120),
    ITEM(cM_SCRUB_CONTROLLER, 188),
    ITEM(cM_SCRUB_CONTROLLER, 10001),
    ITEM(cM_SCRUB_CONTROLLER, 10000),
    ITEM(cM_SCRUB_CONTROLLER, 10003),
    ITEM(cM_SCRUB_CONTROLLER, 150),
    ITEM_IF(cM_SCRUB_CONTROLLER, 10009, ParkingBrake, INSTALLED),
    ITEM_IF(cM_SCRUB_CONTROLLER, 240, DownPressureActuator, INSTALLED),
    ITEM_IF(cM_SCRUB_CONTROLLER, 30002, DownPressureActuator, INSTALLED),
    ITEM_IF(cM_SCRUB_CONTROLLER, 10012, DownPressureActuator, INSTALLED),
    ITEM_IF(cM_SCRUB_CONTROLLER, 10023, DownPressureActuator, INSTALLED),
    ITEM(cM_SCRUB_CONTROLLER, 30013),
    ITEM(cM_SCRUB_CONTROLLER, 10024),
    ITEM(cM_SCRUB_CONTROLLER, 10025),
    ITEM(cM_SCRUB_CONTROLLER, 10026),
    ITEM_IF(cM_SCRUB_CONTROLLER, 30004, DetergentDispense, INSTALLED),
    ITEM_IF(cM_SCRUB_CONTROLLER, 305, DetergentDispense, INSTALLED),
    ITEM_IF(cM_SCRUB_CONTROLLER, 10100, DetergentDispense, INSTALLED),
    ITEM_IF(cM_SCRUB_CONTROLLER, 217, DetergentDispense, INSTALLED),
    ITEM_IF(cM_SCRUB_CONTROLLER, 40030, Telemetry, INSTALLED),
    ITEM_IF(cM_SCRUB_CONTROLLER, 304, BatteryWatering, INSTALLED),
    ITEM_IF(cM_SCRUB_CONTROLLER, 10016, SprayHose, INSTALLED),
    ITEM_IF(cM_SCRUB_CONTROLLER, 307, SprayHose, INSTALLED),
    // On-board charger.
    ITEM(cM_SPE_CHARGER, 40003),
    // Water-conditioning module, by its kind first, then what both kinds offer.
    ITEM_IF(cM_IONYX, 50013, IonyxWater, INSTALLED),
    ITEM_IF(cM_DC_IONYX, 50058, IonyxWater, INSTALLED),
    IONYX_ITEM(271),
    IONYX_ITEM(303),
    IONYX_ITEM(270),
    IONYX_ITEM(273),
    IONYX_ITEM(30007),
    IONYX_ITEM(30006),
    IONYX_ITEM(10020),
    // Battery watering.
    ITEM_IF(cM_BATTERY_WATERING, 50023, BatteryWatering, INSTALLED),
    ITEM_IF(cM_BATTERY_WATERING, 304, BatteryWatering, INSTALLED),
    ITEM_IF(cM_BATTERY_WATERING, 10027, BatteryWatering, INSTALLED),
    ITEM_IF(cM_BATTERY_WATERING, 219, BatteryWatering, INSTALLED),
    // Propel drive.
    ITEM(cM_TRAXO, 40010),
    // Lithium-ion pack and its cell modules.
    ITEM_IF(cM_LION_PACK_BMS, 35001, LithiumIonBattery, INSTALLED),
    ITEM_IF(cM_LION_PACK_BMS, 35002, LithiumIonBattery, INSTALLED),
    ITEM_IF(cM_LION_PACK_BMS, 35035, LithiumIonBattery, INSTALLED),
    ITEM_IF(cM_LION_PACK_BMS, 35036, LithiumIonBattery, INSTALLED),
    ITEM_IF(cM_LION_PACK_BMS, 35037, LithiumIonBattery, INSTALLED),
    ITEM_IF(cM_CELL_MODULE_1 + 0, 35003, LithiumIonBattery, INSTALLED),
    ITEM_IF(cM_CELL_MODULE_1 + 1, 35004, LithiumIonBattery, INSTALLED),
    ITEM_IF(cM_CELL_MODULE_1 + 2, 35005, LithiumIonBattery, INSTALLED),
    ITEM_IF(cM_CELL_MODULE_1 + 3, 35006, LithiumIonBattery, INSTALLED),
    ITEM_IF(cM_CELL_MODULE_1 + 4, 35007, LithiumIonBattery, INSTALLED),
    ITEM_IF(cM_CELL_MODULE_1 + 5, 35008, LithiumIonBattery, INSTALLED),
};

#undef ITEM
#undef ITEM_IF
#undef ITEM_IF2
#undef IONYX_ITEM

// Counted from the array itself, so a new row needs no second edit. The line must follow the
// initialiser, which fixes the array's length.
const size_t sysmgr_Item_Table_Size = sizeof sysmgr_Item_Table / sizeof sysmgr_Item_Table[0];
