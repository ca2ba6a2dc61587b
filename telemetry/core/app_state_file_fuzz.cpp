// libFuzzer program over the agent's state file "/mnt/data/corvatel_state.json" as the application
// state manager reads it at start: the previous run's document (App_State_Previous, which the
// manager makes from the file's text before its writer thread starts), the owners' reads of their
// keys and the time since the previous run's start.
//
// Input: the file's text. Promises: it is read exactly when it is JSON; the document written back
// compactly reads back the same; each member of an object document reads as its value's compact
// text, a key it lacks as -1; the time since the previous start is 0 when the stored start is this
// run's, and -1 when the stored start is no text.
#include "application_state_mgr.h"
#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

const char *const NOW = "2026-12-16T20:00:00Z";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_Board_Root();
    const std::string text(reinterpret_cast<const char *>(data), size);
    const App_State_Previous previous(text);
    fuzz_Check(previous.read == nlohmann::json::accept(text));
    std::string out;
    if (!previous.read) {
        fuzz_Check(previous.get("cmd_state", out) == -1 && previous.run_time(NOW) == -1);
        return 0;
    }
    const App_State_Previous again(previous.document.dump());
    fuzz_Check(again.read && again.document == previous.document);

    const nlohmann::json &document = previous.document;
    if (document.is_object()) {
        for (auto member = document.begin(); member != document.end(); ++member) {
            fuzz_Check(previous.get(member.key(), out) == 0);
            fuzz_Check(nlohmann::json::parse(out) == member.value());
        }
    }
    const std::string absent = document.is_object() ? "absent" + std::to_string(document.size()) : "cmd_state";
    if (!document.is_object() || !document.contains(absent)) {
        fuzz_Check(previous.get(absent, out) == -1);
    }

    const double seconds = previous.run_time(NOW);
    const nlohmann::json *start = nullptr;
    if (document.is_object() && document.contains("time") && document["time"].is_object() &&
        document["time"].contains("start_time")) {
        start = &document["time"]["start_time"];
    }
    if (start == nullptr || !start->is_string()) {
        fuzz_Check(seconds == -1);
    } else if (start->get<std::string>().compare(0, 19, NOW, 19) == 0) {
        fuzz_Check(seconds == 0);
    }
    return 0;
}
