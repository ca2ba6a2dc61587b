/*
 * Tests the histogram module through its public calls, against files in a temporary board root. A
 * typical test writes stored files, loads, adds values, then compares the printed export or the
 * saved file text exactly, so key order and compact formatting are part of what is checked. The
 * fixture puts in a fake hour meter before each test and drops the module's histograms afterwards,
 * because that state outlives a single test. Exports carry the current time, so comparisons of
 * counts strip it first. A parameterised suite checks the edges of the bins.
 */
#include "histomgr.h"

#include "json_testing.h"
#include "jsondoc.h"
#include "log.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Stands in for the propel hour meter, in seconds. Tests change it after a load to tell a fresh
// reading from one taken earlier; SetUp puts it back to 0.
int32_t hour_meter_value = 0;
int32_t read_hour_meter()
{
    return hour_meter_value;
}

class HistogramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the parent folder is made here. The histogram folders are left to the module, which
        // lets a test see whether a save took place by whether they exist.
        make_dirs(board.path("/mnt/data"));
        hour_meter_value = 0;
        histomgr_Hour_Meter_Set(read_hour_meter);
    }
    void TearDown() override
    {
        // Unloading runs while the board root and the log capture still exist, since members are
        // destroyed after TearDown. Without it the next test would start with this one's
        // histograms in memory.
        histomgr_Unload();
        histomgr_Hour_Meter_Set(nullptr);
    }

    std::string exported()
    {
        JsonTree doc(histomgr_Export());
        return print_json(doc.get());
    }

    // The export without the "time" members, which carry the current time.
    std::string exported_counts()
    {
        JsonTree doc(histomgr_Export());
        // Deleting a member of h leaves h's own place in the array alone, so h->next still leads
        // to the following histogram.
        for (json_Item_t *h = doc->child; h != nullptr; h = h->next) {
            json_Delete_Item_From_Object(h, "time");
        }
        return print_json(doc.get());
    }

    std::string histogram_file(const char *name) const
    {
        return board.read(std::string("/mnt/data/histograms/") + name + ".json");
    }

    TempBoardRoot board;
    LogCapture log;
};

} // namespace

TEST_F(HistogramTest, BeforeLoadExportIsEmptyAndResetDoesNothing)
{
    EXPECT_EQ(exported(), "[]");
    histomgr_Increment_Fault(5);
    // A reset on loaded histograms also saves them. Here it must answer "OK" yet leave no folder
    // behind, which the last check of this test confirms.
    JsonTree reply(histomgr_Reset());
    EXPECT_STREQ(json_Get_String_Value(reply.get()), "OK");
    EXPECT_FALSE(board.exists("/mnt/data/histograms"));
}

TEST_F(HistogramTest, SavedFileHoldsTheNonEmptyBinsCompactly)
{
    histomgr_Load();
    // The two counts differ, 12 and 30, so bins that were swapped or merged would show in the
    // file.
    for (int i = 0; i < 12; ++i) {
        histomgr_Increment_CloudConnected(0);
    }
    for (int i = 0; i < 30; ++i) {
        histomgr_Increment_CloudConnected(1);
    }
    histomgr_Save();
    // Two bins over 0 to 2 are each 1 wide: value 0 falls in 0 to 1 and value 1 in 1 to 2. The
    // saved file has no "unit" key, although the export of this same histogram does.
    EXPECT_EQ(histogram_file("cloud_endpoint_connected"),
              R"({"min":0,"max":2,"bins":2,"name":"cloud_endpoint_connected","data":[{"min":0,"max":1,"count":12},{"min":1,"max":2,"count":30}]})");
    // An untouched histogram still gets a file, with an empty "data" array; only the export leaves
    // it out.
    EXPECT_EQ(histogram_file("cell_registered"), R"({"min":0,"max":24,"bins":24,"name":"cell_registered","data":[]})");
    for (const histomgr_Definition_t &def : histomgr_Definitions) {
        EXPECT_TRUE(board.exists(std::string("/mnt/data/histograms/") + def.name + ".json")) << def.name;
        EXPECT_TRUE(board.exists(std::string("/mnt/data/histograms/runtimedata/") + def.name + ".json"))
            << def.name;
    }
    EXPECT_TRUE(log.contains(LOG_DEBUG, "histo_save: saving /mnt/data/histograms/faults.json"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "runtimes_save: saving /mnt/data/histograms/runtimedata/faults.json"));
}

// A folder that cannot be made is the cause named, once for the save, and none of its files is
// tried (each would fail for want of it, naming itself). A file in a folder's place stands for
// what a full partition does to its mkdir.
TEST_F(HistogramTest, AFolderThatCannotBeMadeIsNamedAsTheCause)
{
    // The last field tells how far the save gets. With the outer folder blocked no histogram file
    // appears; with only the inner one blocked the 17 histogram files are still written and just
    // the runtime files are missing.
    const struct {
        const char *name;
        const char *in_the_way;
        const char *line;
        size_t histogram_files;
    } cases[] = {
        {"histograms' folder", "/mnt/data/histograms",
         "histograms not saved: folder /mnt/data/histograms not made: Not a directory", 0},
        {"runtime records' folder", "/mnt/data/histograms/runtimedata",
         "histograms not saved: folder /mnt/data/histograms/runtimedata not made: Not a directory", HISTOMGR_COUNT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one board root, so the tree left by the case before has to go first.
        // The second case then needs a real outer folder to hold its obstacle, while the first
        // needs that path free for the obstacle itself.
        remove_tree(board.path("/mnt/data/histograms"));
        if (std::string(c.in_the_way) != "/mnt/data/histograms") {
            make_dirs(board.path("/mnt/data/histograms"));
        }
        board.write(c.in_the_way, "not a folder");
        histomgr_Load();
        histomgr_Increment_CloudConnected(1);
        // Loading without stored files logs errors of its own, which would otherwise be counted as
        // failures of the save.
        log.clear();
        histomgr_Save();
        std::vector<std::string> failures;
        for (const LogRecord &record : log.records()) {
            // Debug records are skipped because a save announces each file it writes at that
            // level. What remains must be exactly one line, so a second report or a complaint per
            // file fails the test.
            if (record.priority != LOG_DEBUG) {
                failures.push_back(record.text);
            }
        }
        EXPECT_EQ(failures, std::vector<std::string>{std::string(c.line)});
        size_t histogram_files = 0;
        for (const histomgr_Definition_t &def : histomgr_Definitions) {
            histogram_files += board.exists(std::string("/mnt/data/histograms/") + def.name + ".json") ? 1 : 0;
        }
        EXPECT_EQ(histogram_files, c.histogram_files);
        EXPECT_EQ(board.read(c.in_the_way), "not a folder");
        // The next case loads again, which needs the histograms dropped first.
        histomgr_Unload();
    }
}

// One value given to one increment function, with the outcome to look for. The who text is the
// prefix the function puts on its log line, for a binned value as for a domain error.
struct IncrementCase {
    const char *name;
    void (*increment)(int32_t);
    int32_t value;
    const char *who;
    const char *expected; // the exported element, or null for a domain error
};

class HistogramIncrementTest : public HistogramTest, public ::testing::WithParamInterface<IncrementCase> {};

TEST_P(HistogramIncrementTest, CountsTheValueInItsBin)
{
    const IncrementCase &c = GetParam();
    histomgr_Load();
    c.increment(c.value);
    std::string doc = exported_counts();
    if (c.expected == nullptr) {
        EXPECT_EQ(doc, "[]");
        EXPECT_TRUE(log.contains(LOG_DEBUG, std::string(c.who) + ": domain error"));
    } else {
        // A fragment is enough, because a single value was added and empty histograms are not
        // exported. The count of 1 therefore belongs to this call.
        EXPECT_NE(doc.find(c.expected), std::string::npos) << doc;
        EXPECT_TRUE(log.contains(LOG_DEBUG, std::string(c.who) + ": binned " + std::to_string(c.value)));
    }
}

// The values sit on the edges of the ranges, where the lower bound is included and the upper is
// not. Temperature takes -40 but refuses 125, and faults, from 1 to 65536, refuse 0 and 65536 but
// put 65535 in the last bin. An acceleration of 4899 still belongs to the bin from 0 to 4900.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistogramIncrementTest,
    ::testing::Values(
        IncrementCase{"TemperatureMin", histomgr_Increment_Temperature, -40, "histomgr_Increment_Temperature",
                      R"("data":[{"min":-40,"max":-39,"count":1}])"},
        IncrementCase{"TemperatureMax", histomgr_Increment_Temperature, 125, "histomgr_Increment_Temperature", nullptr},
        IncrementCase{"FaultZero", histomgr_Increment_Fault, 0, "histomgr_Increment_Fault", nullptr},
        IncrementCase{"FaultLast", histomgr_Increment_Fault, 65535, "histomgr_Increment_Fault",
                      R"({"min":1,"max":65536,"bins":65535,"name":"faults","data":[{"min":65535,"max":65536,"count":1}])"},
        IncrementCase{"FaultBeyond", histomgr_Increment_Fault, 65536, "histomgr_Increment_Fault", nullptr},
        IncrementCase{"ConnectedTwo", histomgr_Increment_CloudConnected, 2, "histomgr_Increment_CloudConnected", nullptr},
        IncrementCase{"CellSignal100", histomgr_Increment_CellSignal, 100, "histomgr_Increment_CellSignal", nullptr},
        IncrementCase{"CellSignal99", histomgr_Increment_CellSignal, 99, "histomgr_Increment_CellSignal",
                      R"("data":[{"min":99,"max":100,"count":1}])"},
        IncrementCase{"DisturbanceMin", histomgr_Increment_DisturbanceZ, -8500, "histomgr_Increment_DisturbanceZ",
                      R"("name":"disturbance_z_deadband","unit":"mg","data":[{"min":-8500,"max":-8250,"count":1}])"},
        IncrementCase{"DisturbanceMax", histomgr_Increment_DisturbanceY, 8500, "histomgr_Increment_DisturbanceY", nullptr},
        IncrementCase{"AccelLpf", histomgr_Increment_AccelX_LPF_30, 4899, "histomgr_Increment_AccelX_LPF_30",
                      R"("name":"accel_x_lpf_30hz_deadband","unit":"mm/s^2","data":[{"min":0,"max":4900,"count":1}])"},
        IncrementCase{"RegistrationHour", histomgr_Increment_CellRegistrationTime, 23,
                      "histomgr_Increment_CellRegistrationTime", R"("data":[{"min":23,"max":24,"count":1}])"}),
    [](const ::testing::TestParamInfo<IncrementCase> &info) { return std::string(info.param.name); });

TEST_F(HistogramTest, CellSignal99HasNoUnitKey)
{
    histomgr_Load();
    histomgr_Increment_CellSignal(99);
    // Comparing the whole text shows that the key is absent, not present with a null or empty
    // value.
    EXPECT_EQ(exported_counts(),
              R"([{"min":0,"max":100,"bins":100,"name":"cell_signal_strength","data":[{"min":99,"max":100,"count":1}]}])");
}

TEST_F(HistogramTest, ExportCarriesTheCountingPeriod)
{
    // The stored end values, 1 and 2, are deliberately implausible: if the export used them in
    // place of the current time and meter reading, the checks below would fail.
    board.write("/mnt/data/histograms/runtimedata/temperature.json",
                R"({"start-time":1600000000,"end-time":1,"start-hour-meter":3600,"end-hour-meter":2,"name":"temperature"})");
    histomgr_Load();
    // Changing the meter after the load proves that the end reading is taken at export. The period
    // then runs from the stored 3600 to 7200.
    hour_meter_value = 7200;
    // An empty histogram is not exported, so without a count there would be no "time" member to
    // look at.
    histomgr_Increment_Temperature(20);
    JsonTree doc(histomgr_Export());
    ASSERT_EQ(json_Get_Array_Size(doc.get()), 1);
    const json_Item_t *times = json_Get_Object_Item(doc->child, "time");
    EXPECT_EQ(json_Get_Object_Item(times, "start-time")->int_value, 1600000000);
    // The export took its time a moment before this line asks for it, so five seconds of slack
    // cover a slow run.
    EXPECT_GE(json_Get_Object_Item(times, "end-time")->int_value, static_cast<int32_t>(time(nullptr)) - 5);
    EXPECT_EQ(json_Get_Object_Item(times, "start-hour-meter")->int_value, 3600);
    EXPECT_EQ(json_Get_Object_Item(times, "end-hour-meter")->int_value, 7200);
    std::string text = print_json(doc.get());
    // The text up to "data" ends with the unit, which shows that "time" follows the counts in the
    // element.
    EXPECT_EQ(text.substr(0, text.find("\"data\"")),
              R"([{"min":-40,"max":125,"bins":166,"name":"temperature","unit":"degrees C",)");
}

// Every bin of every row, saved and loaded again, comes back to the same bin.
TEST_F(HistogramTest, SaveAndLoadKeepEveryCountInItsBin)
{
    histomgr_Load();
    for (int t = -40; t < 125; ++t) {
        histomgr_Increment_Temperature(t);
    }
    histomgr_Increment_Temperature(42); // bin 82 twice
    // Steps of 97 give 676 codes, from 1 to 65476. The last bin is not among them and gets its own
    // call below.
    for (int code = 1; code < 65536; code += 97) {
        histomgr_Increment_Fault(code);
    }
    histomgr_Increment_Fault(65535);
    void (*const accel[])(int32_t) = {histomgr_Increment_AccelX,        histomgr_Increment_AccelY,
                                      histomgr_Increment_AccelZ,        histomgr_Increment_AccelX_LPF_30,
                                      histomgr_Increment_AccelY_LPF_30, histomgr_Increment_AccelZ_LPF_30};
    for (auto add : accel) {
        // Each of the six rows gets 40 values, one every 4900 from -98000 to 93100, the lower
        // edges of its bins.
        for (int v = -98000; v < 98000; v += 4900) {
            add(v);
        }
    }
    for (int v = 0; v < 100; ++v) {
        histomgr_Increment_CellSignal(v);
    }
    for (int h = 0; h < 24; ++h) {
        histomgr_Increment_CellSignalTime(h);
        histomgr_Increment_CloudConnectedTime(h);
        histomgr_Increment_CellRegistrationTime(h);
    }
    histomgr_Increment_CloudConnected(0);
    histomgr_Increment_CloudConnected(1);
    for (int r = 0; r < 6; ++r) {
        histomgr_Increment_CellRegistration(r);
    }
    // The 68 values run from -8500 to 8250 in steps of 250, the lower edge of each bin; 8500
    // itself would be refused.
    for (int i = 0; i <= 67; ++i) {
        histomgr_Increment_DisturbanceX(250 * i - 8500);
        histomgr_Increment_DisturbanceY(250 * i - 8500);
        histomgr_Increment_DisturbanceZ(250 * i - 8500);
    }
    std::string before = exported_counts();
    // 166 bins over 165 degrees are slightly narrower than one degree, and their edges are written
    // rounded. Bin 82 runs from about 41.51 to 42.5, printed as 42 to 43, and bin 83 from 42.5 to
    // about 43.49, printed as 43 to 43. This makes sure that such a pair takes part in the round
    // trip.
    ASSERT_NE(before.find(R"({"min":42,"max":43,"count":2},{"min":43,"max":43,"count":1})"), std::string::npos);
    histomgr_Save();
    // Dropping the counts here means that what is compared next can only have come from the files.
    histomgr_Unload();
    histomgr_Load();
    EXPECT_EQ(exported_counts(), before);
}

TEST_F(HistogramTest, DamagedElementEndsTheWalk)
{
    // The third element lacks its "count". The two before it are kept, and the intact fourth is
    // lost because reading stops at the damage.
    board.write("/mnt/data/histograms/cell_registered.json",
                R"({"min":0,"max":24,"bins":24,"name":"cell_registered","data":[{"min":1,"max":2,"count":3},)"
                R"({"min":2,"max":3,"count":4},{"min":3,"max":4},{"min":5,"max":6,"count":1}]})");
    histomgr_Load();
    EXPECT_EQ(exported_counts(),
              R"([{"min":0,"max":24,"bins":24,"name":"cell_registered","unit":"hours_after_midnight_localtime",)"
              R"("data":[{"min":1,"max":2,"count":3},{"min":2,"max":3,"count":4}]}])");
    EXPECT_TRUE(log.contains(LOG_ERR, "bad histogram data, expected 'count'"));
    // Rows without stored files are reported as errors, but they load empty and do not disturb the
    // others.
    EXPECT_TRUE(log.contains(LOG_ERR, "could not load histogram from file '/mnt/data/histograms/faults.json'"));
    EXPECT_TRUE(log.contains(LOG_ERR,
                             "could not load runtime data from file '/mnt/data/histograms/runtimedata/faults.json'"));
}

// Two stored elements of one bin, each at the top of a 32-bit count, add up beyond it when loaded:
// the bin's count stays at the top in what is exported and saved.
TEST_F(HistogramTest, ABinBeyondTheTopOfItsCountStaysAtTheTop)
{
    // The sum would be 4294967294, beyond the largest signed 32-bit value, 2147483647, which is
    // what the export must show.
    board.write("/mnt/data/histograms/cell_registered.json",
                R"({"min":0,"max":24,"bins":24,"name":"cell_registered","data":[{"min":1,"max":2,"count":2147483647},)"
                R"({"min":1,"max":2,"count":2147483647}]})");
    histomgr_Load();
    EXPECT_EQ(exported_counts(),
              R"([{"min":0,"max":24,"bins":24,"name":"cell_registered","unit":"hours_after_midnight_localtime",)"
              R"("data":[{"min":1,"max":2,"count":2147483647}]}])");
}

TEST_F(HistogramTest, FileOfAnotherLayoutIsReadIntoTheTables)
{
    // The layout and name in the file are ignored in favour of the row's own, 0 to 2 in two bins.
    // The element at 1 fits and keeps its 5, while the one at 3 lies outside the range and is
    // dropped.
    board.write("/mnt/data/histograms/cloud_endpoint_connected.json",
                R"({"min":0,"max":4,"bins":4,"name":"x","data":[{"min":1,"max":2,"count":5},{"min":3,"max":4,"count":9}]})");
    histomgr_Load();
    EXPECT_EQ(exported_counts(),
              R"([{"min":0,"max":2,"bins":2,"name":"cloud_endpoint_connected","unit":"is_connected",)"
              R"("data":[{"min":1,"max":2,"count":5}]}])");
}

TEST_F(HistogramTest, ResetStartsANewPeriodAndRewritesEveryFile)
{
    histomgr_Load();
    histomgr_Increment_Fault(0x0501);
    // Moved after the load, so a start reading of 1234 can only come from the reset.
    hour_meter_value = 1234;
    int32_t before = static_cast<int32_t>(time(nullptr));
    JsonTree reply(histomgr_Reset());
    EXPECT_STREQ(json_Get_String_Value(reply.get()), "OK");
    EXPECT_EQ(exported(), "[]");
    // No save is called here: the reset itself has to rewrite the files, now with empty data.
    EXPECT_EQ(histogram_file("faults"), R"({"min":1,"max":65536,"bins":65535,"name":"faults","data":[]})");
    JsonTree runtime(jsondoc_Load("/mnt/data/histograms/runtimedata/faults.json"));
    ASSERT_NE(runtime, nullptr);
    EXPECT_GE(json_Get_Object_Item(runtime.get(), "start-time")->int_value, before);
    EXPECT_EQ(json_Get_Object_Item(runtime.get(), "start-hour-meter")->int_value, 1234);
    EXPECT_EQ(json_Get_Object_Item(runtime.get(), "end-hour-meter")->int_value, 1234);
    std::string text = print_json(runtime.get());
    EXPECT_EQ(text.substr(text.find("\"name\"")), R"("name":"faults"})");
}

// One row loaded: it reads its two files as the full load does; the other rows stay unloaded.
TEST_F(HistogramTest, LoadRowLoadsThatHistogramAlone)
{
    board.write("/mnt/data/histograms/cell_registered.json",
                R"({"min":0,"max":24,"bins":24,"name":"cell_registered","data":[{"min":5,"max":6,"count":4}]})");
    board.write("/mnt/data/histograms/runtimedata/cell_registered.json",
                R"({"start-time":1600000000,"start-hour-meter":3600})");
    // This file has valid counts for a row that is not loaded. Neither they nor the increment at
    // 20 below may appear in the export.
    board.write("/mnt/data/histograms/temperature.json",
                R"({"min":-40,"max":125,"bins":166,"name":"temperature","data":[{"min":20,"max":21,"count":2}]})");
    histomgr_Load_Row(13);
    // One more on top of the stored 4 gives the 5 expected in the export, so loaded and new counts
    // share a bin.
    histomgr_Increment_CellRegistrationTime(5);
    histomgr_Increment_Temperature(20);
    EXPECT_EQ(exported_counts(),
              R"([{"min":0,"max":24,"bins":24,"name":"cell_registered","unit":"hours_after_midnight_localtime","data":[{"min":5,"max":6,"count":5}]}])");
    JsonTree doc(histomgr_Export());
    const json_Item_t *times = json_Get_Object_Item(doc->child, "time");
    EXPECT_EQ(json_Get_Object_Item(times, "start-time")->int_value, 1600000000);
    EXPECT_EQ(json_Get_Object_Item(times, "start-hour-meter")->int_value, 3600);
}

TEST_F(HistogramTest, ALoadAfterAnUnloadHoldsOnlyWhatTheFilesHold)
{
    // Unsaved counts are gone with the unload, also where the next load takes the unloaded
    // histogram's memory again; saved ones come back once, not added twice.
    histomgr_Load();
    histomgr_Increment_Fault(7);
    histomgr_Increment_Temperature(20);
    histomgr_Unload();
    histomgr_Load();
    EXPECT_EQ(exported_counts(), "[]");
    histomgr_Increment_Fault(7);
    histomgr_Save();
    histomgr_Unload();
    // The saved count must come back as 1, even though a full load came before and only row 1 is
    // loaded now.
    histomgr_Load_Row(1);
    EXPECT_EQ(exported_counts(),
              R"([{"min":1,"max":65536,"bins":65535,"name":"faults","data":[{"min":7,"max":8,"count":1}]}])");
}
