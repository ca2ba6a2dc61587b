// Legacy telemetry module: switches off an older telemetry module that sits behind objects of the
// scrub controller (node 2): control byte 0x30E0/1 (bit 0 enable, bit 1 disable, bit 7 charge
// mode) and status byte 0x30E1/1 (bit 1 set while the module is active).
//
// Whenever the scrub controller's software version is asked for, legacy_Telemetry_Request_Check
// arms a 5000 ms check; the CAN task's legacy_Telemetry_Check then acts once: it tells the module to
// disable itself unless the module already reports disabled.
//
// Threads: the request comes from the caller's thread, the check runs on the main thread inside
// CAN_Task; the check timeout they share is guarded by a small mutex of this module, never held
// while the CAN layer is called. Control writes go out through the SDO queue. Nothing persisted.
#pragma once

// Logs "Check of legacy telemetry requested" (debug) and arms the 5000 ms check.
void legacy_Telemetry_Request_Check();

// CAN task hook: once the armed check has run out, sends the disable message when the module
// reports itself active ("Sending telemetry disable message to legacy telemetry node", notice),
// else logs "Not sending telemetry disable message, legacy telemetry node already disabled"
// (debug); then disarms, so each request checks once.
void legacy_Telemetry_Check();

// Reads the control byte from the local copy, sets bit 0 and clears bit 1 (on) or the reverse
// (off), and writes it to the node.
void legacy_Telemetry_Enable(bool on);

// Reads the control byte from the local copy, sets (charge mode on) or clears bit 7, and writes it to
// the node; the other bits stay as they were.
void legacy_Telemetry_Charge_Mode(bool on);

// Bit 1 of the status byte 0x30E1/1 (local copy).
bool legacy_Telemetry_Is_Enabled();
