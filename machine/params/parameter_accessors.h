// Parameter accessors: one getter, setter and availability test per parameter, and the text and
// number conversions of the enumerations and the charging profile, all produced from
// parameter_defs.def. This is how the modules of the machine application read and write their
// configuration.
//
// Names follow the key as defined: parameter_Get_<Key>, parameter_Set_<Key>,
// parameter_Is_Available_<Key>, parameter_<Key>_From_String, parameter_<Key>_To_String. The
// Installed of each option is parameter_Get_<Option>_Installed (no availability test), and the key
// IonyxWater of RealtimeEvents is parameter_Get_RealtimeEvents_IonyxWater.
//
// Types by kind: booleans bool; integers int32_t; texts std::string out, const char * in;
// enumerations the position of the text in the list; BatteryProfile the profile number its text
// spells. Setters return parameter_Result_t. An enumeration or profile number that names no entry
// of the list is rejected and stores nothing. General's Installed is always true and its setter
// changes nothing.
//
// Any thread may call them, but never one that holds parameter_Mutex: each takes it. A setter
// holds it across the write only, then returns once the parameter file holds the change and the
// agent was told (parameter.h, Saves), so a getter never waits for the file. Getters of booleans,
// integers and enumerations allocate nothing and do no name lookup.
#pragma once

#include <cstdint>
#include <string>

#include "parameter.h"

#define PARAMETER_DECLARE_COMMON(option, name)                                                     \
    bool parameter_Is_Available_##name(void);
#define PARAMETER_DECLARE_BOOLEAN(option, name)                                                    \
    bool parameter_Get_##name(void);                                                               \
    parameter_Result_t parameter_Set_##name(bool value);                                           \
    PARAMETER_DECLARE_COMMON(option, name)
#define PARAMETER_DECLARE_INSTALLED(option, name)                                                  \
    bool parameter_Get_##name(void);                                                               \
    parameter_Result_t parameter_Set_##name(bool value);
#define PARAMETER_DECLARE_CONSTANT(option, name) PARAMETER_DECLARE_INSTALLED(option, name)
#define PARAMETER_DECLARE_INTEGER(option, name)                                                    \
    int32_t parameter_Get_##name(void);                                                            \
    parameter_Result_t parameter_Set_##name(int32_t value);                                        \
    PARAMETER_DECLARE_COMMON(option, name)
#define PARAMETER_DECLARE_TEXT(option, name)                                                       \
    std::string parameter_Get_##name(void);                                                        \
    parameter_Result_t parameter_Set_##name(const char *value);                                    \
    PARAMETER_DECLARE_COMMON(option, name)
#define PARAMETER_DECLARE_ENUM(option, name)                                                       \
    int32_t parameter_Get_##name(void);                                                            \
    parameter_Result_t parameter_Set_##name(int32_t value);                                        \
    int32_t parameter_##name##_From_String(const char *text);                                      \
    const char *parameter_##name##_To_String(int32_t number);                                      \
    PARAMETER_DECLARE_COMMON(option, name)
#define PARAMETER_DECLARE_PROFILE(option, name) PARAMETER_DECLARE_ENUM(option, name)

#define PARAMETER(option, key, name, kind, ...) PARAMETER_DECLARE_##kind(option, name)
#include "parameter_defs.def"

#undef PARAMETER_DECLARE_COMMON
#undef PARAMETER_DECLARE_BOOLEAN
#undef PARAMETER_DECLARE_INSTALLED
#undef PARAMETER_DECLARE_CONSTANT
#undef PARAMETER_DECLARE_INTEGER
#undef PARAMETER_DECLARE_TEXT
#undef PARAMETER_DECLARE_ENUM
#undef PARAMETER_DECLARE_PROFILE
