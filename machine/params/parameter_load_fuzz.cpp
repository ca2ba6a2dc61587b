// Fuzz program for the parameter file: whatever the file holds, the store starts, every value
// stands within its definition (the load refuses what does not fit), what the store would save
// loads back to the same values, and the write by name of the fuzzed text to one of a few
// parameters keeps the definitions. Any disagreement aborts, which the fuzzer reports.
//
// The store starts once (its definitions, its saver thread and the load of a whole file of
// defaults), in a board root on /dev/shm. A load looks every member up by name in the tree, so a
// whole file costs time that grows with the square of the parameters: each input loads only small
// files. It loads the fuzzed file over the defaults as a start-up does; the members that then
// differ from the defaults, written as the store prints them, must load over the defaults to the
// same tree; and the defaults of just those members put the store back for the next input.
#include "boardroot.h"
#include "json.h"
#include "log.h"
#include "parameter.h"
#include "parameter_accessors.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

std::string board_root;
std::string parameter_file;

void remove_board_root()
{
    remove(parameter_file.c_str());
    remove((parameter_file + ".tmp").c_str());
    remove((board_root + "/mnt/data").c_str());
    remove((board_root + "/mnt").c_str());
    remove(board_root.c_str());
}

void discard(int, const char *) {}

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void write_file(const std::string &text)
{
    FILE *file = fopen(parameter_file.c_str(), "wb");
    check(file != nullptr);
    check(fwrite(text.data(), 1, text.size(), file) == text.size());
    fclose(file);
}

// The file's members over the store's values, as the store's start reads them.
void load(const std::string &text)
{
    write_file(text);
    pthread_mutex_lock(&parameter_Mutex);
    parameter_Load();
    pthread_mutex_unlock(&parameter_Mutex);
}

// The whole tree as a save writes it.
std::string tree_text()
{
    pthread_mutex_lock(&parameter_Mutex);
    char *text = json_Print_Unformatted(parameter_Values);
    pthread_mutex_unlock(&parameter_Mutex);
    check(text != nullptr);
    std::string printed = text;
    json_Free(text);
    return printed;
}

// The tree with every default, as the first start made it: its text and a copy of the tree.
std::string default_text;
json_Item_t *defaults = nullptr;

void setup_once()
{
    if (!parameter_file.empty()) {
        return;
    }
    char pattern[] = "/dev/shm/parameter_fuzz.XXXXXX";
    char *root = mkdtemp(pattern);
    check(root != nullptr);
    setenv("BOARD_ROOT", root, 1);
    boardroot_Reload();
    mkdir((std::string(root) + "/mnt").c_str(), 0755);
    mkdir((std::string(root) + "/mnt/data").c_str(), 0755);
    board_root = root;
    parameter_file = board_root + "/mnt/data/parameters.json";
    atexit(remove_board_root);
    log_Set_Sink(discard);
    // The rejected writes print their allowed values on the standard output.
    check(freopen("/dev/null", "w", stdout) != nullptr);
    check(parameter_Init() == 0);
    default_text = tree_text();
    pthread_mutex_lock(&parameter_Mutex);
    defaults = json_Duplicate(parameter_Values, 1);
    pthread_mutex_unlock(&parameter_Mutex);
    check(defaults != nullptr);
    // Every default loads as it stands.
    load(default_text);
    check(tree_text() == default_text);
}

// Whether two values print alike: same kind, print width and value (every member of a container
// in the same order). Texts are compared byte for byte, so two that print alike only after the
// printer's repair of broken UTF-8 count as different, which only adds a member to the files.
bool same_value(const json_Item_t *a, const json_Item_t *b)
{
    if (a->type != b->type || a->width != b->width) {
        return false;
    }
    switch (a->type) {
    case JSON_TYPE_NUMBER: return a->int_value == b->int_value;
    case JSON_TYPE_STRING: return strcmp(a->text_value, b->text_value) == 0;
    case JSON_TYPE_ARRAY:
    case JSON_TYPE_OBJECT: {
        const json_Item_t *x = a->child;
        const json_Item_t *y = b->child;
        for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
            if ((a->type == JSON_TYPE_OBJECT && strcmp(x->key, y->key) != 0) || !same_value(x, y)) {
                return false;
            }
        }
        return x == nullptr && y == nullptr;
    }
    default: return true;
    }
}

// The member named key of the defaults' object: the one expected there (the store keeps its
// members in the order of the defaults, so a walk of both meets them side by side) or else the one
// found by name; null when there is none.
const json_Item_t *counterpart(const json_Item_t *object, const json_Item_t *expected, const char *key)
{
    if (expected != nullptr && strcmp(expected->key, key) == 0) {
        return expected;
    }
    return json_Get_Object_Item_Case_Sensitive(object, key);
}

// Adds a copy of value as option/key of the file tree.
void add_member(json_Item_t *file, const char *option, const char *key, const json_Item_t *value)
{
    json_Item_t *section = json_Get_Object_Item_Case_Sensitive(file, option);
    if (section == nullptr) {
        section = json_Create_Object();
        json_Add_Item_To_Object(file, option, section);
    }
    json_Item_t *copy = json_Duplicate(value, 1);
    check(copy != nullptr);
    json_Add_Item_To_Object(section, key, copy);
}

std::string printed(const json_Item_t *tree)
{
    char *text = json_Print_Unformatted(tree);
    check(text != nullptr);
    std::string result = text;
    json_Free(text);
    return result;
}

// The store's tree prints as held does: alike member by member, or else printed alike (a text
// whose broken UTF-8 the printer repairs comes back from the file as the repair).
bool same_tree(const json_Item_t *held)
{
    pthread_mutex_lock(&parameter_Mutex);
    const bool alike = same_value(parameter_Values, held);
    pthread_mutex_unlock(&parameter_Mutex);
    return alike || tree_text() == printed(held);
}

// The members of the store's tree that differ from the defaults: their values now and their
// defaults, each as a parameter file, printed as the store prints them. Every option and member
// of the tree is one of the defaults'.
void differences(std::string &now, std::string &before)
{
    json_Item_t *changed = json_Create_Object();
    json_Item_t *reset = json_Create_Object();
    pthread_mutex_lock(&parameter_Mutex);
    const json_Item_t *kept = defaults->child;
    for (const json_Item_t *option = parameter_Values->child; option != nullptr; option = option->next) {
        kept = counterpart(defaults, kept, option->key);
        check(option->type == JSON_TYPE_OBJECT && kept != nullptr);
        const json_Item_t *default_value = kept->child;
        for (const json_Item_t *member = option->child; member != nullptr; member = member->next) {
            default_value = counterpart(kept, default_value, member->key);
            check(default_value != nullptr);
            if (!same_value(member, default_value)) {
                add_member(changed, option->key, member->key, member);
                add_member(reset, option->key, member->key, default_value);
            }
            default_value = default_value->next;
        }
        kept = kept->next;
    }
    pthread_mutex_unlock(&parameter_Mutex);
    now = printed(changed);
    before = printed(reset);
    json_Delete(changed);
    json_Delete(reset);
}

// Every stored value fits its definition.
void check_values()
{
    for (uint16_t r = 0; r < PARAMETER_ROW_COUNT; ++r) {
        const parameter_Row_Def_t &def = parameter_Row_Table[r];
        const auto row = static_cast<parameter_Row_Id_t>(r);
        if (def.kind == PARAMETER_KIND_INTEGER) {
            int32_t value = parameter_Row_Get_Integer(row);
            check(def.minimum == PARAMETER_NO_LIMIT || value >= def.minimum);
            check(def.maximum == PARAMETER_NO_LIMIT || value <= def.maximum);
        } else if (def.kind == PARAMETER_KIND_ENUM || def.kind == PARAMETER_KIND_PROFILE) {
            std::string text = parameter_Row_Get_Text(row);
            check(parameter_Row_Entry(row, parameter_Row_Get_Number(row)) != nullptr);
            check(text == parameter_Row_To_String(row, parameter_Row_Get_Number(row)));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    const std::string text(reinterpret_cast<const char *>(data), size);
    load(text);
    check_values();

    // The fuzzed bytes as the value of a checked write to one of a few parameters (the input's
    // length picks it: each write saves the whole store).
    json_Item_t *value = json_Create_String(std::string(text.c_str()).c_str());
    char message[256] = {0};
    const char *keys[][2] = {{"General", "USBPID"}, {"General", "Brand"},
                             {"General", "SyslogToSerialEnable"}, {"General", "Model"}};
    const auto &key = keys[size % 4];
    parameter_Set_By_Name(key[0], key[1], value, message, sizeof message);
    json_Delete(value);
    check_values();

    // What the store would save loads back to the same tree over the defaults.
    pthread_mutex_lock(&parameter_Mutex);
    json_Item_t *held = json_Duplicate(parameter_Values, 1);
    pthread_mutex_unlock(&parameter_Mutex);
    check(held != nullptr);
    std::string changed;
    std::string reset;
    differences(changed, reset);
    load(reset);
    load(changed);
    check(same_tree(held));
    json_Delete(held);
    load(reset);
    return 0;
}
