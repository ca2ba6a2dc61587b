/*
 * Turns raw object bytes into numbers and back for the device drivers, passing every access on to
 * the CAN manager. Reads start from zeroed buffers, so a read that delivers nothing yields 0.
 */
#include "il_object.h"

#include "bytes.h"
#include "canmgr.h"

uint8_t IL_Object_Read_U8(int id) {
    uint8_t value = 0;
    canmgr_Object_Read(id, &value);
    return value;
}

// The row must be no larger than 2 bytes, the size of the buffer.
uint16_t IL_Object_Read_U16(int id) {
    uint8_t bytes[2] = {0, 0};
    canmgr_Object_Read(id, bytes);
    return bytes_Get_U16_LE(bytes);
}

int IL_Object_Read_Bit(int id, int bit) {
    return (IL_Object_Read_U8(id) >> bit & 1) ? 1 : 0;
}

uint16_t IL_Object_Refresh_U16(int id) {
    canmgr_Object_Request(id, nullptr);
    return IL_Object_Read_U16(id);
}

int IL_Object_Write(int id, const uint8_t *payload) {
    return canmgr_Object_Write(id, payload);
}

int IL_Object_Write_U16(int id, uint16_t value) {
    uint8_t bytes[2];
    bytes_Put_U16_LE(bytes, value);
    return canmgr_Object_Write(id, bytes);
}
