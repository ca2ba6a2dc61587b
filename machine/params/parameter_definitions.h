// Parameter definitions: the schema of the machine's configuration.
//
// The rows of parameter_defs.def become two constant tables here (the options and the 313
// definitions, in definition order) and, at start-up, the definition tree `parameter_Definitions`:
// one JSON object per option with its "properties" (one definition object per parameter), "type"
// and, for all options but General, "required". The store core, the accessors and the access by id
// walk the constant tables; the web service serves a copy of the tree.
//
// Who calls: parameter_Init builds the tree once on the main thread before any other thread runs;
// afterwards the tree and the tables are only read, without a lock (the copy for the web service is
// taken under parameter_Mutex by the store). Nothing here is persisted.
#pragma once

#include <cstdint>

#include "json.h"

// Kinds of definition rows; each fixes the JSON "type", the accessor types and the write used.
enum parameter_Kind_t : uint8_t {
    PARAMETER_KIND_BOOLEAN,
    PARAMETER_KIND_INSTALLED, // the boolean that heads an option
    PARAMETER_KIND_CONSTANT,  // General's Installed: stored, but its accessors never reach the store
    PARAMETER_KIND_INTEGER,
    PARAMETER_KIND_TEXT,
    PARAMETER_KIND_ENUM,    // text from an "enum" list, exchanged as its position
    PARAMETER_KIND_PROFILE, // text from the "array" list, exchanged as the number it spells
};

enum parameter_Option_Id_t : uint8_t {
#define PARAMETER_OPTION(option, required) PARAMETER_OPTION_##option,
#include "parameter_defs.def"
    PARAMETER_OPTION_COUNT
};

enum parameter_Row_Id_t : uint16_t {
#define PARAMETER(option, key, name, ...) PARAMETER_ROW_##name,
#include "parameter_defs.def"
    PARAMETER_ROW_COUNT
};

static_assert(PARAMETER_OPTION_COUNT == 34, "34 options");
static_assert(PARAMETER_ROW_COUNT == 313, "313 definitions");

// A missing "minimum" or "maximum".
constexpr int64_t PARAMETER_NO_LIMIT = INT64_MIN;

struct parameter_List_t {
    const char *const *texts;
    int32_t count; // 0: the definition has no list
};

struct parameter_Option_Def_t {
    const char *name;
    bool required;
    uint16_t first_row;
    uint16_t row_count;
};

struct parameter_Row_Def_t {
    parameter_Option_Id_t option;
    const char *key;
    parameter_Kind_t kind;
    bool default_true;          // booleans
    int32_t default_integer;    // integers
    const char *default_text;   // texts, enumerations and the profile
    int64_t minimum;            // PARAMETER_NO_LIMIT when absent
    int64_t maximum;            // PARAMETER_NO_LIMIT when absent
    parameter_List_t list;
    const char *pattern;        // nullptr when absent
    const char *unit;           // nullptr when absent
    uint32_t id;                // "sarnithId", 0 when absent
    bool read_only;
    const char *description;    // nullptr when absent
};

// The tables are constant expressions, so that the compiler checks their rules and the id map is
// built from them at compile time.
namespace parameter_table {

// The lists of allowed texts, one array per ENUM or PROFILE row.
#define PARAMETER_LIST(key, ...)                                                                   \
    inline constexpr const char *list_texts_##key[] = {__VA_ARGS__};                               \
    inline constexpr parameter_List_t list_##key = {                                               \
        list_texts_##key, static_cast<int32_t>(sizeof(list_texts_##key) / sizeof(char *))};
#include "parameter_defs.def"
inline constexpr parameter_List_t list_NOLIST = {nullptr, 0};

// The default column holds a bool, an int or a text by kind; each field takes its own.
inline constexpr bool default_true(bool value) { return value; }
inline constexpr bool default_true(int) { return false; }
inline constexpr bool default_true(const char *) { return false; }
inline constexpr int32_t default_integer(bool) { return 0; }
inline constexpr int32_t default_integer(int value) { return value; }
inline constexpr int32_t default_integer(const char *) { return 0; }
inline constexpr const char *default_text(bool) { return nullptr; }
inline constexpr const char *default_text(int) { return nullptr; }
inline constexpr const char *default_text(const char *value) { return value; }

} // namespace parameter_table

#define NOLIM PARAMETER_NO_LIMIT
#define RO true
#define RW false
#define PARAMETER(option, key, name, kind, default_value, minimum, maximum, list, pattern, unit,  \
                  id, access, description)                                                         \
    {PARAMETER_OPTION_##option, #key, PARAMETER_KIND_##kind,                                       \
     parameter_table::default_true(default_value), parameter_table::default_integer(default_value), \
     parameter_table::default_text(default_value), minimum, maximum, parameter_table::list_##list, \
     pattern, unit, id, access, description},
inline constexpr parameter_Row_Def_t parameter_Row_Table[PARAMETER_ROW_COUNT] = {
#include "parameter_defs.def"
};
#undef NOLIM
#undef RO
#undef RW

namespace parameter_table {

inline constexpr uint16_t first_row(parameter_Option_Id_t option)
{
    for (uint16_t row = 0; row < PARAMETER_ROW_COUNT; ++row) {
        if (parameter_Row_Table[row].option == option) {
            return row;
        }
    }
    return PARAMETER_ROW_COUNT;
}

inline constexpr uint16_t row_count(parameter_Option_Id_t option)
{
    uint16_t count = 0;
    for (const parameter_Row_Def_t &row : parameter_Row_Table) {
        count += row.option == option;
    }
    return count;
}

} // namespace parameter_table

#define PARAMETER_OPTION(option, required)                                                         \
    {#option, PARAMETER_##required, parameter_table::first_row(PARAMETER_OPTION_##option),         \
     parameter_table::row_count(PARAMETER_OPTION_##option)},
#define PARAMETER_REQUIRED true
#define PARAMETER_NOT_REQUIRED false
inline constexpr parameter_Option_Def_t parameter_Option_Table[PARAMETER_OPTION_COUNT] = {
#include "parameter_defs.def"
};
#undef PARAMETER_REQUIRED
#undef PARAMETER_NOT_REQUIRED


// The definition tree, built by parameter_Build_Definitions; nullptr before.
extern json_Item_t *parameter_Definitions;

// Builds the whole definition tree and stores its root in parameter_Definitions (a tree built
// before is released first).
void parameter_Build_Definitions();

// Releases the definition tree (the store's teardown).
void parameter_Free_Definitions();

// The JSON "type" text of a kind: "boolean", "integer" or "string".
const char *parameter_Kind_Type(parameter_Kind_t kind);

// True for the kinds stored as JSON booleans, integers or texts.
constexpr bool parameter_Kind_Is_Boolean(parameter_Kind_t kind)
{
    return kind == PARAMETER_KIND_BOOLEAN || kind == PARAMETER_KIND_INSTALLED ||
           kind == PARAMETER_KIND_CONSTANT;
}
constexpr bool parameter_Kind_Is_Text(parameter_Kind_t kind)
{
    return kind == PARAMETER_KIND_TEXT || kind == PARAMETER_KIND_ENUM ||
           kind == PARAMETER_KIND_PROFILE;
}

// The row of a definition, option and key compared ignoring the case of ASCII letters; -1 when
// there is none.
int parameter_Find_Row(const char *option, const char *key);
