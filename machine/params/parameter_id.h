// Access by numeric id: the parameters that carry an id ("sarnithId", 229 of them), read and
// written as raw value bytes for the USB service link's parameters-by-id requests.
//
// The id map is produced from parameter_defs.def at compile time, sorted by id. Every read goes
// through the parameter's getter and every write through its setter (the row access of
// parameter.h), with their lock, checks, save and notification; nothing else is checked here
// (neither "readOnly" nor the option's Installed).
//
// Value bytes by kind, exactly as many as the length given, typed as the web service's write
// types its values: boolean one byte, 0 false or 1 true; integer four bytes, signed,
// little-endian, any alignment; text and enumerated the length's bytes, UTF-8 without a NUL
// (an enumerated text names an entry of its list). Any other value is refused before the setter
// sees it, so nothing is stored or saved.
//
// Called by the USB parameter transfer task (USBCONFIG_Task) on the main thread, never with
// parameter_Mutex held. parameter_Get_By_Id answers in one static 256-byte buffer shared by all
// calls: calls must not overlap, and each caller uses the answer before its next call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parameter_definitions.h"

enum parameter_Id_Kind_t : uint8_t {
    PARAMETER_ID_BOOLEAN,
    PARAMETER_ID_INTEGER,
    PARAMETER_ID_TEXT,
    PARAMETER_ID_ENUMERATED, // an "enum" list, or the "array" of Battery/BatteryProfile
};

struct parameter_Id_Entry_t {
    uint32_t id;
    const char *option;
    const char *key;
    parameter_Id_Kind_t kind;
    parameter_Row_Id_t row;
};

constexpr int PARAMETER_ID_COUNT = 229;
constexpr size_t PARAMETER_ID_BUFFER_SIZE = 256;

// The map, PARAMETER_ID_COUNT entries ascending by id.
extern const parameter_Id_Entry_t *const parameter_Id_Map;

// The entry of an id, or nullptr when the id is not assigned.
const parameter_Id_Entry_t *parameter_Id_Find(uint32_t id);

// Writes the parameter from length bytes at value, never reading past them, as a person's change
// (parameter_Person_Changes). 1 when the setter took the value (stored, or equal to the stored
// one); 0 when it rejected it, when the id is not assigned, when the bytes are not a value of the
// kind (above), or when an enumerated text is in no entry of the parameter's list (nothing is
// stored then); -1 when the value could not be stored (undone; parameter_Save_Error says why).
int parameter_Set_By_Id(uint32_t id, const void *value, size_t length);

// Points *out at the result buffer (always, also for an unassigned id), zeroes it and places the
// value there. Returns the number of value bytes: 1 boolean, 4 integer, the text's length capped
// at 256 for text and enumerated ids (byte 255 is always 0), 0 for an unassigned id.
int parameter_Get_By_Id(uint32_t id, uint8_t **out);
