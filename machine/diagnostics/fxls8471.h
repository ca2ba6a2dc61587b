// Driver of the NXP FXLS8471 three-axis accelerometer over the kernel's IIO interfaces: set-up of
// the part's thresholds, scan elements, rate and buffer; buffered reads of 16-byte scans (x, y, z
// as 14-bit two's complement in big-endian words, a temperature byte, a little-endian timestamp);
// the threshold events; the last board temperature seen in a scan.
//
// Callers: motion processing on the application thread (fxls8471_Init from accel_Init, the reads
// and event checks from accel_Process, the temperature from the temperature statistics and charge
// mode). No locks. Persists nothing; the descriptors stay open for the process once the set-up
// succeeded, and a set-up that fails closes what it opened.
#pragma once

#include "iio.h"

#include <cstdint>

// Scans per second the set-up asks of the part.
constexpr int FXLS8471_SAMPLE_RATE = 800;

// 0 when the part is set up, -1 otherwise (device not found, buffer not openable, no events).
int fxls8471_Init();
// Up to capacity samples from the buffer: the number written.
int fxls8471_Read_Samples(accel_Sample_t *samples, int capacity);
// Takes at most one threshold event: 1 when taken (setting the flag of its axis), 0 otherwise.
// The caller clears the flags first.
int fxls8471_Check_Event(uint8_t *x, uint8_t *y, uint8_t *z);
// The last temperature in degrees Celsius (0 until a buffer read has set it).
float fxls8471_Temperature();
// One axis of a scan: the 14-bit two's-complement value in bits 15..2 of a big-endian word.
int32_t fxls8471_Decode_Axis(const uint8_t *word);

// Closes the descriptors and forgets the temperature (tests only; the program never does).
void fxls8471_Deinit();
