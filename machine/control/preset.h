// Operator presets: four stored sets of cleaning settings (solution flow, down pressure, speed,
// quiet mode, Ionyx water, detergent) that the operator recalls, saves and resets from normal
// mode, and the supervisor mode edits. Each preset n (1..4) is six parameters:
// ScrubController/SolutionFlowPreset{n}, DownPressureActuator/DownPressurePreset{n},
// SelfPropel/SpeedPreset{n}, QuietMode/QuietModeOnPreset{n}, IonyxWater/IonyxWaterOnPreset{n},
// DetergentDispense/DetergentOnPreset{n}; the parameter rows of the four presets are a table.
//
// Callers: normal mode's key sink (main thread) and run (Application_Task), the supervisor mode.
// The selected preset is one atomic word; no lock is taken here (each parameter accessor takes the
// store's mutex for its own read or write). Persists the six parameters of each preset and
// General/PresetSelected.
#pragma once

#include <cstdint>

struct preset_Record_t {
    uint16_t solution_flow; // flow level 0..3
    uint16_t down_pressure; // level 1..4
    uint16_t speed;         // bail-governor level 0..4
    uint8_t quiet_on;
    uint8_t ionyx_on;
    uint8_t detergent_on;
};

enum { PRESET_COUNT = 4 };

// Fills record with preset n. False for n outside 1..4 and for a stored preset whose values lie
// outside the record's ranges (record untouched then).
bool preset_Read(int n, preset_Record_t *record);
// Writes the six parameters of preset n; true only when all six writes succeeded (false for n
// outside 1..4, with nothing written).
bool preset_Write(const preset_Record_t *record, int n);

// Stores the machine's current settings as preset n ("saved preset %d" / "could not save preset %d").
bool preset_Save(int n);
// Recalls preset n into the machine. When it cannot be read and reset is set, it is reset to its
// defaults and those are recalled. True when a preset was recalled.
bool preset_Load(int n, bool reset);
// Writes the defaults of preset n ("reset preset %d" / "could not reset preset %d").
bool preset_Reset(int n);
// Selects preset n (0 for none): kept, stored in General/PresetSelected and shown.
void preset_Select(int n);

// The selected preset (0 none, 1..4), and its change in memory only.
int preset_Selected();
void preset_Selected_Keep(int n);
