// Option detection: when an optional node reports boot-up on the CAN bus, the matching option is
// marked installed in the parameter store.
//
// Called by the CANopen master's boot-up callback, on the stack's receive thread with the stack
// mutex held. The parameter store's deferred setters take the parameter-store mutex (stack mutex
// first, as the lock order requires) for the change alone: every reader sees the option at once,
// and the store's saver thread saves the file and notifies the agent, so the stack mutex is never
// held while a file is written. Detection only ever sets an option; nothing here clears one. Keeps
// no state of its own.
#pragma once

#include <cstdint>

// Node 11 IonyxWater, node 2 ScrubController, node 13 BatteryWatering, node 10 Charger (and its
// manufacturer SPE): each Installed is set, with an info line naming the option, only when it is
// not yet true. Other node ids change nothing.
void option_Node_Detected(uint8_t node);
