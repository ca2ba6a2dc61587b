#include "parameter.h"

#include "parameter_accessors.h"
#include "parameter_test_support.h"

#include <climits>
#include <cstring>

namespace {

using ParameterFile = ParameterStoreTest;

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
    EXPECT_EQ(text.rfind(R"({"General":{"Installed":true ,"Model":"New R640","Serial":"Not Set","USBPID":792  ,)", 0), 0u)
        << text.substr(0, 120);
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

void PrintTo(const LoadCase &c, std::ostream *out)
{
    *out << c.name;
}

class ParameterLoad : public ParameterStoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ParameterLoad, Merges)
{
    const LoadCase &c = GetParam();
    if (c.temporary != nullptr) {
        board.write(std::string(FILE_PATH) + ".tmp", c.temporary);
    }
    init(c.file);
    EXPECT_EQ(parameter_Get_USBPID(), c.usbpid);
    EXPECT_EQ(log.contains(LOG_ERR, "Could not parse settings file"), c.parse_error);
}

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
                             return std::string(info.param.name);
                         });

TEST_F(ParameterFile, LowerCaseNamesAreWrittenBackInTheirDefinedSpelling)
{
    init(R"({"general":{"usbpid":100}})");
    EXPECT_TRUE(log.contains(LOG_INFO, "Loaded parameter General::USBPID\n"));
    save();
    EXPECT_NE(file().find(R"({"General":{"Installed":true ,"Model":"New R640","Serial":"Not Set","USBPID":100  ,)"),
              std::string::npos);
}

TEST_F(ParameterFile, UndefinedMembersAreDroppedAtTheNextSave)
{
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
    };
    init(R"({"General":{"Installed":false,"USBPID":70000,"Model":5,"Brand":"Acme","SyslogToSerialEnable":"yes",)"
         R"("PresetSelected":-1,"Serial":"kept"},)"
         R"("Battery":{"BatteryProfile":"5","BatteryCapacity":220},)"
         R"("Telemetry":{"LastScrubDate":"0,1,1","Timezone":"Mars/Base","IMEI":"",)"
         R"("ImpactDetectionThreshold":true,"ICCID":"8901260000000000001"}})");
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
    EXPECT_EQ(parameter_Get_BatteryProfile(), 61);
    EXPECT_EQ(parameter_Get_LastScrubDate(), "1,1,1");
    EXPECT_EQ(parameter_Get_Timezone(), 51);
    EXPECT_EQ(parameter_Get_ImpactDetectionThreshold(), 8192);
    // The rest of the file still loads; an empty default stands although it fails its pattern.
    EXPECT_EQ(parameter_Get_Serial(), "kept");
    EXPECT_EQ(parameter_Get_BatteryCapacity(), 220);
    EXPECT_EQ(parameter_Get_ICCID(), "8901260000000000001");
    EXPECT_FALSE(log.contains(LOG_ERR, "Invalid parameter Telemetry::IMEI in settings file, default kept"));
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
    const std::string saved = file();
    parameter_Deinit();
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
        ASSERT_EQ(parameter_Set_Telemetry_Installed(true), PARAMETER_OK);
    }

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
    const std::string text53(53, 'a');
    const std::string text54(54, 'a');
    const std::string json53 = "\"" + text53 + "\"";
    const std::string json54 = "\"" + text54 + "\"";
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
        {"Telemetry", "ThingKey", json54.c_str(), PARAMETER_OK, ""}, // no id: no length limit
        {"General", "PresetSelected", "4", PARAMETER_OK, ""},
        {"General", "PresetSelected", "5", PARAMETER_REJECTED,
         "Attempted to set to 5, but maximum value is 4"},
        {"General", "PresetSelected", "-1", PARAMETER_REJECTED,
         "Attempted to set to -1, but minimum value is 0"},
        {"General", "PresetSelected", "\"3000000000\"", PARAMETER_REJECTED,
         "Attempted to set to 2147483647, but maximum value is 4"},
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
    EXPECT_EQ(parameter_Get_Model(), text53);
    EXPECT_EQ(parameter_Get_PresetSelected(), 4);
    EXPECT_EQ(parameter_Get_LockMode(), 2);
    EXPECT_EQ(parameter_Get_LastScrubDate(), "31,12,99");
    EXPECT_EQ(parameter_Get_BatteryProfile(), 187);
}

TEST_F(SetByName, ARefusedPassphraseIsNotPrintedButNamedToTheCaller)
{
    char message[256] = {0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(write("Telemetry", "WifiPassphrase", "\"se;cret\"", message, sizeof message), PARAMETER_REJECTED);
    EXPECT_EQ(write("Telemetry", "WifiSSID", "\"ne;t\"", message, sizeof message), PARAMETER_REJECTED);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("se;cret"), std::string::npos) << printed;
    EXPECT_NE(printed.find("WifiPassphrase: Attempted to set to '<hidden>'"), std::string::npos) << printed;
    EXPECT_NE(printed.find("WifiSSID: Attempted to set to 'ne;t'"), std::string::npos) << printed;
    write("Telemetry", "WifiPassphrase", "\"se;cret\"", message, sizeof message);
    EXPECT_STREQ(message, "Attempted to set to 'se;cret', but value must match '^[^'\";]*$'");
}

TEST_F(SetByName, RejectionTextIsCutToTheBuffer)
{
    char message[20] = {0};
    EXPECT_EQ(write("General", "LockMode", "\"9\"", message, sizeof message), PARAMETER_REJECTED);
    EXPECT_STREQ(message, "Allowed values are:");
    EXPECT_EQ(write("General", "LockMode", "\"9\"", nullptr, 0), PARAMETER_REJECTED);
}

TEST_F(SetByName, IntegersAndBooleansFromJson)
{
    struct Case {
        const char *key; // TemperatureOffset has no limits
        const char *value;
        int32_t stored;
    };
    const Case cases[] = {
        {"TemperatureOffset", "\"2.5\"", 3},
        {"TemperatureOffset", "\"-2.5\"", -3},
        {"TemperatureOffset", "\"1e3\"", 1000},
        {"TemperatureOffset", "\"7 apples\"", 7},
        {"TemperatureOffset", "\"abc\"", 0},
        {"TemperatureOffset", "\" 0x10\"", 16},
        {"TemperatureOffset", "\"\"", 0},
        {"TemperatureOffset", "\"3000000000\"", INT_MAX},
        {"TemperatureOffset", "\"-3000000000\"", INT_MIN},
        {"TemperatureOffset", "\"nan\"", 0},
        {"TemperatureOffset", "\"-inf\"", INT_MIN},
        {"TemperatureOffset", "12", 12},
        {"TemperatureOffset", "true", 1},
        {"TemperatureOffset", "-7", -7},
        {"TemperatureOffset", "false", 0},
        {"TemperatureOffset", "[5]", 0},
        {"TemperatureOffset", "{\"a\":5}", 0},
        {"SyslogToSerialEnable", "\"no\"", 0},
        {"SyslogToSerialEnable", "\"TRUE\"", 1},
        {"SyslogToSerialEnable", "\"yes\"", 0},
        {"SyslogToSerialEnable", "\"1\"", 1},
        {"SyslogToSerialEnable", "\"0\"", 0},
        {"SyslogToSerialEnable", "\"tRuE\"", 1},
        {"SyslogToSerialEnable", "\"\"", 0},
        {"SyslogToSerialEnable", "true", 1},
        {"SyslogToSerialEnable", "1", 0}, // a JSON number is no true
        {"SyslogToSerialEnable", "true", 1},
        {"SyslogToSerialEnable", "false", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        const char *option = strcmp(c.key, "TemperatureOffset") == 0 ? "Telemetry" : "General";
        EXPECT_EQ(write(option, c.key, c.value, nullptr, 0), PARAMETER_OK);
        const int32_t stored = strcmp(c.key, "TemperatureOffset") == 0
                                   ? parameter_Get_TemperatureOffset()
                                   : parameter_Get_SyslogToSerialEnable();
        EXPECT_EQ(stored, c.stored);
    }
}

TEST_F(SetByName, SavesAndNotifiesEachAttemptedChangeOnly)
{
    struct Case {
        const char *key;
        const char *value;
        bool saved;
    };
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
        EXPECT_EQ(notifications() - notified, c.saved ? 1 : 0);
    }
    EXPECT_EQ(parameter_Get_USBPID(), 800);
}

TEST_F(ParameterFile, CopiesForTheWebService)
{
    init();
    ASSERT_EQ(parameter_Set_BatteryCapacity(80), PARAMETER_OK);
    json_Item_t *values = parameter_Get_Values_Copy();
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(print_json(json_Get_Object_Item(values, "Battery")), R"({"Installed":false})");
    EXPECT_EQ(print_json(json_Get_Object_Item(values, "MagneticHead")), R"({"Installed":true })");
    EXPECT_EQ(json_Get_Array_Size(json_Get_Object_Item(values, "General")), 23);
    EXPECT_EQ(print_json(json_Get_Object_Item(json_Get_Object_Item(values, "General"), "USBPID")), "792  ");
    json_Delete(values);
    // The store itself keeps the whole option.
    EXPECT_EQ(parameter_Get_BatteryCapacity(), 80);
    parameter_Set_Battery_Installed(true);
    values = parameter_Get_Values_Copy();
    EXPECT_EQ(json_Get_Array_Size(json_Get_Object_Item(values, "Battery")), 25);
    json_Delete(values);

    json_Item_t *definitions = parameter_Get_Definitions_Copy();
    EXPECT_EQ(print_json(definitions), print_json(parameter_Definitions));
    json_Delete(definitions);
}

TEST_F(ParameterFile, PrimitivesFindNamesIgnoringLetterCase)
{
    init();
    pthread_mutex_lock(&parameter_Mutex);
    char message[128] = {0};
    EXPECT_EQ(parameter_Write_Integer(5, "general", "USBPID", parameter_Values,
                                      parameter_Definitions, message, sizeof message),
              PARAMETER_OK);
    int32_t value = 0;
    parameter_Read_Integer(&value, "GENERAL", "USBPID", parameter_Values);
    EXPECT_EQ(value, 5);
    const char *text = nullptr;
    parameter_Read_String(&text, "general", "usbpid", parameter_Values);
    EXPECT_EQ(text, nullptr);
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
    const Case cases[] = {{0, 1}, {9, 1}, {-1, 2}, {65535, 5}, {-180, 4}, {INT_MAX, 10}, {INT_MIN, 11}};
    for (const Case &c : cases) {
        EXPECT_EQ(parameter_Decimal_Length(c.value), c.length) << c.value;
    }
}

} // namespace
