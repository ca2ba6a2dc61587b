// libFuzzer program over the factory tool's copy of the machine application's parameters
// ("/tmp/fct-shadow.json", saved at its start; here in the program's board root on /dev/shm) as
// the revision test reads it: the document and the two versions taken from it.
//
// Input: the file. Promises: the reads end without a fault; a version is found only in a file that
// parses, and it is a text without a NUL.
#include "chip_tests.h"
#include "fuzz_support.h"
#include "startup.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TempBoardRoot &root = fuzz_Board_Root();
    root.write(SAVED_PARAMETERS, std::string(reinterpret_cast<const char *>(data), size));
    cJSON *document = parse_json_file(SAVED_PARAMETERS);
    const bool parsed = document != nullptr;
    cJSON_Delete(document);
    for (const std::string &version : {machine_app_version(), bootloader_version()}) {
        fuzz_Check(version.empty() || parsed);
        fuzz_Check(version.find('\0') == std::string::npos);
    }
    return 0;
}
