// Driver of the ST LSM6DSM inertial module over the kernel's IIO interfaces. Its kernel driver
// shows four devices: accelerometer ("lsm6dsm_accel"), gyroscope ("lsm6dsm_gyro"), significant
// motion ("lsm6dsm_sign_motion") and temperature ("lsm6dsm_temperature"). The set-up writes the
// threshold, scan elements, rates and buffers; a read takes 16-byte scans (x, y, z signed 16-bit
// little-endian, a little-endian timestamp) from the accelerometer and gyroscope buffers; the
// event check takes the module's threshold events; the temperature is the last one read.
//
// Callers: motion processing on the application thread (lsm6dsm_Init from accel_Init, the reads
// and event checks from accel_Process, the temperature from the temperature statistics and charge
// mode). No locks. Persists nothing; the descriptors stay open for the process once the set-up
// succeeded, and a set-up that fails closes what it opened. Both buffers are read without
// blocking, so an empty gyroscope buffer never holds the application thread.
#pragma once

#include "iio.h"

#include <cstdint>

// Scans per second the set-up asks of the accelerometer and of the gyroscope.
constexpr int LSM6DSM_SAMPLE_RATE = 208;

// 0 when the module is set up, -1 otherwise.
int lsm6dsm_Init();
// Up to capacity accelerometer and gyroscope samples: the number of accelerometer samples
// written, every accelerometer scan read in the call whatever the gyroscope delivered (the
// gyroscope samples written are as many as its scans read, also up to capacity).
int lsm6dsm_Read_Samples(accel_Sample_t *accel, accel_Sample_t *gyro, int capacity);
// As fxls8471_Check_Event, but any magnitude event is taken whatever its channel type.
int lsm6dsm_Check_Event(uint8_t *x, uint8_t *y, uint8_t *z);
// The last temperature in degrees Celsius (0 until a buffer read has set it).
float lsm6dsm_Temperature();

// Closes the descriptors and forgets the temperature (tests only; the program never does).
void lsm6dsm_Deinit();
