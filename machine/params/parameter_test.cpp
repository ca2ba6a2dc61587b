/*
 * Exercises the parameter store from start to restart: loading a file over the defaults, checked
 * writes by name, saving and notifying, concurrent saves, a killed process and a full partition.
 * Tests usually start the store with init(), change values through typed setters, row setters or
 * parameter_Set_By_Name, and compare what the getters, the saved file and the log say. Calling
 * parameter_Deinit and then init() again plays a restart, which shows what really reached the
 * file. Where timing matters, a SaveHold stops a save just before its write, so the test decides
 * what happens meanwhile.
 */
#include "parameter.h"

#include "parameter_accessors.h"
#include "parameter_id.h"
#include "parameter_test_support.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using ParameterFile = ParameterStoreTest;

// A missing file is logged like an unreadable one, and the store runs on its defaults (USBPID
// 792). Starting neither creates the file nor counts as a change to notify.
TEST_F(ParameterFile, NothingIsWrittenAtStartWithoutAFile)
{
    init();
    EXPECT_FALSE(board.exists(FILE_PATH));
    EXPECT_TRUE(log.contains(LOG_ERR, "Could not parse settings file"));
    EXPECT_EQ(parameter_Get_USBPID(), 792);
    EXPECT_EQ(notifications(), 0);
}

TEST_F(ParameterFile, DefaultsPrintWithTheirWidths)
{
    init();
    save();
    const std::string text = file();
    // rfind with position 0 can match only at the start of the text, so this is a starts-with
    // check, not a search through the whole file.
    EXPECT_EQ(text.rfind(R"({"General":{"Installed":true ,"Model":"New R640","Serial":"Not Set","USBPID":792  ,)", 0), 0u)
        << text.substr(0, 120);
    // The spaces before the commas are part of the expectation. A number is padded to the longest
    // text its limits allow: -180 needs 4 characters, and without limits -2147483648 needs 11.
    // "true" gets one space to equal the length of "false".
    const char *pieces[] = {
        R"("BatteryDeepDischarge":false,)",       // false is never padded
        R"("BatteryCapacity":0,)",                // minimum 0 alone: natural length
        R"("BatteryAverageTime":4  ,)",           // 4 to 120: width 3
        R"("BoardAngleXAxis":0   ,)",             // -180 to 180: width 4
        R"("TemperatureOffset":17000      ,)",    // no limits: width 11
        R"("Cooldown":3          ,)",
        R"("ABWTankEmptyStartTime":0       ,)",   // 0 to 36000000: width 8
        R"("BailMeter":0         ,)",             // 0 to 2000000000: width 10
        R"("IonyxWaterDefaultOn":true ,)",
        R"("Timezone":"America/Chicago",)",
        R"("VariableBail":{"Installed":false},)",
        R"("EcoMode":{"Installed":false,"EcoMode":false}})",
    };
    for (const char *piece : pieces) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    }
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(notifications(), 1);
}

struct LoadCase {
    const char *name;
    const char *file;      // nullptr: no file
    const char *temporary; // nullptr: no ".tmp" file
    int32_t usbpid;        // General/USBPID after the load
    bool parse_error;      // "Could not parse settings file" logged
};

// GoogleTest finds this function by argument lookup and prints the case's name with a failure,
// instead of the raw bytes of the struct.
void PrintTo(const LoadCase &c, std::ostream *out)
{
    *out << c.name;
}

class ParameterLoad : public ParameterStoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ParameterLoad, Merges)
{
    const LoadCase &c = GetParam();
    // Has to come before init(), because the load that looks for the temporary file happens during
    // the start.
    if (c.temporary != nullptr) {
        board.write(std::string(FILE_PATH) + ".tmp", c.temporary);
    }
    init(c.file);
    EXPECT_EQ(parameter_Get_USBPID(), c.usbpid);
    EXPECT_EQ(log.contains(LOG_ERR, "Could not parse settings file"), c.parse_error);
}

// The temporary file counts only when there is no settings file at all: beside a damaged one it is
// ignored and the defaults stand. A top-level array parses, so nothing is logged as a parse error,
// yet it has no members to merge. Of two spellings of one name the first in the file wins, here 5
// and not 6.
const LoadCase load_cases[] = {
    {"NoFileNoTemporary", nullptr, nullptr, 792, true},
    {"OnlyTheTemporary", nullptr, R"({"General":{"USBPID":7}})", 7, false},
    {"DamagedFileBesideAGoodTemporary", R"({"General":{"USBPID":)", R"({"General":{"USBPID":7}})",
     792, true},
    {"EmptyFile", "", nullptr, 792, true},
    {"GoodFile", R"({"General":{"USBPID":1234 }})", nullptr, 1234, false},
    {"LowerCaseNames", R"({"general":{"usbpid":100}})", nullptr, 100, false},
    {"FirstOfTwoSpellingsCounts", R"({"General":{"usbpid":5,"USBPID":6}})", nullptr, 5, false},
    {"NotAnObject", "[1,2]", nullptr, 792, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, ParameterLoad, ::testing::ValuesIn(load_cases),
                         [](const ::testing::TestParamInfo<LoadCase> &info) {
                             // The case's name becomes part of the test's name, where GoogleTest
                             // takes only letters, digits and underscores; new cases must be named
                             // without spaces or dashes.
                             return std::string(info.param.name);
                         });

TEST_F(ParameterFile, LowerCaseNamesAreWrittenBackInTheirDefinedSpelling)
{
    init(R"({"general":{"usbpid":100}})");
    // The log already uses the defined spelling, although the file said "general" and "usbpid":
    // the load matches names ignoring case, then works with the definition's own names.
    EXPECT_TRUE(log.contains(LOG_INFO, "Loaded parameter General::USBPID\n"));
    save();
    EXPECT_NE(file().find(R"({"General":{"Installed":true ,"Model":"New R640","Serial":"Not Set","USBPID":100  ,)"),
              std::string::npos);
}

TEST_F(ParameterFile, UndefinedMembersAreDroppedAtTheNextSave)
{
    // Mixes an unknown member, an unknown option and a good member, so the test also shows that
    // the unknown ones do not stop "S-17" from loading. A save prints the store's own tree, which
    // the unknown names never entered.
    init(R"({"General":{"Bogus":1,"Serial":"S-17"},"Nowhere":{"Installed":true}})");
    EXPECT_EQ(parameter_Get_Serial(), "S-17");
    save();
    EXPECT_EQ(file().find("Bogus"), std::string::npos);
    EXPECT_EQ(file().find("Nowhere"), std::string::npos);
    EXPECT_NE(file().find(R"("Serial":"S-17")"), std::string::npos);
}

TEST_F(ParameterFile, MembersThatBreakTheirDefinitionKeepTheirDefaults)
{
    struct Bad {
        const char *option;
        const char *key;
    };
    // Each entry has one broken member in the text below, with the reason beside it. When a member
    // is added here, its broken value has to be added to the text and its default to the checks
    // after the loop.
    const Bad bad[] = {
        {"General", "USBPID"},               // above its maximum
        {"General", "Model"},                // a number for a text
        {"General", "Brand"},                // not in its list
        {"General", "SyslogToSerialEnable"}, // a text for a boolean
        {"General", "PresetSelected"},       // below its minimum
        {"Battery", "BatteryProfile"},       // not a profile of its array
        {"Telemetry", "LastScrubDate"},      // does not match its pattern
        {"Telemetry", "Timezone"},           // not a zone of the list
        {"Telemetry", "ImpactDetectionThreshold"}, // a boolean for an integer
        {"General", "Installed"},            // General is always installed
        {"Telemetry", "AccelerometerName"},  // not UTF-8
        {"General", "FlashTest"},            // over the 53 bytes of a text with an id
        {"Telemetry", "ThingKey"},           // over the 1024 bytes of a text without one
        {"Telemetry", "RemoteLogIP"},        // cut at a NUL
        {"Telemetry", "TemperatureOffset"},  // a fraction for an integer
    };
    const std::string text =
        R"({"General":{"Installed":false,"USBPID":70000,"Model":5,"Brand":"Acme","SyslogToSerialEnable":"yes",)"
        R"("PresetSelected":-1,"Serial":"kept","FlashTest":")" + std::string(54, 'f') + R"("},)"
        R"("Battery":{"BatteryProfile":"5","BatteryCapacity":220},)"
        R"("Telemetry":{"LastScrubDate":"0,1,1","Timezone":"Mars/Base","IMEI":"",)"
        R"("AccelerometerName":"bad)" "\xff\xfe" R"(","ThingKey":")" + std::string(1025, 't') + R"(",)"
        R"("RemoteLogIP":"1.2.3.4\u00005","TemperatureOffset":1.5,)"
        R"("ImpactDetectionThreshold":true,"ICCID":"8901260000000000001"}})";
    init(text.c_str());
    for (const Bad &b : bad) {
        EXPECT_TRUE(log.contains(LOG_ERR, std::string("Invalid parameter ") + b.option + "::" +
                                              b.key + " in settings file, default kept"))
            << b.key;
    }
    EXPECT_EQ(parameter_Get_USBPID(), 792);
    EXPECT_EQ(parameter_Get_Model(), "New R640");
    EXPECT_EQ(parameter_Get_Brand(), 0);
    EXPECT_TRUE(parameter_Get_SyslogToSerialEnable());
    EXPECT_EQ(parameter_Get_PresetSelected(), 0);
    // A profile reads back as its own number, 61, whereas Brand and Timezone read back as the
    // position of their entry, 0 and 51.
    EXPECT_EQ(parameter_Get_BatteryProfile(), 61);
    EXPECT_EQ(parameter_Get_LastScrubDate(), "1,1,1");
    EXPECT_EQ(parameter_Get_Timezone(), 51);
    EXPECT_EQ(parameter_Get_ImpactDetectionThreshold(), 8192);
    EXPECT_EQ(parameter_Get_AccelerometerName(), "not_set");
    EXPECT_EQ(parameter_Get_FlashTest(), "");
    EXPECT_EQ(parameter_Get_ThingKey(), "QX5");
    EXPECT_EQ(parameter_Get_RemoteLogIP(), "0.0.0.0");
    EXPECT_EQ(parameter_Get_TemperatureOffset(), 17000);
    // The rest of the file still loads; an empty default stands although it fails its pattern.
    EXPECT_EQ(parameter_Get_Serial(), "kept");
    EXPECT_EQ(parameter_Get_BatteryCapacity(), 220);
    EXPECT_EQ(parameter_Get_ICCID(), "8901260000000000001");
    EXPECT_FALSE(log.contains(LOG_ERR, "Invalid parameter Telemetry::IMEI in settings file, default kept"));
    // The next save replaces the refused values in the file with the defaults, so 70000 becomes
    // 792 again.
    save();
    EXPECT_NE(file().find(R"({"General":{"Installed":true ,)"), std::string::npos);
    EXPECT_NE(file().find(R"("USBPID":792  ,)"), std::string::npos);
}

TEST_F(ParameterFile, AFileSavedByTheStoreLoadsBackWhole)
{
    init();
    parameter_Set_USBPID(4242);
    parameter_Set_Model("R2");
    parameter_Set_Timezone(262);
    parameter_Set_Telemetry_Installed(true);
    // No explicit save is needed: each setter returns once its change is in the file, so the text
    // read here holds all four.
    const std::string saved = file();
    parameter_Deinit();
    // Without clearing, the parse error logged by the first start, which had no file, would make
    // the check after the second start fail.
    log.clear();
    init();
    EXPECT_FALSE(log.contains(LOG_ERR, "Could not parse settings file"));
    for (const std::string &text : log.texts()) {
        EXPECT_EQ(text.rfind("Invalid", 0), std::string::npos) << text;
    }
    EXPECT_EQ(parameter_Get_USBPID(), 4242);
    EXPECT_EQ(parameter_Get_Model(), "R2");
    EXPECT_STREQ(parameter_Timezone_To_String(parameter_Get_Timezone()), "Europe/Berlin");
    EXPECT_TRUE(parameter_Get_Telemetry_Installed());
    save();
    // Byte for byte, padding and member order included: loading a file and saving it again changes
    // nothing.
    EXPECT_EQ(file(), saved);
}

struct NamedWrite {
    const char *option;
    const char *key;
    const char *value; // JSON text of the value item
    parameter_Result_t result;
    const char *message;
};

class SetByName : public ParameterStoreTest {
protected:
    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        init();
        // A write by name to an option that is not installed is refused, so the Telemetry cases
        // need this. The setter also saves, so a file exists before the tests begin to compare
        // inodes.
        ASSERT_EQ(parameter_Set_Telemetry_Installed(true), PARAMETER_OK);
    }

    // Parses the value from JSON text, so a case can give any type, a wrong one included. The item
    // stays the caller's and is deleted after the call. Within this fixture the name hides the
    // POSIX write().
    parameter_Result_t write(const char *option, const char *key, const char *value_text,
                             char *message, size_t size)
    {
        json_Item_t *value = json_Parse(value_text);
        parameter_Result_t result = parameter_Set_By_Name(option, key, value, message, size);
        json_Delete(value);
        return result;
    }
};

TEST_F(SetByName, ChecksAndTheirMessages)
{
    // These strings must live as long as the table below, which keeps only the pointers from
    // c_str().
    const std::string text53(53, 'a');
    const std::string text54(54, 'a');
    const std::string json53 = "\"" + text53 + "\"";
    const std::string json54 = "\"" + text54 + "\"";
    // Cases with two faults pin the order of the checks: Battery/Bogus is told as not installed,
    // not as unknown. Names must match exactly here, unlike in a file's load. "Installed" itself
    // can be written while its option is out, and once that case has run, the BatteryProfile cases
    // after it reach their own check.
    const NamedWrite cases[] = {
        {"General", "Model", "null", PARAMETER_REJECTED, "expected value, got 'null'"},
        {"general", "Model", "\"x\"", PARAMETER_REJECTED, "Unknown option 'general'"},
        {"Nowhere", "Model", "\"x\"", PARAMETER_REJECTED, "Unknown option 'Nowhere'"},
        {"Battery", "BatteryCapacity", "5", PARAMETER_REJECTED,
         "Option 'Battery' not installed, parameter 'BatteryCapacity' not available"},
        {"Battery", "Bogus", "5", PARAMETER_REJECTED,
         "Option 'Battery' not installed, parameter 'Bogus' not available"},
        {"Battery", "installed", "true", PARAMETER_REJECTED,
         "Option 'Battery' not installed, parameter 'installed' not available"},
        {"General", "usbpid", "5", PARAMETER_REJECTED, "Unknown parameter 'usbpid'"},
        {"General", "MachineAppVersion", "\"1.0\"", PARAMETER_REJECTED,
         "'MachineAppVersion' is read-only"},
        {"General", "Model", "5", PARAMETER_REJECTED, "'Model' expected string"},
        {"General", "Brand", "true", PARAMETER_REJECTED, "'Brand' expected string"},
        {"General", "Model", json54.c_str(), PARAMETER_REJECTED,
         "'Model' parameter with 'sarnithId' cannot exceed 53 characters"},
        {"General", "Model", json53.c_str(), PARAMETER_OK, ""},
        {"General", "UIBoardKernelVersion", "\"x\"", PARAMETER_REJECTED,
         "'UIBoardKernelVersion' is read-only"},
        {"Telemetry", "ThingKey", json54.c_str(), PARAMETER_OK, ""}, // no id: the longer limit
        {"General", "PresetSelected", "4", PARAMETER_OK, ""},
        {"General", "PresetSelected", "5", PARAMETER_REJECTED,
         "Attempted to set to 5, but maximum value is 4"},
        {"General", "PresetSelected", "-1", PARAMETER_REJECTED,
         "Attempted to set to -1, but minimum value is 0"},
        {"General", "PresetSelected", "\"3000000000\"", PARAMETER_REJECTED, "'PresetSelected' expected integer"},
        {"General", "LockMode", "\"4\"", PARAMETER_REJECTED, "Allowed values are: '1' '2' '3'"},
        {"General", "LockMode", "\"3\"", PARAMETER_OK, ""},
        {"General", "Language", "\"EN-US\"", PARAMETER_REJECTED,
         "Allowed values are: 'en-US' 'en-GB' 'de-DE' 'es-ES' 'fr-FR' 'zn-CH'"},
        {"Telemetry", "LastScrubDate", "\"0,1,1\"", PARAMETER_REJECTED,
         "Attempted to set to '0,1,1', but value must match "
         "'^([1-9]|([1-2][0-9]|(3[0-1]))),([1-9]|[1][0-2]),([1-9]|[1-9][0-9])$'"},
        {"Telemetry", "LastScrubDate", "\"31,12,99\"", PARAMETER_OK, ""},
        {"Telemetry", "WifiSSID", "\"a;b\"", PARAMETER_REJECTED,
         "Attempted to set to 'a;b', but value must match '^[^'\";]*$'"},
        {"Telemetry", "BoardID", "\"0123456789ABCDEF0123456789ABCDEF\"", PARAMETER_REJECTED,
         "'BoardID' is read-only"},
        {"Battery", "Installed", "true", PARAMETER_OK, ""},
        {"Battery", "BatteryProfile", "\"5\"", PARAMETER_REJECTED,
         "Allowed values are: '1' '2' '3' '7' '10' '11' '30' '31' '42' '61' '71' '187'"},
        {"Battery", "BatteryProfile", "\"187\"", PARAMETER_OK, ""},
    };
    for (const NamedWrite &c : cases) {
        SCOPED_TRACE(std::string(c.option) + "/" + c.key + " = " + c.value);
        char message[256] = {0};
        EXPECT_EQ(write(c.option, c.key, c.value, message, sizeof message), c.result);
        EXPECT_STREQ(message, c.message);
    }
    // Refused writes after an accepted one must not have disturbed it. LockMode "3" is the third
    // of '1' '2' '3', so its getter gives position 2, while BatteryProfile gives the profile
    // number itself.
    EXPECT_EQ(parameter_Get_Model(), text53);
    EXPECT_EQ(parameter_Get_PresetSelected(), 4);
    EXPECT_EQ(parameter_Get_LockMode(), 2);
    EXPECT_EQ(parameter_Get_LastScrubDate(), "31,12,99");
    EXPECT_EQ(parameter_Get_BatteryProfile(), 187);
}

TEST_F(SetByName, ARefusedPassphraseIsNotPrintedButNamedToTheCaller)
{
    char message[256] = {0};
    // Rejections are also printed on standard output, which is captured here. The passphrase must
    // appear there only as <hidden>, and the SSID, refused for the same pattern, shows that other
    // parameters are printed in full.
    testing::internal::CaptureStdout();
    EXPECT_EQ(write("Telemetry", "WifiPassphrase", "\"se;cret\"", message, sizeof message), PARAMETER_REJECTED);
    EXPECT_EQ(write("Telemetry", "WifiSSID", "\"ne;t\"", message, sizeof message), PARAMETER_REJECTED);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("se;cret"), std::string::npos) << printed;
    EXPECT_NE(printed.find("WifiPassphrase: Attempted to set to '<hidden>'"), std::string::npos) << printed;
    EXPECT_NE(printed.find("WifiSSID: Attempted to set to 'ne;t'"), std::string::npos) << printed;
    // Written once more because the SSID's refusal has overwritten the message. The caller who
    // sent the text gets it back unhidden.
    write("Telemetry", "WifiPassphrase", "\"se;cret\"", message, sizeof message);
    EXPECT_STREQ(message, "Attempted to set to 'se;cret', but value must match '^[^'\";]*$'");
}

TEST_F(SetByName, RejectionTextIsCutToTheBuffer)
{
    // 20 bytes hold the 19 characters of "Allowed values are:" and the terminator, so the list of
    // values is cut away and the text still ends properly. A null buffer of size 0 is accepted
    // too, and the result is the same.
    char message[20] = {0};
    EXPECT_EQ(write("General", "LockMode", "\"9\"", message, sizeof message), PARAMETER_REJECTED);
    EXPECT_STREQ(message, "Allowed values are:");
    EXPECT_EQ(write("General", "LockMode", "\"9\"", nullptr, 0), PARAMETER_REJECTED);
}

// What a value means for each kind; a value of no meaning is refused before anything is written
// or saved, and the stored value stays.
TEST_F(SetByName, TypedValuesAndTheirRefusals)
{
    struct Case {
        const char *key; // TemperatureOffset (no limits), SyslogToSerialEnable (a boolean)
        const char *value;
        bool taken;
        int32_t stored; // when taken
    };
    // A quoted number must be a JSON number from end to end: "1e3" is 1000 and "4.00" is 4, but
    // "012", "+5", "0x10" and any blank are refused. The value must also be whole and fit 32 bits,
    // so 2147483647 is taken and 2147483648 is not. For a boolean, only true and false in any
    // letter case, 0 and 1 have a meaning.
    const Case cases[] = {
        {"TemperatureOffset", "12", true, 12},
        {"TemperatureOffset", "-7", true, -7},
        {"TemperatureOffset", "2.0", true, 2},
        {"TemperatureOffset", "-2147483648", true, INT_MIN},
        {"TemperatureOffset", "\"-3\"", true, -3},
        {"TemperatureOffset", "\"1e3\"", true, 1000},
        {"TemperatureOffset", "\"2147483647\"", true, INT_MAX},
        {"TemperatureOffset", "\"4.00\"", true, 4},
        {"TemperatureOffset", "1.5", false, 0},
        {"TemperatureOffset", "2147483648", false, 0},
        {"TemperatureOffset", "1e400", false, 0},
        {"TemperatureOffset", "\"2.5\"", false, 0},
        {"TemperatureOffset", "\"12abc\"", false, 0},
        {"TemperatureOffset", "\"abc\"", false, 0},
        {"TemperatureOffset", "\" 12\"", false, 0},
        {"TemperatureOffset", "\"12 \"", false, 0},
        {"TemperatureOffset", "\"0x10\"", false, 0},
        {"TemperatureOffset", "\"012\"", false, 0},
        {"TemperatureOffset", "\"+5\"", false, 0},
        {"TemperatureOffset", "\"\"", false, 0},
        {"TemperatureOffset", "\"3000000000\"", false, 0},
        {"TemperatureOffset", "\"nan\"", false, 0},
        {"TemperatureOffset", "\"-inf\"", false, 0},
        {"TemperatureOffset", "\"12\\u0000\"", false, 0},
        {"TemperatureOffset", "true", false, 0},
        {"TemperatureOffset", "[7]", false, 0},
        {"TemperatureOffset", "{}", false, 0},
        {"SyslogToSerialEnable", "false", true, 0},
        {"SyslogToSerialEnable", "true", true, 1},
        {"SyslogToSerialEnable", "0", true, 0},
        {"SyslogToSerialEnable", "1", true, 1},
        {"SyslogToSerialEnable", "\"false\"", true, 0},
        {"SyslogToSerialEnable", "\"TRUE\"", true, 1},
        {"SyslogToSerialEnable", "\"0\"", true, 0},
        {"SyslogToSerialEnable", "\"1\"", true, 1},
        {"SyslogToSerialEnable", "\"yes\"", false, 0},
        {"SyslogToSerialEnable", "\"\"", false, 0},
        {"SyslogToSerialEnable", "5", false, 0},
        {"SyslogToSerialEnable", "0.5", false, 0},
        {"SyslogToSerialEnable", "[true]", false, 0},
        {"SyslogToSerialEnable", "{}", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        const bool integer = strcmp(c.key, "TemperatureOffset") == 0;
        auto stored = [integer] {
            return integer ? parameter_Get_TemperatureOffset() : int32_t{parameter_Get_SyslogToSerialEnable()};
        };
        const int32_t before = stored();
        // A value without meaning must not even cause a rewrite. This differs from an integer
        // outside its limits, whose refusal does save the file again.
        const ino_t file_before = file_inode();
        char message[256] = {0};
        EXPECT_EQ(write(integer ? "Telemetry" : "General", c.key, c.value, message, sizeof message),
                  c.taken ? PARAMETER_OK : PARAMETER_REJECTED);
        if (c.taken) {
            EXPECT_STREQ(message, "");
            EXPECT_EQ(stored(), c.stored);
        } else {
            EXPECT_EQ(std::string(message), "'" + std::string(c.key) + "' expected " +
                                                (integer ? "integer" : "boolean"));
            EXPECT_EQ(stored(), before);
            EXPECT_EQ(file_inode(), file_before);
        }
    }
}

// Texts: UTF-8 without NUL and within the parameter's limit, or refused without a write or save.
TEST_F(SetByName, TextsAreUtf8WithinTheirLimit)
{
    const std::string key1024(1024, 'k');
    const std::string key1025(1025, 'k');
    // In the literals below, "\x9f" and "e" stand apart because e is a hex digit and would
    // otherwise be read as part of the escape. The broken bytes are sent raw inside the JSON text,
    // so the parser lets them through and the store's own check refuses them. The Language case
    // shows that the UTF-8 check comes before the list of allowed values.
    const struct {
        const char *key;
        std::string value; // JSON text of the value
        const char *message; // "" when taken
        std::string stored;  // when taken
    } cases[] = {
        {"Serial", "\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x98\x80\"", "", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x98\x80"},
        {"Serial", "\"caf\\u00e9 \\ud83d\\ude00\"", "", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"Serial", "\"bad\xff\xfe\"", "'Serial' expected UTF-8 text without NUL", ""},
        {"Serial", "\"ab\\u0000cd\"", "'Serial' expected UTF-8 text without NUL", ""},
        {"Serial", "\"\xc0\xaf\"", "'Serial' expected UTF-8 text without NUL", ""},      // overlong "/"
        {"Serial", "\"\xed\xa0\x80\"", "'Serial' expected UTF-8 text without NUL", ""},   // a surrogate half
        {"Serial", "\"\xf4\x90\x80\x80\"", "'Serial' expected UTF-8 text without NUL", ""}, // above U+10FFFF
        {"Serial", "\"\xe2\x9c\"", "'Serial' expected UTF-8 text without NUL", ""},       // cut short
        {"ThingKey", "\"" + key1024 + "\"", "", key1024},
        {"ThingKey", "\"" + key1025 + "\"", "'ThingKey' cannot exceed 1024 characters", ""},
        {"ThingKey", "\"t\xff\"", "'ThingKey' expected UTF-8 text without NUL", ""},
        {"Language", "\"en-US\\u0000x\"", "'Language' expected UTF-8 text without NUL", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        const char *option = strcmp(c.key, "ThingKey") == 0 ? "Telemetry" : "General";
        // Both texts are kept, whichever one the case writes, so a refusal that touched the other
        // would be noticed as well.
        const std::string serial = parameter_Get_Serial();
        const std::string thing_key = parameter_Get_ThingKey();
        const ino_t before = file_inode();
        char message[256] = {0};
        // The table has no column for the result: an empty message stands for an accepted write.
        EXPECT_EQ(write(option, c.key, c.value.c_str(), message, sizeof message),
                  *c.message == '\0' ? PARAMETER_OK : PARAMETER_REJECTED);
        EXPECT_STREQ(message, c.message);
        if (*c.message == '\0') {
            EXPECT_EQ(strcmp(c.key, "ThingKey") == 0 ? parameter_Get_ThingKey() : parameter_Get_Serial(), c.stored);
        } else {
            EXPECT_EQ(parameter_Get_Serial(), serial);
            EXPECT_EQ(parameter_Get_ThingKey(), thing_key);
            EXPECT_EQ(file_inode(), before);
        }
    }
}

// The program's own setters and the writes by id keep the same limits.
TEST_F(SetByName, RowSettersKeepTheSameLimits)
{
    // The read-only mark binds writes by name, not the program: the row setter may store
    // UIBoardKernelVersion. The UTF-8 check and the length limit still hold for it.
    const struct {
        const char *name;
        parameter_Row_Id_t row;
        std::string text;
        bool taken;
    } cases[] = {
        {"53 bytes with an id", PARAMETER_ROW_Serial, std::string(53, 's'), true},
        {"54 bytes with an id", PARAMETER_ROW_Serial, std::string(54, 's'), false},
        {"1024 bytes without", PARAMETER_ROW_ThingKey, std::string(1024, 't'), true},
        {"1025 bytes without", PARAMETER_ROW_ThingKey, std::string(1025, 't'), false},
        {"not UTF-8", PARAMETER_ROW_Serial, "s\xff", false},
        {"a read-only text of the program", PARAMETER_ROW_UIBoardKernelVersion, "Linux 5.10 \xe2\x9c\x93", true},
        {"a read-only text that is not UTF-8", PARAMETER_ROW_UIBoardKernelVersion, "Linux \xfe", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = parameter_Row_Get_Text(c.row);
        const ino_t file_before = file_inode();
        EXPECT_EQ(parameter_Row_Set_Text(c.row, c.text.c_str()), c.taken ? PARAMETER_OK : PARAMETER_REJECTED);
        EXPECT_EQ(parameter_Row_Get_Text(c.row), c.taken ? c.text : before);
        if (!c.taken) {
            EXPECT_EQ(file_inode(), file_before);
        }
    }
    // The limit follows from whether the parameter has an id: Model has one and gets 53 bytes,
    // EndorsementKey has none and gets 1024.
    EXPECT_EQ(parameter_Row_Text_Max(PARAMETER_ROW_Model), 53u);
    EXPECT_EQ(parameter_Row_Text_Max(PARAMETER_ROW_EndorsementKey), 1024u);
}

TEST_F(SetByName, SavesAndNotifiesEachAttemptedChangeOnly)
{
    struct Case {
        const char *key;
        const char *value;
        bool saved;
    };
    // The rows run in order from the defaults, where USBPID is 792. "792.4" is no integer and is
    // dropped before it counts as an attempt, whereas 70000 is a proper integer over the maximum,
    // so it saves and notifies although the value stays 800.
    const Case cases[] = {
        {"USBPID", "792", false},     // equal: nothing
        {"USBPID", "\"792.4\"", false},
        {"USBPID", "800", true},      // changed
        {"USBPID", "70000", true},    // rejected: the unchanged file is rewritten
        {"Serial", "\"Not Set\"", false},
        {"Serial", "\"A1\"", true},
        {"Brand", "\"Vorlund\"", false},
        {"SyslogToSerialEnable", "true", false},
        {"SyslogToSerialEnable", "false", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        const ino_t before = file_inode();
        const int notified = notifications();
        write("General", c.key, c.value, nullptr, 0);
        EXPECT_EQ(file_inode() != before, c.saved);
        // File and notification go together: one notification for each rewrite, the one after the
        // rejected 70000 included, and none without.
        EXPECT_EQ(notifications() - notified, c.saved ? 1 : 0);
    }
    EXPECT_EQ(parameter_Get_USBPID(), 800);
}

TEST_F(ParameterFile, CopiesForTheWebService)
{
    init();
    // The typed setter takes a value for an option that is not installed; the same write by name
    // would be refused.
    ASSERT_EQ(parameter_Set_BatteryCapacity(80), PARAMETER_OK);
    json_Item_t *values = parameter_Get_Values_Copy();
    ASSERT_NE(values, nullptr);
    // In the copy, an option that is not installed shrinks to its Installed member, so the 80 just
    // stored is not visible there. The copy keeps the print widths, as "792  " below shows.
    EXPECT_EQ(print_json(json_Get_Object_Item(values, "Battery")), R"({"Installed":false})");
    EXPECT_EQ(print_json(json_Get_Object_Item(values, "MagneticHead")), R"({"Installed":true})");
    EXPECT_EQ(json_Get_Array_Size(json_Get_Object_Item(values, "General")), 23);
    EXPECT_EQ(print_json(json_Get_Object_Item(json_Get_Object_Item(values, "General"), "USBPID")), "792  ");
    // The copy belongs to the caller. Removing members from it has not touched the store's tree,
    // which still answers 80.
    json_Delete(values);
    // The store itself keeps the whole option.
    EXPECT_EQ(parameter_Get_BatteryCapacity(), 80);
    parameter_Set_Battery_Installed(true);
    values = parameter_Get_Values_Copy();
    // Once the option is installed, the copy shows all 25 of its members again.
    EXPECT_EQ(json_Get_Array_Size(json_Get_Object_Item(values, "Battery")), 25);
    json_Delete(values);

    json_Item_t *definitions = parameter_Get_Definitions_Copy();
    EXPECT_EQ(print_json(definitions), print_json(parameter_Definitions));
    json_Delete(definitions);
}

// The file holds the values tree printed whole, and GET /parameters the web service's values copy
// printed, after each change of a sequence (texts that need escapes, an option installed and left
// out again); the served document never lags behind a change.
TEST_F(ParameterFile, TheFileAndTheServedDocumentAreTheTreesPrinted)
{
    init();
    // The steps only borrow these items, one of them for a single write, and each is deleted at
    // the end of the test.
    json_Item_t *serial = json_Create_String("quote \" backslash \\ tab \t Gr\xc3\xbc\xc3\x9f" "e");
    json_Item_t *yes = json_Create_Bool(1);
    json_Item_t *no = json_Create_Bool(0);
    json_Item_t *capacity = json_Create_Number(123);
    const struct {
        const char *name;
        const char *option;
        const char *key;
        const json_Item_t *value;
    } steps[] = {
        {"defaults", nullptr, nullptr, nullptr},
        {"a text with escapes", "General", "Serial", serial},
        {"an option installed", "Battery", "Installed", yes},
        {"a member of the installed option", "Battery", "BatteryCapacity", capacity},
        {"the option left out again", "Battery", "Installed", no},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        // The first step has no option and stands for a plain save of the defaults, so the file
        // exists and can be compared from the start.
        if (step.option == nullptr) {
            parameter_Save();
        } else {
            char message[128] = {};
            ASSERT_EQ(parameter_Set_By_Name(step.option, step.key, step.value, message, sizeof message),
                      PARAMETER_OK)
                << message;
        }
        EXPECT_EQ(file(), print_json(parameter_Values));
        json_Item_t *copy = parameter_Get_Values_Copy();
        // The served text is compared with a copy taken in the same step, so a text kept from an
        // earlier step would be caught, above all when Battery comes and goes.
        std::string served;
        ASSERT_TRUE(parameter_Values_Text(&served));
        EXPECT_EQ(served, print_json(copy));
        json_Delete(copy);
    }
    // The last step took Battery out again and thereby out of the served document, but the file
    // keeps its members: 123 is still there for the next time the option is installed.
    EXPECT_NE(file().find(R"("BatteryCapacity":123)"), std::string::npos);
    json_Delete(serial);
    json_Delete(yes);
    json_Delete(no);
    json_Delete(capacity);
}

TEST_F(ParameterFile, PrimitivesFindNamesIgnoringLetterCase)
{
    init();
    // The primitives work directly on the trees passed to them, so the caller holds the mutex
    // across the whole sequence. It is released before the getter below is called.
    pthread_mutex_lock(&parameter_Mutex);
    char message[128] = {0};
    EXPECT_EQ(parameter_Write_Integer(5, "general", "USBPID", parameter_Values,
                                      parameter_Definitions, message, sizeof message),
              PARAMETER_OK);
    int32_t value = 0;
    parameter_Read_Integer(&value, "GENERAL", "USBPID", parameter_Values);
    EXPECT_EQ(value, 5);
    // Asking for a number as a string yields no text: the pointer is still null afterwards.
    const char *text = nullptr;
    parameter_Read_String(&text, "general", "usbpid", parameter_Values);
    EXPECT_EQ(text, nullptr);
    // Starts at 7 so that the 0 afterwards proves the read wrote it: an unknown key gives false
    // and does not leave the variable as it was.
    uint8_t flag = 7;
    parameter_Read_Boolean(&flag, "General", "NoSuchKey", parameter_Values);
    EXPECT_EQ(flag, 0);
    pthread_mutex_unlock(&parameter_Mutex);
    EXPECT_EQ(parameter_Get_USBPID(), 5);
    save();
    EXPECT_NE(file().find(R"("USBPID":5    ,)"), std::string::npos);
}

TEST(ParameterDecimalLength, Lengths)
{
    struct Case {
        int32_t value;
        int length;
    };
    // The sign counts as a character, so -180 has length 4. INT_MIN is the edge: ten digits and a
    // sign make 11, and its positive counterpart does not fit in an int32_t.
    const Case cases[] = {{0, 1}, {9, 1}, {-1, 2}, {65535, 5}, {-180, 4}, {INT_MAX, 10}, {INT_MIN, 11}};
    for (const Case &c : cases) {
        EXPECT_EQ(parameter_Decimal_Length(c.value), c.length) << c.value;
    }
}

// The saves: a reader never waits for the file, and concurrent saves end with the newest values.
using ParameterSaves = ParameterStoreTest;

TEST_F(ParameterSaves, AReaderAndAWriterOfTheValuesAreNotKeptWaitingByASlowSave)
{
    init();
    SaveHold hold;
    // The setter returns only after its save, which the hold is stopping, so it needs a thread of
    // its own.
    std::thread saver([] { parameter_Set_BailMeter(1); });
    ASSERT_TRUE(hold.wait_entered(1));
    // The save of BailMeter = 1 stands before its write. A getter and the web service's copy,
    // run on a thread of their own, end while it stands.
    auto reader = std::async(std::launch::async, [] {
        json_Item_t *copy = parameter_Get_Values_Copy();
        const bool copied = copy != nullptr;
        json_Delete(copy);
        // The 1 is already visible to readers although it is not yet written; -1 marks a copy that
        // failed.
        return copied ? parameter_Get_BailMeter() : -1;
    });
    // The limit turns a reader stuck behind the save into a failed check rather than an endless
    // wait.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 1);
    EXPECT_EQ(file(), ""); // nothing written yet
    hold.release();
    saver.join();
    EXPECT_NE(file().find(R"("BailMeter":1         ,)"), std::string::npos);
}

TEST_F(ParameterSaves, SavesWaitForTheWriteInProgressAndTheNewestSnapshotIsWritten)
{
    init();
    SaveHold hold;
    std::thread first([] { parameter_Set_BailMeter(1); });
    ASSERT_TRUE(hold.wait_entered(1));
    // Counted while the first write stands and before it has notified, so the difference of 2 at
    // the end covers that write and the joint one after it.
    const int notified = notifications();
    // While the write of BailMeter = 1 stands, two more changes come (deferred: they return at
    // once). Neither may be written beside the standing write, which would then put the older
    // values back over them.
    EXPECT_EQ(parameter_Row_Set_Number_Deferred(PARAMETER_ROW_ChargerManufacturer,
                                                parameter_ChargerManufacturer_From_String("SPE")),
              PARAMETER_OK);
    EXPECT_EQ(parameter_Row_Set_Boolean_Deferred(PARAMETER_ROW_Charger_Installed, true), PARAMETER_OK);
    // Still one: neither deferred change has started a write beside the standing one.
    EXPECT_EQ(hold.entered(), 1);
    hold.release();
    first.join();
    // The deferred setters returned before their changes were stored, so the file may be read only
    // after this has waited for them.
    parameter_Flush();
    const std::string text = file();
    EXPECT_NE(text.find(R"("BailMeter":1         ,)"), std::string::npos);
    EXPECT_NE(text.find(R"("Charger":{"Installed":true ,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("ChargerManufacturer":"SPE")"), std::string::npos);
    // Two writes: BailMeter 1, then both later changes at once; the snapshot between them, replaced
    // before anybody took it, was never written.
    EXPECT_EQ(hold.entered(), 2);
    EXPECT_EQ(notifications() - notified, 2);
}

TEST_F(ParameterSaves, ManyThreadsSavingLeaveTheFileWithTheLastChangeOfEach)
{
    init();
    // Each thread counts its own parameter up; whatever the interleaving, the file ends with every
    // thread's last value.
    const parameter_Row_Id_t rows[] = {PARAMETER_ROW_BailMeter, PARAMETER_ROW_USBPID,
                                       PARAMETER_ROW_BatteryCapacity, PARAMETER_ROW_Cooldown};
    constexpr int steps = 10;
    std::vector<std::thread> writers;
    for (parameter_Row_Id_t row : rows) {
        writers.emplace_back([row] {
            for (int32_t value = 1; value <= steps; ++value) {
                // Runs from 101 to 110, none of which is a default of these rows, so finding 110
                // after the restart can only come from the file.
                parameter_Row_Set_Integer(row, 100 + value);
            }
        });
    }
    for (std::thread &writer : writers) {
        writer.join();
    }
    // Stops and starts the store so that the values below are read from the file and not from
    // memory.
    parameter_Deinit();
    init();
    for (parameter_Row_Id_t row : rows) {
        EXPECT_EQ(parameter_Row_Get_Integer(row), 100 + steps) << parameter_Row_Table[row].key;
    }
}

TEST_F(ParameterSaves, ChangesMadeDuringAWriteShareTheNextAndEachIsInTheFileWhenItsSetterReturns)
{
    init();
    SaveHold hold;
    std::thread first([] { parameter_Set_BailMeter(1); });
    ASSERT_TRUE(hold.wait_entered(1));
    // While the write of BailMeter = 1 stands, three setters change a parameter each and wait for
    // their save; each reads the file as soon as its setter returns.
    const parameter_Row_Id_t rows[] = {PARAMETER_ROW_USBPID, PARAMETER_ROW_BatteryCapacity,
                                       PARAMETER_ROW_Cooldown};
    constexpr size_t count = sizeof rows / sizeof rows[0];
    // One slot for each thread: no two threads write the same string, and the test reads them only
    // after the joins, so no lock is needed.
    std::string seen[count];
    std::vector<std::thread> setters;
    for (size_t i = 0; i < count; ++i) {
        // i is captured by value because the loop moves on while the thread runs; the rest
        // outlives the threads and is taken by reference.
        setters.emplace_back([&, i] {
            parameter_Row_Set_Integer(rows[i], 101 + static_cast<int32_t>(i));
            seen[i] = file();
        });
    }
    // Every change is in the values tree (a reader sees it) before the standing write goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto all_changed = [&] {
        for (size_t i = 0; i < count; ++i) {
            if (parameter_Row_Get_Integer(rows[i]) != 101 + static_cast<int32_t>(i)) {
                return false;
            }
        }
        return true;
    };
    // Needed for the count of writes below. If the hold were released while a setter had not yet
    // changed its value, that change could miss the shared write and need a third one.
    while (!all_changed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(all_changed());
    hold.release();
    first.join();
    for (std::thread &setter : setters) {
        setter.join();
    }
    // One more write carried all three.
    EXPECT_EQ(hold.entered(), 2);
    for (size_t i = 0; i < count; ++i) {
        // Looks only for the setter's own change in the file it read on return, which is what a
        // returning setter promises.
        const parameter_Row_Def_t &row = parameter_Row_Table[rows[i]];
        json_Item_t *tree = json_Parse(seen[i].c_str());
        const json_Item_t *item = json_Get_Object_Item(
            json_Get_Object_Item(tree, parameter_Option_Table[row.option].name), row.key);
        EXPECT_TRUE(json_Is_Number(item)) << row.key << ": " << seen[i];
        // EXPECT does not stop the test, so a missing item has to be guarded against here before
        // it is read.
        EXPECT_EQ(item ? item->int_value : 0, 101 + static_cast<int32_t>(i)) << row.key;
        json_Delete(tree);
    }
    parameter_Deinit();
    init();
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(parameter_Row_Get_Integer(rows[i]), 101 + static_cast<int32_t>(i));
    }
    EXPECT_EQ(parameter_Get_BailMeter(), 1);
}

TEST_F(ParameterSaves, AKilledProcessLeavesAWholeFileWithEveryChangeItWasToldIsSaved)
{
    // A child process counts BailMeter up and reports each value once its setter returned; it is
    // killed (SIGKILL) in the middle. The file it leaves parses and holds at least the last
    // reported value.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // Forks before the parent starts a store. fork copies only the calling thread, so a store
    // started earlier would reach the child without its saver thread; the child therefore starts
    // its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        if (parameter_Init() != 0) {
            // _exit ends the child without running the test program's exit handlers. The codes 1
            // and 2 count as a normal exit, which the WIFSIGNALED check below tells apart from the
            // kill.
            _exit(1);
        }
        for (int32_t value = 1;; ++value) {
            // Returns once the value is in the file, so a number sent through the pipe afterwards
            // is a promise that the file must keep.
            parameter_Set_BailMeter(value);
            if (write(report[1], &value, sizeof value) != sizeof value) {
                _exit(2);
            }
        }
    }
    // The parent must close its own writing end. While that is open, read() would not report the
    // end of the pipe after the child's death, and the loop that drains it would wait forever.
    close(report[1]);
    int32_t last = 0;
    int32_t value = 0;
    // Waits for 20 reports so that the kill falls into a running series of saves and not into the
    // child's start.
    while (last < 20 && read(report[0], &value, sizeof value) == sizeof value) {
        last = value;
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Values reported after the kill was decided still count: each was saved before it was sent.
    while (read(report[0], &value, sizeof value) == sizeof value) {
        last = value;
    }
    close(report[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(last, 20);

    json_Item_t *tree = json_Parse(file().c_str());
    ASSERT_NE(tree, nullptr) << file();
    json_Delete(tree);
    init();
    EXPECT_FALSE(log.contains(LOG_ERR, "Could not parse settings file"));
    // At least, not equal: the child may have saved one more value and been killed before it could
    // report it. With 25 as the last report, the file may hold 25 or 26.
    EXPECT_GE(parameter_Get_BailMeter(), last);
}

// The store on a data partition filled to its last byte. A person's change (web service, USB,
// console) is answered as not saved and undone; the machine's own is kept and written by the
// saver once space returns, with no further change; the failures are told once.
class ParameterFullPartition : public ParameterStoreTest {
protected:
    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        // Mounted over the data directory before the store starts, so the settings file and its
        // temporary file both lie on the small partition.
        partition = std::make_unique<SmallPartition>(board.path("/mnt/data"), 256 * 1024);
        if (!partition->ready()) {
            // Where such a partition cannot be set up, the test is skipped rather than failed.
            // TearDown still runs then.
            GTEST_SKIP() << partition->why();
        }
        init();
        // Delays of a few milliseconds, so that the saver's repeated tries fit into the run of a
        // test.
        parameter_Retry_Delays_Set(5, 40);
        // Done while there is still room: the tests need an existing file to compare with, and its
        // text is kept before the partition is filled.
        ASSERT_EQ(parameter_Set_Telemetry_Installed(true), PARAMETER_OK); // the file exists
        stored = file();
        ASSERT_TRUE(partition->fill()) << partition->why();
    }
    void TearDown() override
    {
        // The delays outlive the fixture, so they are put back for the tests that follow. The
        // partition goes last, after the base has finished with the files on it.
        parameter_Retry_Delays_Set(1000, 60000);
        ParameterStoreTest::TearDown();
        partition.reset();
    }

    parameter_Result_t web_write(const char *option, const char *key, const char *value_text, std::string *message)
    {
        char text[256] = {};
        json_Item_t *value = json_Parse(value_text);
        const parameter_Result_t result = parameter_Set_By_Name(option, key, value, text, sizeof text);
        json_Delete(value);
        *message = text;
        return result;
    }

    size_t failure_lines() const
    {
        size_t count = 0;
        for (const LogRecord &record : log.records()) {
            // Counts error lines only; "parameters saved again" begins with the same word but is
            // logged as a notice and stays out.
            count += record.priority == LOG_ERR && record.text.rfind("parameters ", 0) == 0;
        }
        return count;
    }

    std::unique_ptr<SmallPartition> partition;
    std::string stored;
};

TEST_F(ParameterFullPartition, APersonsChangeIsAnsweredNotSavedAndUndone)
{
    // The four little-endian bytes of 7, for the id of BailMeter.
    const uint8_t usb_bailmeter[4] = {7, 0, 0, 0};
    // Three ways for a person's change to arrive, each reduced to the same result so that one loop
    // can check them. By id, a failed save answers -1, distinct from the 0 of a refused value.
    const struct {
        const char *name;
        std::function<parameter_Result_t()> change;
    } roads[] = {
        {"web service", [&] {
             std::string message;
             const parameter_Result_t result = web_write("General", "Serial", "\"SN-FULL\"", &message);
             EXPECT_EQ(message, "parameters not saved: No space left on device");
             return result;
         }},
        {"USB link (by id)", [&] {
             const int taken = parameter_Set_By_Id(105, usb_bailmeter, sizeof usb_bailmeter);
             EXPECT_EQ(taken, -1);
             return taken < 0 ? PARAMETER_NOT_SAVED : PARAMETER_OK;
         }},
        {"console (a person's scope)", [&] {
             // While this object lives, setters called here count as a person's changes and report
             // a failed save. Without it, the same kind of setter answers OK on a full partition,
             // as the next test shows.
             parameter_Person_Changes person;
             const parameter_Result_t result = parameter_Set_USBPID(4242);
             EXPECT_EQ(person.not_saved(), 1u);
             return result;
         }},
    };
    for (const auto &road : roads) {
        SCOPED_TRACE(road.name);
        EXPECT_EQ(road.change(), PARAMETER_NOT_SAVED);
        EXPECT_EQ(parameter_Save_Error(), ENOSPC);
        // Checked after each way in, so a failed try that damaged or shortened the old file would
        // be tied to the change that caused it.
        EXPECT_EQ(file(), stored);
    }
    // Nothing of it stays in memory: what the web service shows is what the file holds.
    EXPECT_EQ(parameter_Get_Serial(), "Not Set");
    EXPECT_EQ(parameter_Get_BailMeter(), 0);
    EXPECT_EQ(parameter_Get_USBPID(), 792);
    std::string shown;
    ASSERT_TRUE(parameter_Values_Text(&shown));
    EXPECT_EQ(shown.find("SN-FULL"), std::string::npos);
    // The failed tries must not leave their partly written temporary file behind, where it would
    // take up space on the full partition.
    EXPECT_FALSE(board.exists(std::string(FILE_PATH) + ".tmp"));
    // Three failures, one line.
    EXPECT_EQ(failure_lines(), 1u);
    EXPECT_TRUE(log.contains(LOG_ERR, "parameters not saved: No space left on device"));

    // With room again a person's change is stored and answered OK; the undone ones stay undone.
    partition->release();
    std::string message;
    EXPECT_EQ(web_write("General", "Serial", "\"SN-ROOM\"", &message), PARAMETER_OK);
    EXPECT_NE(file().find("\"SN-ROOM\""), std::string::npos);
    // 4242 was answered as not saved, so a later successful save must not carry it into the file
    // after all.
    EXPECT_EQ(file().find("4242"), std::string::npos);
    // (The saver's own tries meanwhile count too.)
    EXPECT_TRUE(log.wait_for_prefix(LOG_NOTICE, "parameters saved again after ", 0));
}

TEST_F(ParameterFullPartition, TheMachinesOwnChangeIsKeptAndStoredOnceSpaceReturns)
{
    // OK here means that the value was taken, not that it was stored; parameter_Unsaved() tells
    // the difference until a save succeeds.
    EXPECT_EQ(parameter_Set_BailMeter(11), PARAMETER_OK);
    EXPECT_EQ(parameter_Row_Set_Number_Deferred(PARAMETER_ROW_ChargerManufacturer,
                                                parameter_ChargerManufacturer_From_String("SPE")),
              PARAMETER_OK);
    EXPECT_EQ(parameter_Get_BailMeter(), 11);
    EXPECT_TRUE(parameter_Unsaved());
    EXPECT_EQ(file(), stored);
    // The saver keeps trying meanwhile (its back-off here some milliseconds): one line tells it.
    ASSERT_TRUE(log.wait_for(LOG_ERR, "parameters not saved: No space left on device"));
    {
        // A try of the saver may have copied the values before the second change came: had it
        // found room, it would store the first change alone (the next try the second). The second
        // try from here began its copy after the first ended, so it holds both, as every later one.
        SaveHold hold;
        // Released at once, so it holds nothing back and serves only to count the saver's tries
        // from here.
        hold.release();
        ASSERT_TRUE(hold.wait_entered(2));
    }
    partition->release();
    // No further change: the saver's next try stores both.
    ASSERT_TRUE(log.wait_for_prefix(LOG_NOTICE, "parameters saved again after "));
    EXPECT_FALSE(parameter_Unsaved());
    EXPECT_EQ(failure_lines(), 1u);
    // After a restart the values can come only from the file, which proves that both changes were
    // stored and not merely kept in memory.
    parameter_Deinit();
    init();
    EXPECT_EQ(parameter_Get_BailMeter(), 11);
    EXPECT_EQ(parameter_Row_Get_Number(PARAMETER_ROW_ChargerManufacturer),
              parameter_ChargerManufacturer_From_String("SPE"));
}

// However long the back-off has grown, the saver looks at the partition's free bytes each second
// and writes as soon as the file fits again.
TEST_F(ParameterFullPartition, RoomReturningIsSeenWithinASecondWhateverTheBackOff)
{
    // Ten minutes between tries, so a save that follows soon after the release cannot come from
    // the back-off running out. It must be set before the change whose save fails.
    parameter_Retry_Delays_Set(600000, 600000);
    EXPECT_EQ(parameter_Set_BailMeter(12), PARAMETER_OK);
    ASSERT_TRUE(log.wait_for(LOG_ERR, "parameters not saved: No space left on device"));
    partition->release();
    ASSERT_TRUE(log.wait_for_prefix(LOG_NOTICE, "parameters saved again after "));
    EXPECT_NE(file().find(R"("BailMeter":12        ,)"), std::string::npos);
}

// Two failed changes of one row, settled in either order, leave the value from before both.
TEST_F(ParameterFullPartition, FailedChangesOfOneRowGoBackToTheValueBeforeThem)
{
    for (bool newest_first : {false, true}) {
        SCOPED_TRACE(newest_first ? "newest settled first" : "oldest settled first");
        json_Item_t *first = json_Parse("\"A\"");
        json_Item_t *second = json_Parse("\"B\"");
        // These receive the handle of each save. The unsaved variant returns before its save is
        // settled, so both changes can be pending at once, and the PARAMETER_OK below says only
        // that the value was accepted.
        uint64_t save_a = 0;
        uint64_t save_b = 0;
        char message[128];
        ASSERT_EQ(parameter_Set_By_Name_Unsaved("General", "Serial", first, message, sizeof message, &save_a),
                  PARAMETER_OK);
        ASSERT_EQ(parameter_Set_By_Name_Unsaved("General", "Serial", second, message, sizeof message, &save_b),
                  PARAMETER_OK);
        json_Delete(first);
        json_Delete(second);
        EXPECT_EQ(parameter_Get_Serial(), "B");
        // The awkward order is the oldest first. "B" replaced "A", so an undo that simply put back
        // what "B" had replaced would revive "A", which was never stored. Whichever settles first,
        // once both have failed the text must be "Not Set" again, which also gives the second
        // round the same start.
        EXPECT_EQ(parameter_Await_Save(newest_first ? save_b : save_a), ENOSPC);
        EXPECT_EQ(parameter_Await_Save(newest_first ? save_a : save_b), ENOSPC);
        EXPECT_EQ(parameter_Get_Serial(), "Not Set");
    }
}

} // namespace
