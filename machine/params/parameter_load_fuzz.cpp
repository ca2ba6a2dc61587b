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

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The tree with every default, as the first start made it.
std::string default_text;
nlohmann::json defaults;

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
    defaults = nlohmann::json::parse(default_text);
    // Every default loads as it stands.
    load(default_text);
    check(tree_text() == default_text);
}

// The members of the store's tree that differ from the defaults: their values now and their
// defaults, each as a parameter file.
void differences(const std::string &held, std::string &now, std::string &before)
{
    const nlohmann::json tree = nlohmann::json::parse(held);
    nlohmann::json changed = nlohmann::json::object();
    nlohmann::json reset = nlohmann::json::object();
    for (auto option = tree.begin(); option != tree.end(); ++option) {
        check(option.value().is_object() && defaults.contains(option.key()));
        const nlohmann::json &kept = defaults[option.key()];
        for (auto member = option.value().begin(); member != option.value().end(); ++member) {
            check(kept.contains(member.key()));
            if (kept[member.key()] != member.value()) {
                changed[option.key()][member.key()] = member.value();
                reset[option.key()][member.key()] = kept[member.key()];
            }
        }
    }
    now = changed.dump();
    before = reset.dump();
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
    const std::string held = tree_text();
    std::string changed;
    std::string reset;
    differences(held, changed, reset);
    load(reset);
    load(changed);
    check(tree_text() == held);
    load(reset);
    return 0;
}
