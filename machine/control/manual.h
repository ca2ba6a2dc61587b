// Manual service mode. So far only its request flag: the GUI link sets it when the operator asks
// for manual mode from normal operation, and the application state machine's normal check moves to
// manual mode while it is set. Nothing clears it during a process.
//
// Threads: set on the GUI link's thread, read on Application_Task; one atomic word, no lock.
// Nothing is persisted.
#pragma once

void manual_Mode_Request(bool requested);
bool manual_Mode_Requested();
