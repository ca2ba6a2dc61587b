#include "parameter_accessors.h"

// Each generated function is a one-line call of the row access of the store core, so that the
// rule of every kind is written once (parameter.cpp) and the functions stay plain functions that
// callers may keep pointers to.

#define PARAMETER_DEFINE_AVAILABLE(option, name)                                                   \
    bool parameter_Is_Available_##name(void) { return parameter_Get_##option##_Installed(); }

#define PARAMETER_DEFINE_BOOLEAN(option, name)                                                     \
    bool parameter_Get_##name(void) { return parameter_Row_Get_Boolean(PARAMETER_ROW_##name); }  \
    parameter_Result_t parameter_Set_##name(bool value)                                            \
    {                                                                                              \
        return parameter_Row_Set_Boolean(PARAMETER_ROW_##name, value);                             \
    }
#define PARAMETER_DEFINE_INSTALLED(option, name) PARAMETER_DEFINE_BOOLEAN(option, name)
// General's Installed: stored like any value, but its accessors never reach the store.
#define PARAMETER_DEFINE_CONSTANT(option, name)                                                    \
    bool parameter_Get_##name(void) { return true; }                                               \
    parameter_Result_t parameter_Set_##name(bool) { return PARAMETER_OK; }
#define PARAMETER_DEFINE_INTEGER(option, name)                                                     \
    int32_t parameter_Get_##name(void) { return parameter_Row_Get_Integer(PARAMETER_ROW_##name); } \
    parameter_Result_t parameter_Set_##name(int32_t value)                                         \
    {                                                                                              \
        return parameter_Row_Set_Integer(PARAMETER_ROW_##name, value);                             \
    }
#define PARAMETER_DEFINE_TEXT(option, name)                                                        \
    std::string parameter_Get_##name(void) { return parameter_Row_Get_Text(PARAMETER_ROW_##name); } \
    parameter_Result_t parameter_Set_##name(const char *value)                                     \
    {                                                                                              \
        return parameter_Row_Set_Text(PARAMETER_ROW_##name, value);                                \
    }
#define PARAMETER_DEFINE_ENUM(option, name)                                                        \
    int32_t parameter_Get_##name(void) { return parameter_Row_Get_Number(PARAMETER_ROW_##name); } \
    parameter_Result_t parameter_Set_##name(int32_t value)                                         \
    {                                                                                              \
        return parameter_Row_Set_Number(PARAMETER_ROW_##name, value);                              \
    }                                                                                              \
    int32_t parameter_##name##_From_String(const char *text)                                       \
    {                                                                                              \
        return parameter_Row_From_String(PARAMETER_ROW_##name, text);                              \
    }                                                                                              \
    const char *parameter_##name##_To_String(int32_t number)                                       \
    {                                                                                              \
        return parameter_Row_To_String(PARAMETER_ROW_##name, number);                              \
    }
#define PARAMETER_DEFINE_PROFILE(option, name) PARAMETER_DEFINE_ENUM(option, name)

#define PARAMETER(option, key, name, kind, ...)                                                    \
    PARAMETER_DEFINE_##kind(option, name) PARAMETER_AVAILABLE_##kind(option, name)
#define PARAMETER_AVAILABLE_BOOLEAN PARAMETER_DEFINE_AVAILABLE
#define PARAMETER_AVAILABLE_INTEGER PARAMETER_DEFINE_AVAILABLE
#define PARAMETER_AVAILABLE_TEXT PARAMETER_DEFINE_AVAILABLE
#define PARAMETER_AVAILABLE_ENUM PARAMETER_DEFINE_AVAILABLE
#define PARAMETER_AVAILABLE_PROFILE PARAMETER_DEFINE_AVAILABLE
#define PARAMETER_AVAILABLE_INSTALLED(option, name)
#define PARAMETER_AVAILABLE_CONSTANT(option, name)
#include "parameter_defs.def"
