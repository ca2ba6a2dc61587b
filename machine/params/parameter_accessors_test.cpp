#include "parameter_accessors.h"

#include "parameter_test_support.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace {

// Every generated function of every parameter, produced from the same definitions source.
struct Accessors {
    parameter_Row_Id_t row;
    bool (*get_boolean)(void);
    parameter_Result_t (*set_boolean)(bool);
    int32_t (*get_number)(void); // integers, enumerations, the profile
    parameter_Result_t (*set_number)(int32_t);
    std::string (*get_text)(void);
    parameter_Result_t (*set_text)(const char *);
    bool (*available)(void); // nullptr for Installed
    int32_t (*from_string)(const char *);
    const char *(*to_string)(int32_t);
};

#define ACCESSORS_BOOLEAN(name)                                                                    \
    {PARAMETER_ROW_##name, parameter_Get_##name, parameter_Set_##name, nullptr, nullptr, nullptr,  \
     nullptr, parameter_Is_Available_##name, nullptr, nullptr},
#define ACCESSORS_INSTALLED(name)                                                                  \
    {PARAMETER_ROW_##name, parameter_Get_##name, parameter_Set_##name, nullptr, nullptr, nullptr,  \
     nullptr, nullptr, nullptr, nullptr},
#define ACCESSORS_CONSTANT ACCESSORS_INSTALLED
#define ACCESSORS_INTEGER(name)                                                                    \
    {PARAMETER_ROW_##name, nullptr, nullptr, parameter_Get_##name, parameter_Set_##name, nullptr,  \
     nullptr, parameter_Is_Available_##name, nullptr, nullptr},
#define ACCESSORS_TEXT(name)                                                                       \
    {PARAMETER_ROW_##name, nullptr, nullptr, nullptr, nullptr, parameter_Get_##name,               \
     parameter_Set_##name, parameter_Is_Available_##name, nullptr, nullptr},
#define ACCESSORS_ENUM(name)                                                                       \
    {PARAMETER_ROW_##name, nullptr, nullptr, parameter_Get_##name, parameter_Set_##name, nullptr,  \
     nullptr, parameter_Is_Available_##name, parameter_##name##_From_String,                       \
     parameter_##name##_To_String},
#define ACCESSORS_PROFILE ACCESSORS_ENUM
#define PARAMETER(option, key, name, kind, ...) ACCESSORS_##kind(name)
const Accessors all_accessors[] = {
#include "parameter_defs.def"
};
static_assert(sizeof all_accessors / sizeof all_accessors[0] == PARAMETER_ROW_COUNT);

// Texts that match the patterns of the parameters that have one.
const std::map<std::string, std::string> pattern_samples = {
    {"IMEI", "351234567890123"},
    {"ICCID", "8901260000000000001"},
    {"LastScrubDate", "2,3,4"},
    {"WifiSSID", "shop floor"},
    {"WifiPassphrase", "s3cret"},
    {"BoardID", "0123456789ABCDEF0123456789ABCDEF"},
    {"EndorsementKey", "AAECAwQF+/=="},
    {"RegistrationID", "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdef"},
    {"PingAddress", "status.vorlund.org"},
};

int32_t list_number(const parameter_Row_Def_t &def, int32_t position)
{
    return def.kind == PARAMETER_KIND_PROFILE ? atoi(def.list.texts[position]) : position;
}

int32_t list_position(const parameter_Row_Def_t &def, const char *text)
{
    for (int32_t i = 0; i < def.list.count; ++i) {
        if (strcmp(def.list.texts[i], text) == 0) {
            return i;
        }
    }
    return -1;
}

// A valid value other than the default, as the accessors exchange it.
int32_t other_number(const parameter_Row_Def_t &def)
{
    if (def.kind == PARAMETER_KIND_INTEGER) {
        const bool room_above = def.maximum == PARAMETER_NO_LIMIT || def.default_integer < def.maximum;
        return room_above ? def.default_integer + 1 : def.default_integer - 1;
    }
    int32_t position = list_position(def, def.default_text);
    return list_number(def, (position + 1) % def.list.count);
}

std::string other_text(const parameter_Row_Def_t &def)
{
    auto sample = pattern_samples.find(def.key);
    return sample != pattern_samples.end() ? sample->second : std::string("set ") + def.key;
}

const Accessors &installed_of(const parameter_Row_Def_t &def)
{
    return all_accessors[parameter_Option_Table[def.option].first_row];
}

class Accessor : public ParameterStoreTest {
protected:
    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        init();
    }

    // Checks that every parameter holds its default (changed false) or the value that
    // set_all_to_other_values gave it (changed true).
    void expect_all(bool changed)
    {
        for (const Accessors &a : all_accessors) {
            const parameter_Row_Def_t &def = parameter_Row_Table[a.row];
            SCOPED_TRACE(std::string(parameter_Option_Table[def.option].name) + "/" + def.key);
            switch (def.kind) {
            case PARAMETER_KIND_CONSTANT:
                EXPECT_TRUE(a.get_boolean());
                break;
            case PARAMETER_KIND_BOOLEAN:
            case PARAMETER_KIND_INSTALLED:
                EXPECT_EQ(a.get_boolean(), def.default_true != changed);
                break;
            case PARAMETER_KIND_INTEGER:
                EXPECT_EQ(a.get_number(), changed ? other_number(def) : def.default_integer);
                break;
            case PARAMETER_KIND_TEXT:
                EXPECT_EQ(a.get_text(), changed ? other_text(def) : std::string(def.default_text));
                break;
            case PARAMETER_KIND_ENUM:
            case PARAMETER_KIND_PROFILE:
                EXPECT_EQ(a.get_number(),
                          changed ? other_number(def)
                                  : list_number(def, list_position(def, def.default_text)));
                break;
            }
            if (a.available != nullptr) {
                EXPECT_EQ(a.available(), installed_of(def).get_boolean());
            }
        }
    }

    void set_all_to_other_values()
    {
        for (const Accessors &a : all_accessors) {
            const parameter_Row_Def_t &def = parameter_Row_Table[a.row];
            SCOPED_TRACE(def.key);
            parameter_Result_t result = PARAMETER_REJECTED;
            if (a.set_boolean != nullptr) {
                result = a.set_boolean(!def.default_true);
            } else if (a.set_number != nullptr) {
                result = a.set_number(other_number(def));
            } else {
                result = a.set_text(other_text(def).c_str());
            }
            EXPECT_EQ(result, PARAMETER_OK);
        }
    }
};

TEST_F(Accessor, EveryParameterDefaultsSetsGetsAndPersists)
{
    expect_all(false);
    set_all_to_other_values();
    expect_all(true);
    // Everything went to the parameter file and comes back from it.
    parameter_Deinit();
    log.clear();
    init();
    for (const std::string &text : log.texts()) {
        EXPECT_EQ(text.find("Invalid"), std::string::npos) << text;
    }
    expect_all(true);
}

TEST_F(Accessor, EveryListConvertsBothWays)
{
    for (const Accessors &a : all_accessors) {
        if (a.from_string == nullptr) {
            continue;
        }
        const parameter_Row_Def_t &def = parameter_Row_Table[a.row];
        SCOPED_TRACE(def.key);
        for (int32_t i = 0; i < def.list.count; ++i) {
            EXPECT_EQ(a.from_string(def.list.texts[i]), list_number(def, i));
            EXPECT_STREQ(a.to_string(list_number(def, i)), def.list.texts[i]);
        }
        EXPECT_EQ(a.from_string("no such entry"), 0);
        EXPECT_EQ(a.from_string(nullptr), 0);
    }
}

TEST_F(Accessor, EnumerationConversions)
{
    struct Case {
        int32_t number;
        const char *text;
    };
    const Case to_text[] = {{1, "Info"}, {8, "Disabled"}, {9, "Debug"}, {-1, "Debug"}, {0, "Debug"}};
    for (const Case &c : to_text) {
        EXPECT_STREQ(parameter_LogPriority_To_String(c.number), c.text) << c.number;
    }
    EXPECT_EQ(parameter_LogPriority_From_String("Info"), 1);
    EXPECT_EQ(parameter_LogPriority_From_String("info"), 0);
    EXPECT_EQ(parameter_LogPriority_From_String("Verbose"), 0);
    EXPECT_EQ(parameter_BatteryProfile_From_String("187"), 187);
    EXPECT_EQ(parameter_BatteryProfile_From_String("5"), 0);
    EXPECT_STREQ(parameter_BatteryProfile_To_String(187), "187");
    EXPECT_STREQ(parameter_BatteryProfile_To_String(5), "61");
    EXPECT_STREQ(parameter_BatteryProfile_To_String(0), "61");
    EXPECT_STREQ(parameter_Timezone_To_String(51), "America/Chicago");
    EXPECT_EQ(parameter_Timezone_From_String("Pacific/Wallis"), 346);
}

TEST_F(Accessor, NumbersOutsideTheListAreRejected)
{
    struct Case {
        const char *name;
        parameter_Result_t (*set)(int32_t);
        int32_t (*get)(void);
        int32_t number;
        int32_t stays;
    };
    const Case cases[] = {
        {"LogPriority 99", parameter_Set_LogPriority, parameter_Get_LogPriority, 99, 1},
        {"LogPriority -1", parameter_Set_LogPriority, parameter_Get_LogPriority, -1, 1},
        {"LogPriority 9", parameter_Set_LogPriority, parameter_Get_LogPriority, 9, 1},
        {"ChargerManufacturer 7", parameter_Set_ChargerManufacturer,
         parameter_Get_ChargerManufacturer, 7, 2},
        {"BatteryProfile 5", parameter_Set_BatteryProfile, parameter_Get_BatteryProfile, 5, 61},
        {"BatteryProfile 0", parameter_Set_BatteryProfile, parameter_Get_BatteryProfile, 0, 61},
        {"Timezone 347", parameter_Set_Timezone, parameter_Get_Timezone, 347, 51},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ino_t before = file_inode();
        EXPECT_EQ(c.set(c.number), PARAMETER_REJECTED);
        EXPECT_EQ(c.get(), c.stays);
        EXPECT_EQ(file_inode(), before);
    }
    EXPECT_EQ(notifications(), 0);
}

TEST_F(Accessor, ListedSettersStoreTheTextOfTheNumber)
{
    EXPECT_EQ(parameter_Set_BatteryProfile(187), PARAMETER_OK);
    EXPECT_EQ(parameter_Get_BatteryProfile(), 187);
    EXPECT_EQ(parameter_Set_LogPriority(8), PARAMETER_OK);
    EXPECT_EQ(parameter_Set_ChargerManufacturer(1), PARAMETER_OK);
    EXPECT_NE(file().find(R"("BatteryProfile":"187")"), std::string::npos);
    EXPECT_NE(file().find(R"("LogPriority":"Disabled")"), std::string::npos);
    EXPECT_NE(file().find(R"("ChargerManufacturer":"SPE")"), std::string::npos);
}

TEST_F(Accessor, UnchangedValuesSaveAndNotifyNothing)
{
    const ino_t before = file_inode();
    EXPECT_EQ(parameter_Set_USBPID(792), PARAMETER_OK);
    EXPECT_EQ(parameter_Set_Model("New R640"), PARAMETER_OK);
    EXPECT_EQ(parameter_Set_SyslogToSerialEnable(true), PARAMETER_OK);
    EXPECT_EQ(parameter_Set_LogPriority(1), PARAMETER_OK);
    EXPECT_EQ(parameter_Set_BatteryProfile(61), PARAMETER_OK);
    EXPECT_EQ(parameter_Set_General_Installed(false), PARAMETER_OK);
    EXPECT_TRUE(parameter_Get_General_Installed());
    EXPECT_EQ(file_inode(), before);
    EXPECT_FALSE(board.exists(FILE_PATH));
    EXPECT_EQ(notifications(), 0);
}

TEST_F(Accessor, ChangesAndRejectionsSaveAndNotifyOnce)
{
    struct Case {
        const char *name;
        parameter_Result_t (*set)(void);
        parameter_Result_t result;
    };
    const Case cases[] = {
        {"changed integer", [] { return parameter_Set_USBPID(800); }, PARAMETER_OK},
        {"below minimum", [] { return parameter_Set_USBPID(-1); }, PARAMETER_REJECTED},
        {"above maximum", [] { return parameter_Set_PresetSelected(5); }, PARAMETER_REJECTED},
        {"changed boolean", [] { return parameter_Set_Wifi(true); }, PARAMETER_OK},
        {"pattern mismatch", [] { return parameter_Set_IMEI("12"); }, PARAMETER_REJECTED},
        {"read-only text", [] { return parameter_Set_MachineAppVersion("1.2.3"); }, PARAMETER_OK},
        {"changed enumeration", [] { return parameter_Set_Brand(4); }, PARAMETER_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ino_t before = file_inode();
        const int notified = notifications();
        EXPECT_EQ(c.set(), c.result);
        EXPECT_NE(file_inode(), before);
        EXPECT_EQ(notifications(), notified + 1);
    }
    EXPECT_EQ(parameter_Get_USBPID(), 800);
    EXPECT_EQ(parameter_Get_PresetSelected(), 0);
    EXPECT_EQ(parameter_Get_IMEI(), "");
    EXPECT_EQ(parameter_Get_MachineAppVersion(), "1.2.3");
    EXPECT_EQ(parameter_Set_Model(nullptr), PARAMETER_REJECTED);
}

TEST_F(Accessor, SeveralIntegersAreSavedTogetherOnce)
{
    const parameter_Row_Id_t rows[] = {PARAMETER_ROW_USBPID, PARAMETER_ROW_ChargingSamples, PARAMETER_ROW_PresetSelected};
    const struct {
        const char *name;
        int32_t values[3];
        parameter_Result_t result;
        int saves;
    } cases[] = {
        {"all stored already", {792, 0, 0}, PARAMETER_OK, 0},
        {"two changed", {800, 7, 0}, PARAMETER_OK, 1},
        {"one refused, the others written", {801, 8, 5}, PARAMETER_REJECTED, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int notified = notifications();
        EXPECT_EQ(parameter_Rows_Set_Integer(rows, c.values, 3), c.result);
        EXPECT_EQ(notifications(), notified + c.saves);
    }
    EXPECT_EQ(parameter_Get_USBPID(), 801);
    EXPECT_EQ(parameter_Get_ChargingSamples(), 8);
    EXPECT_EQ(parameter_Get_PresetSelected(), 0);
    EXPECT_TRUE(std::regex_search(file(), std::regex(R"("ChargingSamples":8 *[,}])"))) << file();
}

TEST_F(Accessor, AvailabilityFollowsTheOptionsInstalled)
{
    EXPECT_FALSE(parameter_Is_Available_DetergentDispense());
    EXPECT_FALSE(parameter_Is_Available_DetergentMeter());
    parameter_Set_DetergentDispense_Installed(true);
    EXPECT_TRUE(parameter_Is_Available_DetergentDispense());
    EXPECT_TRUE(parameter_Is_Available_DetergentMeter());
    EXPECT_FALSE(parameter_Is_Available_RealtimeEvents_IonyxWater());
    EXPECT_FALSE(parameter_Is_Available_IonyxWater());
    parameter_Set_RealtimeEvents_Installed(true);
    EXPECT_TRUE(parameter_Is_Available_RealtimeEvents_IonyxWater());
    EXPECT_FALSE(parameter_Is_Available_IonyxWater());
    EXPECT_TRUE(parameter_Is_Available_Model());
    EXPECT_TRUE(parameter_Is_Available_MachineAppVersion());
}

TEST_F(Accessor, MeterAccessorsArePlainFunctions)
{
    struct Meter {
        int32_t (*get)(void);
        parameter_Result_t (*set)(int32_t);
    };
    const Meter meters[] = {
        {parameter_Get_MachineMeter, parameter_Set_MachineMeter},
        {parameter_Get_PropelMeter, parameter_Set_PropelMeter},
        {parameter_Get_ScrubMeter, parameter_Set_ScrubMeter},
        {parameter_Get_VacuumMeter, parameter_Set_VacuumMeter},
        {parameter_Get_IonyxWaterMeter, parameter_Set_IonyxWaterMeter},
        {parameter_Get_DetergentMeter, parameter_Set_DetergentMeter},
        {parameter_Get_QuietModeMeter, parameter_Set_QuietModeMeter},
    };
    int32_t seconds = 10;
    for (const Meter &meter : meters) {
        EXPECT_EQ(meter.set(seconds), PARAMETER_OK);
        EXPECT_EQ(meter.get(), seconds);
        EXPECT_EQ(meter.set(2000000001), PARAMETER_REJECTED);
        seconds += 10;
    }
}

TEST_F(Accessor, AHandedOutTextOutlivesLaterWrites)
{
    ASSERT_EQ(parameter_Set_Serial("first"), PARAMETER_OK);
    std::string held = parameter_Get_Serial();
    std::thread writer([] {
        for (int i = 0; i < 20; ++i) {
            parameter_Set_Serial(i % 2 ? "odd" : "even");
        }
    });
    std::string seen;
    for (int i = 0; i < 200; ++i) {
        seen = parameter_Get_Serial();
        EXPECT_TRUE(seen == "first" || seen == "odd" || seen == "even") << seen;
    }
    writer.join();
    EXPECT_EQ(held, "first");
    EXPECT_EQ(parameter_Get_Serial(), "odd");
}

} // namespace
