// Solution valve: the scrub controller's (node 2) pulsed valve that lets cleaning solution onto
// the floor in the conventional way of delivering it. The controller opens the valve for a share
// (the duty cycle, 0.1 %) of each PWM period (0.1 s) while it is switched on.
//
// Writes queue SDO downloads (refused without effect while the node is offline) and return 1 when
// queued, 0 when refused; plain getters return the local mirror of the object; the period getter
// first queues an SDO upload and then returns the mirror, which shows the fetched value only once
// the upload has completed.
//
// Callers: solution control on Application_Task (switch and duty cycle); the service console and
// the remote commands on the main thread (period, readings). Stateless: no lock of its own (the
// CAN manager serialises object access), nothing persisted.
#pragma once

#include <cstdint>

// CAN object ids of the valve's objects on node 2.
enum {
    SOLUTION_ID_ENABLE = 84,      // 0x3058/1, 1 byte
    SOLUTION_ID_STATUS = 85,      // 0x3059/1, 1 byte
    SOLUTION_ID_DUTY_CYCLE = 86,  // 0x305A/1, 2 bytes
    SOLUTION_ID_PERIOD = 87,      // 0x305A/2, 2 bytes
};

// Writes 1 or 0; logs "solution valve on" or "solution valve off" (debug).
int solution_Enable(bool on);
bool solution_Is_Running();   // status bit 0
bool solution_Status_Bit2();  // status bit 2, which nothing in the machine acts on
// Writes the duty cycle in 0.1 %; logs "solution valve duty cycle 12.5%" (debug).
int solution_Configure_Duty_Cycle(uint16_t duty);
uint16_t solution_Configured_Duty_Cycle();
// Writes the PWM period in 0.1 s; logs "solution valve period 2.0s" (debug).
int solution_Configure_Period(uint16_t period);
uint16_t solution_Configured_Period(); // upload, then the mirror
