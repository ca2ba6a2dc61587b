#include "parameter_definitions.h"

#include <strings.h>

// The table's own rules, checked by the compiler so that no edit of the rows can break them.
namespace {

template <typename Pred> constexpr int count_rows(Pred pred)
{
    int count = 0;
    for (const parameter_Row_Def_t &row : parameter_Row_Table) {
        count += pred(row) ? 1 : 0;
    }
    return count;
}

constexpr bool same_text(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lookups by name ignore letter case, so names must differ in more than case.
constexpr bool same_text_nocase(const char *a, const char *b)
{
    while (*a != '\0' && lower(*a) == lower(*b)) {
        ++a;
        ++b;
    }
    return lower(*a) == lower(*b);
}

constexpr bool in_list(const parameter_List_t &list, const char *text)
{
    for (int32_t i = 0; i < list.count; ++i) {
        if (same_text(list.texts[i], text)) {
            return true;
        }
    }
    return false;
}

constexpr bool rows_are_sound()
{
    for (uint16_t r = 0; r < PARAMETER_ROW_COUNT; ++r) {
        const parameter_Row_Def_t &row = parameter_Row_Table[r];
        const parameter_Option_Def_t &option = parameter_Option_Table[row.option];
        const bool heads = r == option.first_row;
        if (heads != same_text(row.key, "Installed")) {
            return false; // Installed heads every option and only there
        }
        if (heads != (row.kind == PARAMETER_KIND_INSTALLED || row.kind == PARAMETER_KIND_CONSTANT)) {
            return false;
        }
        if (r > 0 && row.option < parameter_Row_Table[r - 1].option) {
            return false; // rows of one option stand together
        }
        if ((row.default_text != nullptr) != parameter_Kind_Is_Text(row.kind)) {
            return false; // a text default exactly for the text kinds
        }
        if (row.kind != PARAMETER_KIND_INTEGER &&
            (row.minimum != PARAMETER_NO_LIMIT || row.maximum != PARAMETER_NO_LIMIT)) {
            return false;
        }
        if (row.kind == PARAMETER_KIND_INTEGER &&
            ((row.minimum != PARAMETER_NO_LIMIT && row.default_integer < row.minimum) ||
             (row.maximum != PARAMETER_NO_LIMIT && row.default_integer > row.maximum))) {
            return false;
        }
        const bool listed = row.kind == PARAMETER_KIND_ENUM || row.kind == PARAMETER_KIND_PROFILE;
        if (listed != (row.list.count > 0) || (listed && !in_list(row.list, row.default_text))) {
            return false;
        }
        if (row.pattern != nullptr && row.kind != PARAMETER_KIND_TEXT) {
            return false;
        }
        for (uint16_t other = 0; other < r; ++other) {
            if (row.id != 0 && parameter_Row_Table[other].id == row.id) {
                return false; // ids are unique
            }
            if (row.option == parameter_Row_Table[other].option &&
                same_text_nocase(row.key, parameter_Row_Table[other].key)) {
                return false; // keys are unique within an option
            }
        }
    }
    for (int a = 0; a < PARAMETER_OPTION_COUNT; ++a) {
        for (int b = 0; b < a; ++b) {
            if (same_text_nocase(parameter_Option_Table[a].name, parameter_Option_Table[b].name)) {
                return false;
            }
        }
    }
    return true;
}

constexpr bool is_integer(const parameter_Row_Def_t &row) { return row.kind == PARAMETER_KIND_INTEGER; }
constexpr bool has_min(const parameter_Row_Def_t &row) { return row.minimum != PARAMETER_NO_LIMIT; }
constexpr bool has_max(const parameter_Row_Def_t &row) { return row.maximum != PARAMETER_NO_LIMIT; }

static_assert(rows_are_sound(), "definition rows break a rule of the table");
static_assert(count_rows([](const parameter_Row_Def_t &r) { return is_integer(r); }) == 150);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return parameter_Kind_Is_Boolean(r.kind); }) == 103);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return parameter_Kind_Is_Text(r.kind); }) == 60);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return r.kind == PARAMETER_KIND_ENUM; }) == 20);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return r.kind == PARAMETER_KIND_PROFILE; }) == 1);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return r.pattern != nullptr; }) == 9);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return r.description != nullptr; }) == 222);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return has_min(r); }) == 127);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return has_max(r); }) == 114);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return has_max(r) && !has_min(r); }) == 0);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return is_integer(r) && r.unit; }) == 55);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return !is_integer(r) && r.unit; }) == 2);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return r.id != 0; }) == 229);
static_assert(count_rows([](const parameter_Row_Def_t &r) { return r.read_only; }) == 23);
static_assert(parameter_table::list_Timezone.count == 347, "347 zone names");
static_assert(same_text(parameter_table::list_Timezone.texts[51], "America/Chicago"));

void add_list(json_Item_t *definition, const char *name, const parameter_List_t &list)
{
    json_Item_t *array = json_Create_Array();
    for (int32_t i = 0; i < list.count; ++i) {
        json_Add_Item_To_Array(array, json_Create_String(list.texts[i]));
    }
    json_Add_Item_To_Object(definition, name, array);
}

// One definition object, its keys in their fixed order.
json_Item_t *build_definition(const parameter_Row_Def_t &row)
{
    json_Item_t *definition = json_Create_Object();
    if (row.description != nullptr) {
        json_Add_String_To_Object(definition, "description", row.description);
    }
    json_Add_String_To_Object(definition, "type", parameter_Kind_Type(row.kind));
    if (row.minimum != PARAMETER_NO_LIMIT) {
        json_Add_Number_To_Object(definition, "minimum", static_cast<int32_t>(row.minimum));
    }
    if (row.maximum != PARAMETER_NO_LIMIT) {
        json_Add_Number_To_Object(definition, "maximum", static_cast<int32_t>(row.maximum));
    }
    if (row.kind == PARAMETER_KIND_ENUM) {
        add_list(definition, "enum", row.list);
    }
    if (row.kind == PARAMETER_KIND_PROFILE) {
        add_list(definition, "array", row.list);
    }
    if (row.pattern != nullptr) {
        json_Add_String_To_Object(definition, "pattern", row.pattern);
    }
    if (row.unit != nullptr) {
        json_Add_String_To_Object(definition, "unit", row.unit);
    }
    if (parameter_Kind_Is_Boolean(row.kind)) {
        json_Add_Bool_To_Object(definition, "default", row.default_true ? 1 : 0);
    } else if (row.kind == PARAMETER_KIND_INTEGER) {
        json_Add_Number_To_Object(definition, "default", row.default_integer);
    } else {
        json_Add_String_To_Object(definition, "default", row.default_text);
    }
    if (row.id != 0) {
        json_Add_Number_To_Object(definition, "sarnithId", static_cast<int32_t>(row.id));
    }
    if (row.read_only) {
        json_Add_True_To_Object(definition, "readOnly");
    }
    return definition;
}

} // namespace

json_Item_t *parameter_Definitions = nullptr;

const char *parameter_Kind_Type(parameter_Kind_t kind)
{
    if (parameter_Kind_Is_Boolean(kind)) {
        return "boolean";
    }
    return kind == PARAMETER_KIND_INTEGER ? "integer" : "string";
}

void parameter_Build_Definitions()
{
    parameter_Free_Definitions();
    parameter_Definitions = json_Create_Object();
    for (const parameter_Option_Def_t &option : parameter_Option_Table) {
        json_Item_t *properties = json_Create_Object();
        for (uint16_t r = option.first_row; r < option.first_row + option.row_count; ++r) {
            json_Add_Item_To_Object(properties, parameter_Row_Table[r].key,
                                    build_definition(parameter_Row_Table[r]));
        }
        json_Item_t *object = json_Create_Object();
        json_Add_Item_To_Object(object, "properties", properties);
        json_Add_String_To_Object(object, "type", "object");
        if (option.required) {
            json_Item_t *required = json_Create_Array();
            json_Add_Item_To_Array(required, json_Create_String("Installed"));
            json_Add_Item_To_Object(object, "required", required);
        }
        json_Add_Item_To_Object(parameter_Definitions, option.name, object);
    }
}

void parameter_Free_Definitions()
{
    json_Delete(parameter_Definitions);
    parameter_Definitions = nullptr;
}

int parameter_Find_Row(const char *option, const char *key)
{
    if (option == nullptr || key == nullptr) {
        return -1;
    }
    for (const parameter_Option_Def_t &def : parameter_Option_Table) {
        if (strcasecmp(def.name, option) != 0) {
            continue;
        }
        for (uint16_t r = def.first_row; r < def.first_row + def.row_count; ++r) {
            if (strcasecmp(parameter_Row_Table[r].key, key) == 0) {
                return r;
            }
        }
        return -1;
    }
    return -1;
}
