// Object access shared by the CAN device drivers (il_motor, il_valve, il_actuator, detperiph):
// the three ways a driver touches a row of the CAN object table, with the values decoded from and
// encoded to the little-endian bytes the nodes use.
//
// A mirror read returns the local copy (canmgr_Object_Read): 0 before any value arrived. A
// refresh first queues an SDO upload of the row (canmgr_Object_Request; nothing is queued while
// the node is offline) and then returns the local copy as it is now: the upload replaces it when
// it completes, so the value fetched shows in a later call. A write queues an SDO download and
// returns 1 when queued, 0 when refused (node offline, queue full).
//
// Called from the drivers on the main thread, Application_Task and Monitor_Task. No lock of its
// own: the CAN manager serialises every object access under the stack mutex. Nothing persisted.
#pragma once

#include <cstdint>

uint8_t IL_Object_Read_U8(int id);
uint16_t IL_Object_Read_U16(int id);
// 1 when the bit (0..7) of the 1-byte object's local copy is set.
int IL_Object_Read_Bit(int id, int bit);

uint16_t IL_Object_Refresh_U16(int id);

// The bytes in transmission order; their number is the row's size.
int IL_Object_Write(int id, const uint8_t *payload);
int IL_Object_Write_U16(int id, uint16_t value);
