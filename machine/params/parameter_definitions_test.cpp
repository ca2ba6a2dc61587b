/*
 * Checks the definition tree and the row lookup against literal names, counts, key orders and
 * printed JSON, so that a change to the rows of parameter_defs.def has to be matched here. Each
 * tree test starts from a freshly built tree and goes from the root to an option, on to its
 * "properties" and then to a definition. Order is checked by walking the child and next links,
 * single values by looking up keys. The lookup test at the end uses no fixture and builds no tree.
 */
#include "parameter_definitions.h"

#include "json_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The tree is one global, so the fixture builds it before each test and releases it afterwards; no
// test sees a tree left by another.
class DefinitionTree : public ::testing::Test {
protected:
    void SetUp() override { parameter_Build_Definitions(); }
    void TearDown() override { parameter_Free_Definitions(); }

    // Returns the keys of the direct children in stored order, without sorting, so comparing the
    // result also checks the order. A null object gives an empty list, which makes a missing
    // definition a failed comparison.
    static std::vector<std::string> keys(const json_Item_t *object)
    {
        std::vector<std::string> names;
        for (const json_Item_t *item = object ? object->child : nullptr; item; item = item->next) {
            names.push_back(item->key);
        }
        return names;
    }

    // Resolves option, then "properties", then key. The names must match in case, unlike those
    // given to parameter_Find_Row.
    static const json_Item_t *definition(const char *option, const char *key)
    {
        const json_Item_t *object = json_Get_Object_Item_Case_Sensitive(parameter_Definitions, option);
        return json_Get_Object_Item_Case_Sensitive(
            json_Get_Object_Item_Case_Sensitive(object, "properties"), key);
    }

    // Counts the given item, the siblings after it and everything below them. The loop follows
    // siblings and only children recurse, so the depth is the nesting of the tree, not the length
    // of a list. For {"type":"boolean","default":true} the result is 3: the object and its two
    // fields.
    static int count_items(const json_Item_t *item)
    {
        int count = 0;
        for (; item; item = item->next) {
            count += 1 + count_items(item->child);
        }
        return count;
    }
};

TEST_F(DefinitionTree, OptionsInOrderWithTheirRowCounts)
{
    struct OptionRows {
        const char *name;
        int rows;
    };
    // Listed in definition order, because the loop below steps through this array and the tree's
    // options together. A new row changes its option's number here and both totals at the end of
    // the test.
    const OptionRows expected[] = {
        {"General", 23}, {"Battery", 25}, {"BatteryWatering", 17}, {"SelfPropel", 14},
        {"Vacuum", 5}, {"Charger", 4}, {"IonyxWater", 16}, {"DownPressureActuator", 11},
        {"DetergentDispense", 13}, {"VariableBail", 1}, {"ParkingBrake", 1},
        {"HeavyDutyMotors", 1}, {"SprayHose", 2}, {"QuietMode", 8}, {"ScrubController", 12},
        {"ScrubRelays", 10}, {"ColorLCD", 3}, {"Telemetry", 77}, {"RealtimeEvents", 14},
        {"LithiumIonBattery", 4}, {"SweepMachineProduct", 23}, {"ScrubMachineProduct", 5},
        {"HopperLift", 3}, {"LeftBrush", 3}, {"RightBrush", 3}, {"MistPump", 2},
        {"ReversingAlarm", 2}, {"VacuumWand", 2}, {"WandPump", 2}, {"FilterShaker", 2},
        {"MainSweep", 1}, {"HEPADustVac", 1}, {"MagneticHead", 1}, {"EcoMode", 2},
    };
    // Fatal on a mismatch, as the walk below relies on one tree option for each expected entry.
    ASSERT_EQ(json_Get_Array_Size(parameter_Definitions), 34);
    int total = 0;
    const json_Item_t *option = parameter_Definitions->child;
    for (const OptionRows &row : expected) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(option, nullptr);
        EXPECT_STREQ(option->key, row.name);
        const json_Item_t *properties = json_Get_Object_Item(option, "properties");
        EXPECT_EQ(json_Get_Array_Size(properties), row.rows);
        // Installed must be the first definition of each option, not merely present.
        EXPECT_STREQ(properties->child->key, "Installed");
        total += row.rows;
        // General is the one option without "required"; the other 33 name Installed as their
        // single required key.
        if (std::string(row.name) == "General") {
            EXPECT_EQ(keys(option), (std::vector<std::string>{"properties", "type"}));
        } else {
            EXPECT_EQ(keys(option), (std::vector<std::string>{"properties", "type", "required"}));
            EXPECT_EQ(print_json(json_Get_Object_Item(option, "required")), "[\"Installed\"]");
        }
        EXPECT_STREQ(json_Get_String_Value(json_Get_Object_Item(option, "type")), "object");
        option = option->next;
    }
    EXPECT_EQ(total, 313);
    // Counts containers and list entries as well as fields. The root, 34 options with "properties"
    // and "type" (34 x 3), and 33 "required" arrays with one text each (33 x 2) make 169; the
    // other 2192 items are the 313 definitions with their fields and list texts.
    EXPECT_EQ(count_items(parameter_Definitions), 2361);
}

TEST_F(DefinitionTree, KeyOrderOfSampleDefinitions)
{
    struct Sample {
        const char *option;
        const char *key;
        std::vector<std::string> keys;
    };
    // The samples differ in which optional fields they have: BatteryCapacity has a minimum but no
    // maximum, EcoMode's Installed has no id. An absent field leaves no key behind, and those
    // present keep one relative order.
    const Sample samples[] = {
        {"Telemetry", "Accelerometer3dBFilter",
         {"description", "type", "enum", "unit", "default", "sarnithId"}},
        {"Telemetry", "BoardID",
         {"description", "type", "pattern", "default", "sarnithId", "readOnly"}},
        {"General", "Installed", {"type", "default", "readOnly"}},
        {"General", "USBPID", {"description", "type", "minimum", "maximum", "default", "sarnithId"}},
        {"Battery", "BatteryProfile", {"description", "type", "array", "default", "sarnithId"}},
        {"Battery", "BatteryCapacity", {"type", "minimum", "unit", "default", "sarnithId"}},
        {"Telemetry", "TemperatureOffset", {"description", "type", "unit", "default"}},
        {"DetergentDispense", "DetergentFlow", {"description", "type", "unit", "default", "readOnly"}},
        {"EcoMode", "Installed", {"type", "default"}},
    };
    for (const Sample &sample : samples) {
        SCOPED_TRACE(sample.key);
        EXPECT_EQ(keys(definition(sample.option, sample.key)), sample.keys);
    }
}

TEST_F(DefinitionTree, PrintedDefinitions)
{
    struct Printed {
        const char *option;
        const char *key;
        const char *text;
    };
    // Compares whole definitions as compact text, which fixes values and JSON types along with the
    // order. LockMode's choices look like numbers but are strings, WifiSSID keeps its empty
    // default as "", and the quote in its pattern is printed escaped.
    const Printed cases[] = {
        {"General", "USBPID",
         R"({"description":"USB PID","type":"integer","minimum":0,"maximum":65535,"default":792,"sarnithId":3})"},
        {"General", "Installed", R"({"type":"boolean","default":true,"readOnly":true})"},
        {"General", "LockMode",
         R"({"type":"string","enum":["1","2","3"],"default":"1","sarnithId":41})"},
        {"Telemetry", "BoardAngleXAxis",
         R"({"description":"Rotation about board X-axis to transform accelerometer to machine coordinates.","type":"integer","minimum":-180,"maximum":180,"unit":"degrees","default":0})"},
        {"Telemetry", "WifiSSID",
         R"({"description":"SSID of wifi network to connect to when wifi is operating in client mode","type":"string","pattern":"^[^'\";]*$","default":"","sarnithId":142})"},
        {"Telemetry", "LogCANSDONode",
         R"({"description":"Log specified node if LogCANSDOData is enabled. Only specified node 0xXX or if set to 0x00 log all nodes. ","type":"integer","minimum":0,"maximum":255,"default":0,"sarnithId":148})"},
        {"MagneticHead", "Installed", R"({"type":"boolean","default":true,"sarnithId":108})"},
    };
    for (const Printed &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(print_json(definition(c.option, c.key)), c.text);
    }
}

TEST_F(DefinitionTree, ListsAndTheirDefaults)
{
    struct ListCase {
        const char *option;
        const char *key;
        const char *list;
        int size;
        int default_index;
    };
    // The default is given as a zero-based position: MachineType has 3 entries and its default is
    // the second, index 1. Inserting a text before a default shifts that index as well as the
    // size.
    const ListCase cases[] = {
        {"Telemetry", "Timezone", "enum", 347, 51},
        {"General", "LogPriority", "enum", 9, 1},
        {"General", "MachineType", "enum", 3, 1},
        {"Battery", "BatteryProfile", "array", 12, 9},
        {"Charger", "ChargerManufacturer", "enum", 3, 2},
        {"Telemetry", "CellRegistrationStatus", "enum", 6, 4},
        {"ScrubMachineProduct", "ScrubHeadSize", "enum", 4, 0},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.key);
        const json_Item_t *def = definition(c.option, c.key);
        const json_Item_t *list = json_Get_Object_Item(def, c.list);
        // Fatal, so that the default's index is only used on a list of the expected length.
        ASSERT_EQ(json_Get_Array_Size(list), c.size);
        EXPECT_STREQ(json_Get_String_Value(json_Get_Array_Item(list, c.default_index)),
                     json_Get_String_Value(json_Get_Object_Item(def, "default")));
    }
    // Checks both ends of the longest list in this test: 347 entries, so the last index is 346.
    const json_Item_t *zones = json_Get_Object_Item(definition("Telemetry", "Timezone"), "enum");
    EXPECT_STREQ(json_Get_String_Value(json_Get_Array_Item(zones, 0)), "Africa/Abidjan");
    EXPECT_STREQ(json_Get_String_Value(json_Get_Array_Item(zones, 346)), "Pacific/Wallis");
    // The profile's list is stored under "array" and must not appear under "enum" too.
    EXPECT_FALSE(json_Has_Object_Item(definition("Battery", "BatteryProfile"), "enum"));
}

TEST_F(DefinitionTree, IdsAreUniqueAndPositive)
{
    std::vector<int> ids;
    for (const json_Item_t *option = parameter_Definitions->child; option; option = option->next) {
        const json_Item_t *properties = json_Get_Object_Item(option, "properties");
        for (const json_Item_t *def = properties->child; def; def = def->next) {
            const json_Item_t *id = json_Get_Object_Item(def, "sarnithId");
            // A row whose id is 0 gets no "sarnithId" field, so only assigned ids are collected.
            if (id != nullptr) {
                EXPECT_GT(id->int_value, 0);
                ids.push_back(id->int_value);
            }
        }
    }
    // The same number as PARAMETER_ID_COUNT, which sizes the id map; the two change together.
    EXPECT_EQ(ids.size(), 229u);
    std::sort(ids.begin(), ids.end());
    // Sorting brings equal ids side by side: 3, 41, 3 becomes 3, 3, 41 and adjacent_find stops at
    // the pair. Uniqueness matters because parameter_Id_Find returns whichever matching entry its
    // search meets first.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(DefinitionTree, InstalledDefaultsAndIds)
{
    for (const json_Item_t *option = parameter_Definitions->child; option; option = option->next) {
        SCOPED_TRACE(option->key);
        const std::string name = option->key;
        const json_Item_t *installed =
            definition(option->key, "Installed");
        // Comparing two booleans checks both directions: these two options must default to true
        // and the other 32 must not.
        EXPECT_EQ(json_Is_True(json_Get_Object_Item(installed, "default")) != 0,
                  name == "General" || name == "MagneticHead");
        // Likewise, exactly these three options have an Installed without an id.
        EXPECT_EQ(json_Has_Object_Item(installed, "sarnithId") == 0,
                  name == "General" || name == "WandPump" || name == "EcoMode");
    }
}

TEST(DefinitionRows, FindRowIgnoresLetterCase)
{
    EXPECT_EQ(parameter_Find_Row("general", "usbpid"), PARAMETER_ROW_USBPID);
    // The key IonyxWater exists under two options, so the option must take part in the match; the
    // key alone would not tell these rows apart.
    EXPECT_EQ(parameter_Find_Row("RealtimeEvents", "IonyxWater"), PARAMETER_ROW_RealtimeEvents_IonyxWater);
    EXPECT_EQ(parameter_Find_Row("IonyxWater", "IonyxWater"), PARAMETER_ROW_IonyxWater);
    EXPECT_EQ(parameter_Find_Row("MainSweep", "Installed"), PARAMETER_ROW_MainSweep_Installed);
    // A known option with an unknown key, an unknown option with a common key, and a null option
    // all give -1.
    EXPECT_EQ(parameter_Find_Row("General", "Bogus"), -1);
    EXPECT_EQ(parameter_Find_Row("Bogus", "Installed"), -1);
    EXPECT_EQ(parameter_Find_Row(nullptr, "Installed"), -1);
}

} // namespace
