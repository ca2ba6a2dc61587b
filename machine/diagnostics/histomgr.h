// Usage histograms: seventeen fixed histograms of how the machine is used (board temperature,
// fault occurrences, filtered acceleration, cellular signal and registration, cloud connection,
// vibration disturbances), each with the wall-clock time and propel hour-meter reading at which
// counting started.
//
// Other modules add single values with the histomgr_Increment_ family; the web service exports
// them (GET /histograms) and resets them (POST /histograms/reset); the application saves them on
// standby, on key-on in standby and on leaving charge mode with a charge still open. histomgr_Load
// runs once at start-up, after the web service and the event log. Counts live in memory between
// saves.
//
// Threads: the application thread, the main scheduler thread and the web service's threads. One
// mutex guards the histograms and the runtime records; nothing else is called while it is held
// except the logger, the JSON document files and the hour-meter source. Before histomgr_Load an
// export is empty, a reset answers "OK" without effect and increments are ignored.
// Persists: "/mnt/data/histograms/<name>.json" and "/mnt/data/histograms/runtimedata/<name>.json".
#pragma once

#include "json.h"

#include <cstdint>

struct histomgr_Definition_t {
    int32_t min;
    int32_t max;
    uint32_t bins;
    const char *name; // also the file name stem
    const char *unit; // null when the histogram has none
};

struct histomgr_Runtime_t {
    int32_t start_time;       // wall-clock seconds when counting started
    int32_t end_time;         // loaded, never used: documents carry the current time
    int32_t start_hour_meter; // propel hour-meter seconds when counting started
    int32_t end_hour_meter;   // loaded, never used
};
static_assert(sizeof(histomgr_Runtime_t) == 16, "four 32-bit fields");

enum { HISTOMGR_COUNT = 17 };

// The rows in order; the index is the histogram's identity.
extern const histomgr_Definition_t histomgr_Definitions[HISTOMGR_COUNT];

constexpr const char *HISTOMGR_DIRECTORY = "/mnt/data/histograms";
constexpr const char *HISTOMGR_RUNTIME_DIRECTORY = "/mnt/data/histograms/runtimedata";

// The propel hour meter in seconds. The hour-meter module registers its reader at start-up;
// without one the reading is 0.
typedef int32_t (*histomgr_Hour_Meter_t)(void);
void histomgr_Hour_Meter_Set(histomgr_Hour_Meter_t reader);

// Creates the histograms and fills them and their runtime records from their files.
void histomgr_Load();
// histomgr_Load for the one histogram of that row (tests and fuzz programs only): the other rows stay without a
// histogram, so that an export holds that one alone and an increment of another row is ignored.
void histomgr_Load_Row(int row);
// Writes every histogram file, then its runtime file, row by row, into their folders, made first.
// A folder that cannot be made is logged with its cause ("histograms not saved: folder
// /mnt/data/histograms not made: No space left on device"), and no file of it is tried.
void histomgr_Save();
// Empties every histogram, starts a new counting period now, saves. A new string item "OK".
json_Item_t *histomgr_Reset();
// A new array of the non-empty histograms in row order, as the web service serves them.
json_Item_t *histomgr_Export();

void histomgr_Increment_Temperature(int32_t value);
void histomgr_Increment_Fault(int32_t value);
void histomgr_Increment_AccelX(int32_t value);
void histomgr_Increment_AccelY(int32_t value);
void histomgr_Increment_AccelZ(int32_t value);
void histomgr_Increment_AccelX_LPF_30(int32_t value);
void histomgr_Increment_AccelY_LPF_30(int32_t value);
void histomgr_Increment_AccelZ_LPF_30(int32_t value);
void histomgr_Increment_CellSignal(int32_t value);
void histomgr_Increment_CellSignalTime(int32_t value);
void histomgr_Increment_CloudConnected(int32_t value);
void histomgr_Increment_CloudConnectedTime(int32_t value);
void histomgr_Increment_CellRegistration(int32_t value);
void histomgr_Increment_CellRegistrationTime(int32_t value);
void histomgr_Increment_DisturbanceX(int32_t value);
void histomgr_Increment_DisturbanceY(int32_t value);
void histomgr_Increment_DisturbanceZ(int32_t value);

// Drops the histograms and their counts so that histomgr_Load can run again (tests, the replay tool
// and the fuzz program; the machine application never does). Their memory is kept for that load.
void histomgr_Unload();
