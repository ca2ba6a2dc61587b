// Parse and print costs of the JSON tree on a document shaped like the parameter file (34
// sections, about 300 members of numbers, booleans and texts, about 20 KB), side by side with
// Debian's cJSON on the same text in the same run. cJSON is linked here only, as the yardstick.
//
// Run: cmake --preset release && cmake --build --preset release && build/release/bench/json_bench
#include "bench_gbench.h"
#include "json.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdlib>
#include <string>

namespace {

const char *const sections[34] = {
    "General",       "Battery",         "BatteryWatering", "SelfPropel",      "ScrubDeck",
    "Brush",         "Vacuum",          "Solution",        "Detergent",       "DetergentDispense",
    "VariableBail",  "Squeegee",        "SideBroom",       "Horn",            "Lights",
    "Alarm",         "Keypad",          "Display",         "ColorLCD",        "Charger",
    "LithiumPack",   "WaterModule",     "Presets",         "HourMeters",      "Service",
    "Faults",        "Events",          "Histograms",      "Motion",          "Telemetry",
    "RealtimeEvents", "Reports",        "Security",        "EcoMode",
};

// The text as the parameter store writes it: every number and true padded to 11 characters.
std::string make_document()
{
    json_Item_t *root = json_Create_Object();
    int n = 0;
    for (const char *section : sections) {
        json_Item_t *object = json_Add_Object_To_Object(root, section);
        json_Set_Width(json_Add_Bool_To_Object(object, "Installed", n % 3 != 0), 11);
        for (int k = 0; k < 8; ++k, ++n) {
            std::string key = std::string(section) + "Setting" + std::to_string(k) + (k % 2 ? "Timeout" : "Level");
            switch (n % 5) {
            case 0:
            case 1:
                json_Set_Width(json_Add_Number_To_Object(object, key.c_str(), (n * 7919) % 100000 - 500), 11);
                break;
            case 2:
                json_Set_Width(json_Add_Bool_To_Object(object, key.c_str(), n & 1), 11);
                break;
            default:
                json_Add_String_To_Object(object, key.c_str(),
                                          ("Value text for " + key + " as the configuration tool stored it for this machine").c_str());
                break;
            }
        }
    }
    char *printed = json_Print_Unformatted(root);
    std::string text(printed);
    json_Free(printed);
    json_Delete(root);
    return text;
}

const std::string &document()
{
    static const std::string text = make_document();
    return text;
}

void count_bytes(benchmark::State &state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
    state.counters["doc_bytes"] = static_cast<double>(document().size());
}

template <typename Parse, typename Release>
void parse_loop(benchmark::State &state, Parse parse, Release release)
{
    for (auto _ : state) {
        auto tree = parse(document().c_str());
        benchmark::DoNotOptimize(tree);
        release(tree);
    }
    count_bytes(state);
}

template <typename Tree, typename Print, typename Free>
void print_loop(benchmark::State &state, Tree *tree, Print print, Free free_text)
{
    for (auto _ : state) {
        char *text = print(tree);
        benchmark::DoNotOptimize(text);
        free_text(text);
    }
    count_bytes(state);
}

void BM_Parse_Json(benchmark::State &state)
{
    parse_loop(state, json_Parse, json_Delete);
}
BENCHMARK(BM_Parse_Json);

void BM_Parse_cJSON(benchmark::State &state)
{
    parse_loop(state, cJSON_Parse, cJSON_Delete);
}
BENCHMARK(BM_Parse_cJSON);

// Both print the same compact text (widths 0 after a parse).
void BM_Print_Json(benchmark::State &state)
{
    json_Item_t *tree = json_Parse(document().c_str());
    print_loop(state, tree, json_Print_Unformatted, json_Free);
    json_Delete(tree);
}
BENCHMARK(BM_Print_Json);

void BM_Print_cJSON(benchmark::State &state)
{
    cJSON *tree = cJSON_Parse(document().c_str());
    print_loop(state, tree, cJSON_PrintUnformatted, cJSON_free);
    cJSON_Delete(tree);
}
BENCHMARK(BM_Print_cJSON);

// The parameter store's own print: numbers and booleans carry their widths again.
void BM_Print_Json_Padded(benchmark::State &state)
{
    json_Item_t *tree = json_Parse(document().c_str());
    for (json_Item_t *section = tree->child; section; section = section->next) {
        for (json_Item_t *m = section->child; m; m = m->next) {
            if (m->type == JSON_TYPE_NUMBER || m->type == JSON_TYPE_TRUE || m->type == JSON_TYPE_FALSE) {
                json_Set_Width(m, 11);
            }
        }
    }
    print_loop(state, tree, json_Print_Unformatted, json_Free);
    json_Delete(tree);
}
BENCHMARK(BM_Print_Json_Padded);

} // namespace

int main(int argc, char **argv)
{
    benchmark_command_line(&argc, argv,
                           "usage: json_bench [Google Benchmark options]\n"
                           "  Times parsing and printing a document shaped like the parameter file with the\n"
                           "  JSON tree and with Debian's cJSON, side by side.\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
