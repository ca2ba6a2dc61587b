#include "parameter.h"

#include "jsondoc.h"
#include "log.h"
#include "telemetry.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <strings.h>

json_Item_t *parameter_Values = nullptr;
pthread_mutex_t parameter_Mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char PARAMETER_FILE[] = "/mnt/data/parameters.json";
const int32_t BOOLEAN_WIDTH = 5;
const size_t NAMED_TEXT_MAX = 53; // longest text written by name to a parameter with an id

bool mutex_ready = false;

// The item of each definition row in parameter_Values, so that a getter needs no name lookup.
// Kept in step by index_values (after the tree is built or loaded) and by replace_value.
json_Item_t *value_items[PARAMETER_ROW_COUNT];

class StoreLock {
public:
    StoreLock() { pthread_mutex_lock(&parameter_Mutex); }
    ~StoreLock() { pthread_mutex_unlock(&parameter_Mutex); }
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
};

const char *option_name(parameter_Row_Id_t row)
{
    return parameter_Option_Table[parameter_Row_Table[row].option].name;
}

void index_values()
{
    int row = 0;
    for (json_Item_t *option = parameter_Values ? parameter_Values->child : nullptr; option;
         option = option->next) {
        for (json_Item_t *item = option->child; item && row < PARAMETER_ROW_COUNT;
             item = item->next) {
            value_items[row++] = item;
        }
    }
    while (row < PARAMETER_ROW_COUNT) {
        value_items[row++] = nullptr;
    }
}

json_Item_t *find_value(const json_Item_t *values, const char *option, const char *key)
{
    return json_Get_Object_Item(json_Get_Object_Item(values, option), key);
}

const json_Item_t *find_definition(const json_Item_t *definitions, const char *option,
                                   const char *key)
{
    const json_Item_t *option_item = json_Get_Object_Item(definitions, option);
    return json_Get_Object_Item(json_Get_Object_Item(option_item, "properties"), key);
}

// Puts fresh in the place of the option's member, under the key spelling given, and releases the
// old member. False (fresh released) when there is no such member or no fresh item.
bool replace_value(json_Item_t *values, const char *option, const char *key, json_Item_t *fresh)
{
    json_Item_t *option_item = json_Get_Object_Item(values, option);
    json_Item_t *old = json_Get_Object_Item(option_item, key);
    if (old == nullptr || fresh == nullptr) {
        json_Delete(fresh);
        return false;
    }
    json_Replace_Item_In_Object(option_item, key, fresh);
    if (values == parameter_Values) {
        for (json_Item_t *&slot : value_items) {
            if (slot == old) {
                slot = fresh;
            }
        }
    }
    return true;
}

// Rejection texts into the caller's buffer, cut to fit.
void put_message(char *message, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void put_message(char *message, size_t size, const char *format, ...)
{
    if (message == nullptr || size == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(message, size, format, args);
    va_end(args);
}

void append_message(char *message, size_t size, const char *text)
{
    if (message == nullptr || size == 0) {
        return;
    }
    size_t used = strnlen(message, size - 1);
    snprintf(message + used, size - used, "%s", text);
}

// A secret's value (a wifi passphrase, a password) never goes to the standard output, which ends
// in the system log; the caller's own answer still names it.
const char *printable_value(const char *key, const char *text)
{
    if (key != nullptr && (strcasestr(key, "passphrase") != nullptr || strcasestr(key, "password") != nullptr)) {
        return "<hidden>";
    }
    return text ? text : "";
}

// 1 match, 0 no match, -1 the pattern does not compile.
int pattern_match(const char *pattern, const char *text)
{
    regex_t regex;
    if (regcomp(&regex, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        return -1;
    }
    int found = regexec(&regex, text, 0, nullptr, 0) == 0 ? 1 : 0;
    regfree(&regex);
    return found;
}

int32_t integer_width(const parameter_Row_Def_t &row)
{
    if (row.minimum == PARAMETER_NO_LIMIT && row.maximum == PARAMETER_NO_LIMIT) {
        return parameter_Decimal_Length(INT32_MIN);
    }
    int32_t width = 0;
    for (int64_t limit : {row.minimum, row.maximum}) {
        if (limit != PARAMETER_NO_LIMIT) {
            int32_t length = parameter_Decimal_Length(static_cast<int32_t>(limit));
            width = length > width ? length : width;
        }
    }
    return width;
}

json_Item_t *default_item(const parameter_Row_Def_t &row)
{
    json_Item_t *item = nullptr;
    if (parameter_Kind_Is_Boolean(row.kind)) {
        item = json_Create_Bool(row.default_true ? 1 : 0);
        json_Set_Width(item, BOOLEAN_WIDTH);
    } else if (row.kind == PARAMETER_KIND_INTEGER) {
        item = json_Create_Number(row.default_integer);
        json_Set_Width(item, integer_width(row));
    } else {
        item = json_Create_String(row.default_text);
    }
    return item;
}

bool list_has(const parameter_List_t &list, const char *text)
{
    for (int32_t i = 0; i < list.count; ++i) {
        if (strcmp(list.texts[i], text) == 0) {
            return true;
        }
    }
    return false;
}

// Whether a member of the parameter file may stand as the row's value: the type of its
// definition, within its limits, in its list, matching its pattern (the default is accepted as it
// stands, as it is at start-up).
bool member_fits(const parameter_Row_Def_t &row, const json_Item_t *member)
{
    if (row.kind == PARAMETER_KIND_CONSTANT) {
        return json_Is_True(member) != 0; // General is always installed
    }
    if (parameter_Kind_Is_Boolean(row.kind)) {
        return json_Is_Bool(member) != 0;
    }
    if (row.kind == PARAMETER_KIND_INTEGER) {
        return json_Is_Number(member) &&
               (row.minimum == PARAMETER_NO_LIMIT || member->int_value >= row.minimum) &&
               (row.maximum == PARAMETER_NO_LIMIT || member->int_value <= row.maximum);
    }
    const char *text = json_Get_String_Value(member);
    if (text == nullptr) {
        return false;
    }
    if (row.list.count > 0) {
        return list_has(row.list, text);
    }
    if (row.pattern != nullptr && strcmp(text, row.default_text) != 0) {
        return pattern_match(row.pattern, text) == 1;
    }
    return true;
}

// The integer of a text for the write by name: the text read as a floating-point number (as
// strtod reads it), rounded half away from zero and saturated; not-a-number and no number give 0.
int32_t integer_from_text(const char *text)
{
    double value = strtod(text, nullptr);
    if (std::isnan(value)) {
        return 0;
    }
    value = std::round(value);
    if (value >= 2147483647.0) {
        return INT32_MAX;
    }
    if (value <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

parameter_Result_t write_listed(const char *list_key, const char *text, const char *option,
                                const char *key, json_Item_t *values,
                                const json_Item_t *definitions, char *message, size_t size)
{
    const json_Item_t *list =
        json_Get_Object_Item(find_definition(definitions, option, key), list_key);
    for (const json_Item_t *entry = list ? list->child : nullptr; entry; entry = entry->next) {
        const char *allowed = json_Get_String_Value(entry);
        if (allowed != nullptr && text != nullptr && strcmp(allowed, text) == 0) {
            return replace_value(values, option, key, json_Create_String(text)) ? PARAMETER_OK
                                                                                : PARAMETER_REJECTED;
        }
    }
    append_message(message, size, "Allowed values are: '");
    printf("%s: Attempted to set to '%s', but allowed values are:", key, printable_value(key, text));
    for (const json_Item_t *entry = list ? list->child : nullptr; entry; entry = entry->next) {
        const char *allowed = json_Get_String_Value(entry);
        if (entry != list->child) {
            append_message(message, size, "' '");
        }
        append_message(message, size, allowed ? allowed : "");
        printf(" '%s'", allowed ? allowed : "");
    }
    append_message(message, size, "'");
    printf("\n");
    return PARAMETER_REJECTED;
}

} // namespace

int parameter_Decimal_Length(int32_t value)
{
    char text[16];
    return snprintf(text, sizeof text, "%d", value);
}

int parameter_Init(void)
{
    if (mutex_ready) {
        parameter_Deinit();
    }
    parameter_Build_Definitions();
    parameter_Values = json_Create_Object();
    for (const parameter_Option_Def_t &option : parameter_Option_Table) {
        json_Item_t *object = json_Create_Object();
        for (uint16_t r = option.first_row; r < option.first_row + option.row_count; ++r) {
            json_Add_Item_To_Object(object, parameter_Row_Table[r].key,
                                    default_item(parameter_Row_Table[r]));
        }
        json_Add_Item_To_Object(parameter_Values, option.name, object);
    }
    index_values();
    parameter_Load();
    int error = pthread_mutex_init(&parameter_Mutex, nullptr);
    if (error != 0) {
        log_Syslog(LOG_ERR, "Could not init mutex");
    }
    mutex_ready = error == 0;
    return error;
}

void parameter_Deinit(void)
{
    json_Delete(parameter_Values);
    parameter_Values = nullptr;
    index_values();
    parameter_Free_Definitions();
    if (mutex_ready) {
        pthread_mutex_destroy(&parameter_Mutex);
        mutex_ready = false;
    }
}

void parameter_Load(void)
{
    json_Item_t *loaded = jsondoc_Load(PARAMETER_FILE);
    if (loaded == nullptr) {
        log_Syslog(LOG_ERR, "Could not parse settings file");
        return;
    }
    for (const parameter_Option_Def_t &option : parameter_Option_Table) {
        const json_Item_t *loaded_option = json_Get_Object_Item(loaded, option.name);
        if (loaded_option == nullptr) {
            continue;
        }
        for (uint16_t r = option.first_row; r < option.first_row + option.row_count; ++r) {
            const parameter_Row_Def_t &row = parameter_Row_Table[r];
            const json_Item_t *member = json_Get_Object_Item(loaded_option, row.key);
            if (member == nullptr) {
                continue;
            }
            if (!member_fits(row, member)) {
                log_Syslog(LOG_ERR, "Invalid parameter %s::%s in settings file, default kept",
                           option.name, row.key);
                continue;
            }
            log_Syslog(LOG_INFO, "Loaded parameter %s::%s\n", option.name, row.key);
            json_Item_t *copy = json_Duplicate(member, 0);
            if (copy != nullptr && value_items[r] != nullptr) {
                json_Set_Width(copy, value_items[r]->width);
            }
            replace_value(parameter_Values, option.name, row.key, copy);
        }
    }
    json_Delete(loaded);
}

void parameter_Save(void)
{
    jsondoc_Save(parameter_Values, PARAMETER_FILE);
    telemetry_Notify(TELEMETRY_NOTIFY_PARAMETERS);
}

json_Item_t *parameter_Get_Values_Copy(void)
{
    StoreLock lock;
    json_Item_t *copy = json_Duplicate(parameter_Values, 1);
    for (json_Item_t *option = copy ? copy->child : nullptr; option; option = option->next) {
        json_Item_t *installed = json_Get_Object_Item(option, "Installed");
        if (installed == nullptr || json_Is_True(installed)) {
            continue;
        }
        json_Item_t *member = option->child;
        while (member != nullptr) {
            json_Item_t *next = member->next;
            if (member != installed) {
                json_Delete(json_Detach_Item_Via_Pointer(option, member));
            }
            member = next;
        }
    }
    return copy;
}

json_Item_t *parameter_Get_Definitions_Copy(void)
{
    StoreLock lock;
    return json_Duplicate(parameter_Definitions, 1);
}

parameter_Result_t parameter_Set_By_Name(const char *option, const char *key,
                                         const json_Item_t *value, char *message, size_t size)
{
    key = key ? key : "";
    if (value == nullptr || json_Is_Null(value)) {
        put_message(message, size, "expected value, got 'null'");
        return PARAMETER_REJECTED;
    }
    const json_Item_t *option_def =
        json_Get_Object_Item_Case_Sensitive(parameter_Definitions, option);
    if (option == nullptr || option_def == nullptr) {
        put_message(message, size, "Unknown option '%s'", option ? option : "");
        return PARAMETER_REJECTED;
    }

    StoreLock lock;
    if (strcmp(key, "Installed") != 0 &&
        !json_Is_True(find_value(parameter_Values, option, "Installed"))) {
        put_message(message, size, "Option '%s' not installed, parameter '%s' not available",
                    option, key);
        return PARAMETER_REJECTED;
    }
    const json_Item_t *definition = json_Get_Object_Item_Case_Sensitive(
        json_Get_Object_Item(option_def, "properties"), key);
    if (definition == nullptr) {
        put_message(message, size, "Unknown parameter '%s'", key);
        return PARAMETER_REJECTED;
    }
    if (json_Is_True(json_Get_Object_Item(definition, "readOnly"))) {
        put_message(message, size, "'%s' is read-only", key);
        return PARAMETER_REJECTED;
    }
    const char *type = json_Get_String_Value(json_Get_Object_Item(definition, "type"));
    type = type ? type : "";
    const char *text = json_Get_String_Value(value);
    if (strcmp(type, "string") == 0) {
        if (text == nullptr) {
            put_message(message, size, "'%s' expected string", key);
            return PARAMETER_REJECTED;
        }
        if (json_Has_Object_Item(definition, "sarnithId") && strlen(text) > NAMED_TEXT_MAX) {
            put_message(message, size,
                        "'%s' parameter with 'sarnithId' cannot exceed 53 characters", key);
            return PARAMETER_REJECTED;
        }
    }

    parameter_Result_t result = PARAMETER_OK;
    if (strcmp(type, "boolean") == 0) {
        uint8_t wanted = text ? (strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0)
                              : json_Is_True(value) != 0;
        uint8_t current = 0;
        parameter_Read_Boolean(&current, option, key, parameter_Values);
        if (wanted == current) {
            return PARAMETER_OK;
        }
        result = parameter_Write_Boolean(wanted, option, key, parameter_Values);
    } else if (strcmp(type, "integer") == 0) {
        int32_t wanted = text ? integer_from_text(text)
                              : json_Is_Number(value) ? value->int_value
                                                      : json_Is_True(value) ? 1 : 0;
        int32_t current = 0;
        parameter_Read_Integer(&current, option, key, parameter_Values);
        if (wanted == current && json_Is_Number(find_value(parameter_Values, option, key))) {
            return PARAMETER_OK;
        }
        result = parameter_Write_Integer(wanted, option, key, parameter_Values,
                                         parameter_Definitions, message, size);
    } else {
        const char *current = nullptr;
        parameter_Read_String(&current, option, key, parameter_Values);
        if (current != nullptr && strcmp(current, text) == 0) {
            return PARAMETER_OK;
        }
        if (json_Has_Object_Item(definition, "enum")) {
            result = parameter_Write_Enum(text, option, key, parameter_Values,
                                          parameter_Definitions, message, size);
        } else if (json_Has_Object_Item(definition, "array")) {
            result = parameter_Write_Array(text, option, key, parameter_Values,
                                           parameter_Definitions, message, size);
        } else {
            result = parameter_Write_String(text, option, key, parameter_Values,
                                            parameter_Definitions, message, size);
        }
    }
    parameter_Save();
    return result;
}

void parameter_Read_String(const char **out, const char *option, const char *key,
                           const json_Item_t *values)
{
    *out = json_Get_String_Value(find_value(values, option, key));
}

void parameter_Read_Integer(int32_t *out, const char *option, const char *key,
                            const json_Item_t *values)
{
    const json_Item_t *item = find_value(values, option, key);
    *out = item ? item->int_value : 0;
}

void parameter_Read_Boolean(uint8_t *out, const char *option, const char *key,
                            const json_Item_t *values)
{
    *out = json_Is_True(find_value(values, option, key)) ? 1 : 0;
}

parameter_Result_t parameter_Write_String(const char *text, const char *option, const char *key,
                                          json_Item_t *values, const json_Item_t *definitions,
                                          char *message, size_t size)
{
    if (text == nullptr) {
        return PARAMETER_REJECTED;
    }
    const char *pattern = json_Get_String_Value(
        json_Get_Object_Item(find_definition(definitions, option, key), "pattern"));
    if (pattern != nullptr) {
        int match = pattern_match(pattern, text);
        if (match < 0) {
            put_message(message, size, "BUG - Bad regex pattern!\n");
            printf("%s: Bad regex pattern!\n", key);
            return PARAMETER_REJECTED;
        }
        if (match == 0) {
            put_message(message, size, "Attempted to set to '%s', but value must match '%s'",
                        text, pattern);
            printf("%s: Attempted to set to '%s', but value must match '%s'\n", key, printable_value(key, text),
                   pattern);
            return PARAMETER_REJECTED;
        }
    }
    return replace_value(values, option, key, json_Create_String(text)) ? PARAMETER_OK
                                                                        : PARAMETER_REJECTED;
}

parameter_Result_t parameter_Write_Integer(int32_t value, const char *option, const char *key,
                                           json_Item_t *values, const json_Item_t *definitions,
                                           char *message, size_t size)
{
    const json_Item_t *definition = find_definition(definitions, option, key);
    const json_Item_t *minimum = json_Get_Object_Item(definition, "minimum");
    const json_Item_t *maximum = json_Get_Object_Item(definition, "maximum");
    if (json_Is_Number(minimum) && value < minimum->int_value) {
        put_message(message, size, "Attempted to set to %d, but minimum value is %d", value,
                    minimum->int_value);
        printf("%s: Attempted to set to %d, but minimum value is %d\n", key, value,
               minimum->int_value);
        return PARAMETER_REJECTED;
    }
    if (json_Is_Number(maximum) && value > maximum->int_value) {
        put_message(message, size, "Attempted to set to %d, but maximum value is %d", value,
                    maximum->int_value);
        printf("%s: Attempted to set to %d, but maximum value is %d\n", key, value,
               maximum->int_value);
        return PARAMETER_REJECTED;
    }
    const json_Item_t *old = find_value(values, option, key);
    json_Item_t *fresh = json_Create_Number(value);
    json_Set_Width(fresh, old ? old->width : 0);
    return replace_value(values, option, key, fresh) ? PARAMETER_OK : PARAMETER_REJECTED;
}

parameter_Result_t parameter_Write_Boolean(uint8_t value, const char *option, const char *key,
                                           json_Item_t *values)
{
    json_Item_t *fresh = json_Create_Bool(value != 0);
    json_Set_Width(fresh, BOOLEAN_WIDTH);
    replace_value(values, option, key, fresh);
    return PARAMETER_OK;
}

parameter_Result_t parameter_Write_Enum(const char *text, const char *option, const char *key,
                                        json_Item_t *values, const json_Item_t *definitions,
                                        char *message, size_t size)
{
    return write_listed("enum", text, option, key, values, definitions, message, size);
}

parameter_Result_t parameter_Write_Array(const char *text, const char *option, const char *key,
                                         json_Item_t *values, const json_Item_t *definitions,
                                         char *message, size_t size)
{
    return write_listed("array", text, option, key, values, definitions, message, size);
}

bool parameter_Row_Get_Boolean(parameter_Row_Id_t row)
{
    StoreLock lock;
    return json_Is_True(value_items[row]) != 0;
}

int32_t parameter_Row_Get_Integer(parameter_Row_Id_t row)
{
    StoreLock lock;
    const json_Item_t *item = value_items[row];
    return item ? item->int_value : 0;
}

std::string parameter_Row_Get_Text(parameter_Row_Id_t row)
{
    StoreLock lock;
    const char *text = json_Get_String_Value(value_items[row]);
    return text ? text : "";
}

int32_t parameter_Row_Get_Number(parameter_Row_Id_t row)
{
    StoreLock lock;
    return parameter_Row_From_String(row, json_Get_String_Value(value_items[row]));
}

namespace {

// The rule of every setter, under the lock: a value equal to the stored one changes nothing;
// any other goes to its write primitive and then to a save, whatever the write's result.
template <typename Unchanged, typename Write>
parameter_Result_t change(Unchanged unchanged, Write write)
{
    StoreLock lock;
    if (unchanged()) {
        return PARAMETER_OK;
    }
    parameter_Result_t result = write();
    parameter_Save();
    return result;
}

} // namespace

parameter_Result_t parameter_Row_Set_Boolean(parameter_Row_Id_t row, bool value)
{
    return change([&] { return json_Is_True(value_items[row]) == (value ? 1 : 0); },
                  [&] {
                      return parameter_Write_Boolean(value, option_name(row),
                                                     parameter_Row_Table[row].key,
                                                     parameter_Values);
                  });
}

parameter_Result_t parameter_Row_Set_Integer(parameter_Row_Id_t row, int32_t value)
{
    return change(
        [&] { return json_Is_Number(value_items[row]) && value_items[row]->int_value == value; },
        [&] {
            return parameter_Write_Integer(value, option_name(row), parameter_Row_Table[row].key,
                                           parameter_Values, parameter_Definitions, nullptr, 0);
        });
}

parameter_Result_t parameter_Rows_Set_Integer(const parameter_Row_Id_t *rows, const int32_t *values,
                                              size_t count)
{
    StoreLock lock;
    parameter_Result_t result = PARAMETER_OK;
    bool written = false;
    for (size_t i = 0; i < count; ++i) {
        const json_Item_t *item = value_items[rows[i]];
        if (json_Is_Number(item) && item->int_value == values[i]) {
            continue;
        }
        written = true;
        if (parameter_Write_Integer(values[i], option_name(rows[i]), parameter_Row_Table[rows[i]].key,
                                    parameter_Values, parameter_Definitions, nullptr, 0) != PARAMETER_OK) {
            result = PARAMETER_REJECTED;
        }
    }
    if (written) {
        parameter_Save();
    }
    return result;
}

parameter_Result_t parameter_Row_Set_Text(parameter_Row_Id_t row, const char *text)
{
    if (text == nullptr) {
        return PARAMETER_REJECTED;
    }
    return change(
        [&] {
            const char *current = json_Get_String_Value(value_items[row]);
            return current != nullptr && strcmp(current, text) == 0;
        },
        [&] {
            return parameter_Write_String(text, option_name(row), parameter_Row_Table[row].key,
                                          parameter_Values, parameter_Definitions, nullptr, 0);
        });
}

parameter_Result_t parameter_Row_Set_Number(parameter_Row_Id_t row, int32_t number)
{
    const parameter_Row_Def_t &def = parameter_Row_Table[row];
    const char *text = parameter_Row_Entry(row, number);
    if (text == nullptr) {
        printf("%s: Attempted to set to %d, which names no allowed value\n", def.key, number);
        return PARAMETER_REJECTED;
    }
    auto write = def.kind == PARAMETER_KIND_PROFILE ? parameter_Write_Array : parameter_Write_Enum;
    return change(
        [&] {
            return parameter_Row_From_String(row, json_Get_String_Value(value_items[row])) ==
                   number;
        },
        [&] {
            return write(text, option_name(row), def.key, parameter_Values,
                         parameter_Definitions, nullptr, 0);
        });
}

int32_t parameter_Row_From_String(parameter_Row_Id_t row, const char *text)
{
    const parameter_Row_Def_t &def = parameter_Row_Table[row];
    if (text == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < def.list.count; ++i) {
        if (strcmp(def.list.texts[i], text) == 0) {
            return def.kind == PARAMETER_KIND_PROFILE ? atoi(text) : i;
        }
    }
    return 0;
}

const char *parameter_Row_Entry(parameter_Row_Id_t row, int32_t number)
{
    const parameter_Row_Def_t &def = parameter_Row_Table[row];
    if (def.kind == PARAMETER_KIND_PROFILE) {
        for (int32_t i = 0; i < def.list.count; ++i) {
            if (atoi(def.list.texts[i]) == number) {
                return def.list.texts[i];
            }
        }
        return nullptr;
    }
    return number >= 0 && number < def.list.count ? def.list.texts[number] : nullptr;
}

const char *parameter_Row_To_String(parameter_Row_Id_t row, int32_t number)
{
    const parameter_Row_Def_t &def = parameter_Row_Table[row];
    const char *text = parameter_Row_Entry(row, number);
    if (text != nullptr) {
        return text;
    }
    return def.kind == PARAMETER_KIND_PROFILE ? def.default_text
                                              : def.list.count > 0 ? def.list.texts[0] : "";
}
