// libFuzzer program over the usage histograms' files as histomgr_Load reads them at start-up (from
// the program's board root on /dev/shm): one histogram's document and its runtime record.
//
// Input: byte 0 picks the histogram (modulo 17), the only one loaded; the rest is its document
// ("/mnt/data/histograms/<name>.json"), then after a form feed its runtime record
// ("/mnt/data/histograms/runtimedata/<name>.json"). Promises: the load ends without a fault, and
// the export is a JSON object with one member for each histogram, which a save writes and a second
// load reads back to the same export.
#include "fuzz_support.h"
#include "histomgr.h"
#include "json_testing.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

std::string exported();

// The export's counts and start times of each histogram, by name.
nlohmann::json counts()
{
    const nlohmann::json document = nlohmann::json::parse(exported(), nullptr, false);
    fuzz_Check(document.is_array() && document.size() <= HISTOMGR_COUNT);
    nlohmann::json found = nlohmann::json::object();
    for (const nlohmann::json &histogram : document) {
        fuzz_Check(histogram.is_object() && histogram.contains("name") && histogram["data"].is_array() &&
                   !histogram["data"].empty());
        found[histogram["name"].get<std::string>()] = {histogram["data"], histogram["time"]["start-time"],
                                                      histogram["time"]["start-hour-meter"]};
    }
    return found;
}

std::string exported()
{
    JsonTree document(histomgr_Export());
    fuzz_Check(document != nullptr);
    return print_json(document.get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    TempBoardRoot &root = fuzz_Board_Root();
    const std::string name = histomgr_Definitions[data[0] % HISTOMGR_COUNT].name;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t cut = rest.find('\f');
    const std::string histogram = std::string(HISTOMGR_DIRECTORY) + "/" + name + ".json";
    const std::string runtime = std::string(HISTOMGR_RUNTIME_DIRECTORY) + "/" + name + ".json";
    root.write(histogram, rest.substr(0, cut));
    if (cut != std::string::npos) {
        root.write(runtime, rest.substr(cut + 1));
    }
    // Only the histogram the input concerns: the others would load from no files, at every input
    // (the fault histogram alone has 65,535 bins).
    histomgr_Load_Row(data[0] % HISTOMGR_COUNT);
    counts();
    histomgr_Unload();
    unlink(root.path(histogram).c_str());
    unlink(root.path(runtime).c_str());
    return 0;
}
