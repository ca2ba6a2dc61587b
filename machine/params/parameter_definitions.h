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

extern const parameter_Option_Def_t parameter_Option_Table[PARAMETER_OPTION_COUNT];
extern const parameter_Row_Def_t parameter_Row_Table[PARAMETER_ROW_COUNT];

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
