// Motion processing: turns the motion sensor's samples into usage data. Each step reads what the
// fitted part's driver has buffered (fxls8471 or lsm6dsm, chosen once per process by accel_Init),
// rotates the samples from board axes into machine axes (X forward, Y right, Z up), low-pass
// filters them at 30 Hz (designed for the fitted part's sampling rate), and once the filter has
// settled after accel_Init counts filtered accelerations beyond a 4.9 m/s² deadband in the
// *_lpf_30hz_deadband histograms and collects 400-sample windows whose disturbances go into the
// disturbance histograms (the top amplitude row into their top bin), turns the part's threshold events into ImpactDetected events, and keeps
// board-temperature statistics for the temperature histogram.
//
// Callers: the enter functions of normal and charge mode (accel_Init with 28, 0, -90) and their
// run functions (accel_Process every 50 or 100 ms), both only with the Telemetry option installed;
// charge mode also reads accel_Temperature. Everything runs on the application thread; no lock of
// its own (the parameter accessors and the histograms take theirs). Reads the Telemetry
// parameters, writes Telemetry/BoardAngle*Axis (a stored 0 takes the default angle) and
// Telemetry/AccelerometerName ("fxls8471", "lsm6dsm" or "read_failed"). Persists nothing itself.
#pragma once

#include "iio.h"

#include <cstdint>

// Largest number of samples handled by one step.
constexpr int ACCEL_STEP_SAMPLES = 256;
// After accel_Init the filter's output counts in the histograms only once it has run this long on
// the part's samples (it starts from a zero state; a sixth-order 30 Hz low-pass settles within it).
constexpr int ACCEL_SETTLE_MS = 100;

// Prepares motion processing with the default board angles for stored angles of 0.
void accel_Init(int default_x, int default_y, int default_z);
// One motion step.
void accel_Process();
// The board temperature in degrees Celsius from the fitted part, -1 when none is named; the
// temperature offset is not applied.
float accel_Temperature();

// The steps of accel_Process, open to tests.
void accel_Rotation_Matrix(float *matrix, float x_degrees, float y_degrees, float z_degrees);
// result (rows x cols) += a (rows x inner) * b (inner x cols), all row-major.
void accel_Matrix_Multiply(int rows, int inner, int cols, const float *a, const float *b, float *result);
void accel_Matrix_Transpose(int rows, int cols, const float *source, float *destination);
void accel_Rotate_Filter(const accel_Sample_t *raw, accel_Sample_t *filtered, int count);
void accel_Log_Samples(const accel_Sample_t *samples, int count);
void accel_Deadband_Histograms(const accel_Sample_t *samples, int count);
void accel_Disturbance_Window(const accel_Sample_t *samples, int count);
void accel_Disturbance_Histograms();
void accel_Temperature_Step();

// The current rotation matrix (row-major 3 x 3) and window position (tests).
const float *accel_Matrix();
int accel_Window_Position();
// Frees the numeric wrappers, closes the drivers and forgets every state, including the part
// detection and the temperature statistics (tests only; the program never does).
void accel_Deinit();
