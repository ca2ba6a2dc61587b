// Little-endian 16- and 32-bit values in byte records: the records of the USB service link and of
// its firmware-image channel. Byte by byte, so the pointer needs no alignment. Pure functions:
// any thread, no lock, no state.
#pragma once

#include <cstdint>

uint16_t bytes_Get_U16_LE(const uint8_t *p);
uint32_t bytes_Get_U32_LE(const uint8_t *p);
// Store the value low byte first (the low 16 bits for the 16-bit form).
void bytes_Put_U16_LE(uint8_t *p, uint32_t value);
void bytes_Put_U32_LE(uint8_t *p, uint32_t value);
