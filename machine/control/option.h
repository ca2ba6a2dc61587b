// Option detection: when an optional node reports boot-up on the CAN bus, the matching option is
// marked installed in the parameter store.
//
// Called by the CANopen master's boot-up callback, on the stack's receive thread with the stack
// mutex held; the parameter setters then take the parameter-store mutex (stack mutex first, as
// the lock order requires) and save and notify as every setter does. Detection only ever sets an
// option; nothing here clears one. Keeps no state of its own.
#pragma once

#include <cstdint>

// Node 11 IonyxWater, node 2 ScrubController, node 13 BatteryWatering, node 10 Charger (and its
// manufacturer SPE): each Installed is set, with an info line naming the option, only when it is
// not yet true. Other node ids change nothing.
void option_Node_Detected(uint8_t node);
