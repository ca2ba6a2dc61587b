// libFuzzer program over the event store's files as the start-up loads them (from the program's
// board root on /dev/shm): the active list, closed at the file's time as after a power loss, and
// the main list, whose running events go back to the active list.
//
// Input: "/mnt/data/active_events.json", then after a form feed "/mnt/data/events.json". Promises:
// the load ends without a fault; afterwards the main list holds no running event, both lists are
// JSON arrays as served.
#include "clock.h"
#include "event.h"
#include "fuzz_support.h"
#include "json_testing.h"
#include "parameter.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

std::string list_text(event_List_t list)
{
    JsonTree copy(event_List_Copy(list));
    fuzz_Check(copy != nullptr);
    return print_json(copy.get());
}

} // namespace

// Once, before the first input: the board root, the fake clock and the parameter store.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    TempBoardRoot &root = fuzz_Board_Root();
    make_dirs(root.path("/mnt/data"));
    clock_Fake_Enable(1765929600ull * 1000000000ull);
    fuzz_Check(parameter_Init() == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TempBoardRoot &root = fuzz_Board_Root();
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t cut = text.find('\f');
    root.write(EVENT_ACTIVE_FILE, text.substr(0, cut));
    root.write(EVENT_MAIN_FILE, cut == std::string::npos ? "" : text.substr(cut + 1));
    event_Store_Load();

    const std::string active = list_text(EVENT_LIST_ACTIVE);
    const std::string main = list_text(EVENT_LIST_MAIN);
    const nlohmann::json served = nlohmann::json::parse(main, nullptr, false);
    fuzz_Check(served.is_array() && nlohmann::json::parse(active, nullptr, false).is_array());
    JsonTree main_list(event_List_Copy(EVENT_LIST_MAIN));
    for (const json_Item_t *event = main_list->child; event != nullptr; event = event->next) {
        fuzz_Check(!event_Is_Active(event));
    }
    return 0;
}
