// Power source and battery level: the battery type.
//
// The battery type is the power module's state: 0 until a type is set (power start-up and the
// battery configuration set it). Read by the board's power inputs, the battery-pack queries and the
// displays from any thread; one atomic word, no lock. Not persisted.
#pragma once

enum power_Battery_Type_t {
    BAT_TYPE_UNKNOWN = 0,
    BAT_TYPE_LEAD_ACID = 1,
    BAT_TYPE_AGM = 2,
    BAT_TYPE_GEL = 3,
    BAT_TYPE_TPPL = 4,
    BAT_TYPE_LION = 5,     // lithium-ion without CAN battery management
    BAT_TYPE_LION_BMS = 6, // lithium-ion pack with its own CAN battery-management node (45)
};

int power_Battery_Type();
void power_Battery_Type_Set(int type);
