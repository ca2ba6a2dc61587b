// Fuzz program for the parameter file: whatever the file holds, the store starts, every value
// stands within its definition (the load refuses what does not fit), a save of the store loads
// back to the same text, and the write by name of the fuzzed text to a few parameters keeps the
// definitions. Any disagreement aborts, which the fuzzer reports.
#include "boardroot.h"
#include "json.h"
#include "log.h"
#include "parameter_accessors.h"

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
}

void write_file(const uint8_t *data, size_t size)
{
    FILE *file = fopen(parameter_file.c_str(), "wb");
    check(file != nullptr);
    check(fwrite(data, 1, size, file) == size);
    fclose(file);
}

std::string saved_text()
{
    parameter_Save();
    char *text = json_Print_Unformatted(parameter_Values);
    check(text != nullptr);
    std::string printed = text;
    json_Free(text);
    return printed;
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
    write_file(data, size);
    check(parameter_Init() == 0);
    check_values();

    // What the store saves, it loads back unchanged.
    const std::string first = saved_text();
    check(parameter_Init() == 0);
    check(saved_text() == first);

    // The fuzzed bytes as the value of checked writes.
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    json_Item_t *value = json_Create_String(text.c_str());
    char message[256] = {0};
    const char *keys[][2] = {{"General", "USBPID"}, {"General", "Brand"},
                             {"General", "SyslogToSerialEnable"}, {"General", "Model"}};
    for (const auto &key : keys) {
        message[0] = '\0';
        parameter_Set_By_Name(key[0], key[1], value, message, sizeof message);
    }
    json_Delete(value);
    check_values();
    parameter_Deinit();
    return 0;
}
