// CRC-16/IBM-3740 (also called CRC-16/CCITT-FALSE): polynomial 0x1021, start 0xFFFF, most
// significant bit first, no reflection, no final exclusive-or. "123456789" gives 0x29B1.
//
// The firmware downloads to the CAN nodes send it with each image (a running CRC started at
// 0xFFFF and fed block by block or byte by byte); the fault manager computes it over its list of
// active faults. Pure functions over a constant table: any thread, no lock, no state.
#pragma once

#include <cstdint>

// CRC of length bytes starting from 0xFFFF; 0xFFFF for a length of 0 or less.
uint16_t crc16_Compute(const void *bytes, int32_t length);
// Continues a running CRC over length more bytes.
uint16_t crc16_Update(uint16_t crc, const void *bytes, uint32_t length);
// Continues a running CRC over one byte.
uint16_t crc16_Update_Byte(uint16_t crc, uint8_t byte);
