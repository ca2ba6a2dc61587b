// libFuzzer program over the agent's configuration file "/mnt/data/ZenloConfig.json" (in the
// program's board root on /dev/shm) as its readers take it at start: the JSON pointer reader
// (`Read_Json_File`, with the files that "$ref" elements pull in) for the provisioning scopes and
// the whole document, the hotspot passphrase and the default APN.
//
// Input: the file, then after a form feed a second file "/mnt/data/part.json" that a "$ref" of
// "file:///mnt/data/part.json" names. Promises: the readers end without a fault; a value the
// pointer reader gives for a scope is the member's text (a string as it stands, else compact
// JSON); the whole document comes back as JSON when it is no string; the passphrase is never
// empty and is the file's own when it sets a non-empty one.
#include "cell_enable.h"
#include "fuzz_support.h"
#include "get_network_interactor.h"
#include "read_json_file.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

const char *const CONFIG = "/mnt/data/ZenloConfig.json";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TempBoardRoot &root = fuzz_Board_Root();
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t cut = text.find('\f');
    const std::string config = text.substr(0, cut);
    root.write(CONFIG, config);
    root.write("/mnt/data/part.json", cut == std::string::npos ? "" : text.substr(cut + 1));
    const nlohmann::json document = nlohmann::json::parse(config, nullptr, false);

    Read_Json_File reader(CONFIG, "");
    std::string whole;
    if (reader.read(whole) == 0 && !document.is_string()) {
        fuzz_Check(nlohmann::json::accept(whole));
    }
    for (const char *scope : {"id_scope_primary", "id_scope_secondary"}) {
        reader.set_path(std::string("/") + scope);
        std::string value;
        if (reader.read(value) == 0 && document.is_object() && document.contains(scope) &&
            !document.contains("allOf") && !document.contains("anyOf")) {
            const nlohmann::json &member = document[scope];
            fuzz_Check(value == (member.is_string() ? member.get<std::string>()
                                                    : member.dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace)));
        }
    }

    const std::string passphrase = read_hotspot_passphrase_setting();
    fuzz_Check(!passphrase.empty());
    if (document.is_object() && document.contains("hotspot_passphrase") && document["hotspot_passphrase"].is_string() &&
        !document["hotspot_passphrase"].get<std::string>().empty()) {
        fuzz_Check(passphrase == document["hotspot_passphrase"].get<std::string>());
    }
    read_default_apn_setting();
    return 0;
}
