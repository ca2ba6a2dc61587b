/*
 * Checks writing and reading parameters by numeric id, from the table that maps ids to rows up to
 * the bytes a caller hands in and gets back. The first test compares the id table with the row and
 * option tables; the others run on a started store. There a write passes raw bytes and a length to
 * parameter_Set_By_Id, and the outcome is read back through the by-id buffer, a typed getter or
 * the file's inode. The cases of one test share one store, so what a row expects to find stored
 * often comes from the rows before it.
 */
#include "parameter_id.h"

#include "parameter_accessors.h"
#include "parameter_test_support.h"

#include <cstring>
#include <vector>

namespace {

class ById : public ParameterStoreTest {
protected:
    // init() gets no file here, so a test starts from the defaults with no parameter file on disk;
    // UnassignedIds relies on that when it checks that the file still does not exist.
    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        init();
    }

    static int set_text(uint32_t id, const std::string &text)
    {
        // The size leaves out the string's terminator, so the length alone tells the store where
        // the text ends.
        return parameter_Set_By_Id(id, text.data(), text.size());
    }

    static int set_integer(uint32_t id, std::vector<uint8_t> bytes)
    {
        return parameter_Set_By_Id(id, bytes.data(), bytes.size());
    }

    // The value bytes that get-by-id answers with, and checks the buffer behind them is zero.
    static std::vector<uint8_t> get(uint32_t id)
    {
        uint8_t *buffer = nullptr;
        int n = parameter_Get_By_Id(id, &buffer);
        EXPECT_NE(buffer, nullptr);
        EXPECT_GE(n, 0);
        // Starts at the first byte after the answer, so remains of a longer earlier answer would
        // show. Reading "SN-77" after "New R640" must not leave the "640" in bytes 5 to 7. An
        // answer of 0 bytes has the whole buffer checked.
        for (size_t i = static_cast<size_t>(n); i < PARAMETER_ID_BUFFER_SIZE; ++i) {
            EXPECT_EQ(buffer[i], 0) << "byte " << i;
        }
        // Copies the bytes out, so a result stays valid whatever a later read does with the
        // buffer.
        return std::vector<uint8_t>(buffer, buffer + n);
    }

    static std::vector<uint8_t> bytes(const std::string &text)
    {
        return std::vector<uint8_t>(text.begin(), text.end());
    }
};

TEST(IdMap, MatchesTheDefinitions)
{
    // Starting at 0 and asking for strictly greater ids proves three things at once: no id is 0,
    // none occurs twice, and the table is sorted.
    uint32_t previous = 0;
    for (int i = 0; i < PARAMETER_ID_COUNT; ++i) {
        const parameter_Id_Entry_t &entry = parameter_Id_Map[i];
        const parameter_Row_Def_t &row = parameter_Row_Table[entry.row];
        EXPECT_GT(entry.id, previous);
        previous = entry.id;
        EXPECT_EQ(entry.id, row.id);
        EXPECT_STREQ(entry.key, row.key);
        EXPECT_STREQ(entry.option, parameter_Option_Table[row.option].name);
        // Compares addresses, not contents: the lookup has to return this very entry of the table.
        EXPECT_EQ(parameter_Id_Find(entry.id), &entry);
    }
    // The other direction of the check. The entries have distinct ids and each matches its row, so
    // they stand for distinct rows; equal counts then mean that no row with an id is absent from
    // the map.
    int with_id = 0;
    for (const parameter_Row_Def_t &row : parameter_Row_Table) {
        with_id += row.id != 0;
    }
    EXPECT_EQ(with_id, PARAMETER_ID_COUNT);
    struct Sample {
        uint32_t id;
        const char *option;
        const char *key;
        parameter_Id_Kind_t kind;
    };
    // Fixed expectations written out by hand. The loop above only compares the tables with each
    // other, so it would still pass if an id moved to another parameter in both.
    const Sample samples[] = {
        {1, "General", "Model", PARAMETER_ID_TEXT},
        {26, "Battery", "BatteryProfile", PARAMETER_ID_ENUMERATED},
        {124, "Battery", "Installed", PARAMETER_ID_BOOLEAN},
        {499, "General", "FlashTest", PARAMETER_ID_TEXT},
        {1003, "General", "MachineType", PARAMETER_ID_ENUMERATED},
        {1250, "Telemetry", "LastScrubDate", PARAMETER_ID_TEXT},
        {229, "RealtimeEvents", "IonyxWater", PARAMETER_ID_BOOLEAN},
        {3, "General", "USBPID", PARAMETER_ID_INTEGER},
    };
    for (const Sample &s : samples) {
        const parameter_Id_Entry_t *entry = parameter_Id_Find(s.id);
        ASSERT_NE(entry, nullptr) << s.id;
        EXPECT_STREQ(entry->option, s.option);
        EXPECT_STREQ(entry->key, s.key);
        EXPECT_EQ(entry->kind, s.kind);
    }
}

TEST_F(ById, UnassignedIds)
{
    const uint8_t value[4] = {1, 0, 0, 0};
    // 498 and 500 are the neighbours of the assigned 499, so a lookup that settles for the nearest
    // id would fail here; 0 and 0xFFFFFFFF are the ends of the range.
    for (uint32_t id : {0u, 6u, 145u, 234u, 498u, 500u, 1213u, 2000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(parameter_Set_By_Id(id, value, sizeof value), 0);
        EXPECT_TRUE(get(id).empty());
    }
    EXPECT_FALSE(board.exists(FILE_PATH));
}

// A value is exactly its kind's bytes: a boolean one byte 0 or 1, an integer four; anything else
// is refused before the setter, so neither the value nor the file changes.
TEST_F(ById, BooleansAndIntegersTakeOnlyTheirWidth)
{
    struct Case {
        const char *name;
        uint32_t id;
        std::vector<uint8_t> bytes;
        int result;
        std::vector<uint8_t> stored;
        bool saved;
    };
    // Order matters: each row starts from what the rows above left. Integers are little-endian, so
    // E8 03 00 00 is 0x03E8 = 1000 and 00 00 01 00 is 65536. A wrong width leaves the file alone,
    // while a value of the right width but out of range reaches the setter, which rewrites the
    // unchanged file; hence result 0 together with saved true.
    const Case cases[] = {
        {"Wifi true", 139, {1}, 1, {1}, true},
        {"Wifi 2", 139, {2}, 0, {1}, false},
        {"Wifi 0xFF", 139, {0xFF}, 0, {1}, false},
        {"Wifi false in four bytes", 139, {0, 0, 0, 0}, 0, {1}, false},
        {"Wifi 256 in four bytes", 139, {0, 1, 0, 0}, 0, {1}, false},
        {"Wifi as the text false", 139, bytes("false"), 0, {1}, false},
        {"Wifi no bytes", 139, {}, 0, {1}, false},
        {"Wifi false", 139, {0}, 1, {0}, true},
        {"Wifi false again", 139, {0}, 1, {0}, false},
        {"USBPID 1000", 3, {0xE8, 0x03, 0x00, 0x00}, 1, {0xE8, 0x03, 0x00, 0x00}, true},
        {"USBPID -1 under a minimum of 0", 3, {0xFF, 0xFF, 0xFF, 0xFF}, 0, {0xE8, 0x03, 0x00, 0x00}, true},
        {"USBPID unchanged", 3, {0xE8, 0x03, 0x00, 0x00}, 1, {0xE8, 0x03, 0x00, 0x00}, false},
        {"USBPID three bytes", 3, {0x01, 0x02, 0x00}, 0, {0xE8, 0x03, 0x00, 0x00}, false},
        {"USBPID one byte", 3, {0x10}, 0, {0xE8, 0x03, 0x00, 0x00}, false},
        {"USBPID five bytes", 3, {0x10, 0x00, 0x00, 0x00, 0x55}, 0, {0xE8, 0x03, 0x00, 0x00}, false},
        {"USBPID eight bytes", 3, {0x10, 0, 0, 0, 0, 0, 0, 0}, 0, {0xE8, 0x03, 0x00, 0x00}, false},
        {"USBPID as the text 16", 3, bytes("16"), 0, {0xE8, 0x03, 0x00, 0x00}, false},
        {"USBPID above its maximum", 3, {0x00, 0x00, 0x01, 0x00}, 0, {0xE8, 0x03, 0x00, 0x00}, true},
        {"USBPID 16", 3, {0x10, 0x00, 0x00, 0x00}, 1, {0x10, 0x00, 0x00, 0x00}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A save shows as a new inode, which also reveals a rewrite with the same contents.
        const ino_t before = file_inode();
        EXPECT_EQ(set_integer(c.id, c.bytes), c.result);
        EXPECT_EQ(get(c.id), c.stored);
        EXPECT_EQ(file_inode() != before, c.saved);
    }
    EXPECT_EQ(parameter_Get_USBPID(), 16);
    EXPECT_FALSE(parameter_Get_Wifi());
    EXPECT_EQ(get(21), (std::vector<uint8_t>{0})); // Telemetry/Installed
    ASSERT_EQ(parameter_Set_ChargingVoltageSum(-123456), PARAMETER_OK);
    // 123456 is 0x0001E240; its two's complement is 0xFFFE1DC0, which gives C0 1D FE FF with the
    // lowest byte first.
    EXPECT_EQ(get(1204), (std::vector<uint8_t>{0xC0, 0x1D, 0xFE, 0xFF}));
}

TEST_F(ById, AnIntegerAtAnyAlignment)
{
    // The value 2C 01 00 00 (0x012C = 300) starts one byte into the record. The 0xAA bytes around
    // it would change the result if the read began too early or ran too far.
    uint8_t record[8] = {0xAA, 0x2C, 0x01, 0x00, 0x00, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(parameter_Set_By_Id(3, record + 1, 4), 1);
    EXPECT_EQ(parameter_Get_USBPID(), 300);
}

TEST_F(ById, Texts)
{
    EXPECT_TRUE(get(1).size() == 8 && memcmp(get(1).data(), "New R640", 8) == 0);
    EXPECT_EQ(set_text(2, "SN-77"), 1);
    EXPECT_EQ(parameter_Get_Serial(), "SN-77");
    EXPECT_EQ(get(2), bytes("SN-77"));
    // Read-only by name, but written by id when the pattern matches.
    EXPECT_EQ(set_text(118, "0123456789ABCDEF0123456789ABCDEF"), 1);
    EXPECT_EQ(parameter_Get_BoardID(), "0123456789ABCDEF0123456789ABCDEF");
    // The same digits in lower case fail the pattern, and the upper-case text stored before must
    // survive the refusal.
    EXPECT_EQ(set_text(118, "0123456789abcdef0123456789abcdef"), 0);
    EXPECT_EQ(parameter_Get_BoardID(), "0123456789ABCDEF0123456789ABCDEF");
    // An empty text reads as no bytes, like an unassigned id.
    EXPECT_TRUE(get(499).empty());
}

// Texts by id meet the store's limits: at most 53 bytes, UTF-8, ended by the length, no NUL.
TEST_F(ById, TextLengths)
{
    // Again a sequence: the 53 bytes accepted first must outlive the refused 54, and "ab" must
    // outlive every refusal after it. Trailing NULs are refused, not trimmed.
    const struct {
        const char *name;
        std::vector<char> bytes;
        int result;
        std::string stored;
    } cases[] = {
        {"53 bytes", std::vector<char>(53, 'r'), 1, std::string(53, 'r')},
        {"54 bytes", std::vector<char>(54, 'x'), 0, std::string(53, 'r')},
        {"ab", {'a', 'b'}, 1, "ab"},
        {"NULs after the text", {'c', 'd', '\0', '\0'}, 0, "ab"},
        {"a NUL inside", {'c', 'd', '\0', 'e'}, 0, "ab"},
        {"a lone NUL", {'\0'}, 0, "ab"},
        {"not UTF-8", {'c', '\xff'}, 0, "ab"},
        {"300 bytes", std::vector<char>(300, 'y'), 0, "ab"},
    };
    for (const auto &c : cases) {
        // Exactly the bytes given are read (the sanitizer checks).
        EXPECT_EQ(parameter_Set_By_Id(2, c.bytes.data(), c.bytes.size()), c.result) << c.name;
        EXPECT_EQ(parameter_Get_Serial(), c.stored) << c.name;
    }
    uint8_t *buffer = nullptr;
    EXPECT_EQ(parameter_Get_By_Id(2, &buffer), 2);
    // Building the string without a length works only because a zero byte follows the two bytes of
    // the answer.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer)), "ab");
}

TEST_F(ById, Enumerations)
{
    struct Case {
        const char *name;
        uint32_t id;
        const char *text;
        int result;
        const char *stored;
    };
    // An enumeration is written and read as the text of its entry, with exact letter case. Writing
    // the value already stored still answers 1.
    const Case cases[] = {
        {"ModemModel BG95", 154, "BG95", 1, "BG95"},
        {"ModemModel unknown text", 154, "UNKNOWN", 0, "BG95"},
        {"ModemModel first entry", 154, "NOT_SET", 1, "NOT_SET"},
        {"ModemModel wrong case", 154, "bg96", 0, "NOT_SET"},
        {"BatteryProfile 187", 26, "187", 1, "187"},
        {"BatteryProfile not a profile", 26, "5", 0, "187"},
        {"BatteryProfile equal", 26, "187", 1, "187"},
        {"MachineType", 1003, "Internal Combustion No ECM", 1, "Internal Combustion No ECM"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set_text(c.id, c.text), c.result);
        EXPECT_EQ(get(c.id), bytes(c.stored));
    }
    // The length counts: an entry's text followed by a NUL, or cut short, names no entry.
    std::vector<char> record = {'B', 'G', '9', '6', '\0'};
    // Lengths 5, 3 and 4 of one record stand for "BG96" with a NUL, "BG9" and "BG96"; only the
    // last names an entry. The typed getter then gives the entry's number, 2, not its text.
    EXPECT_EQ(parameter_Set_By_Id(154, record.data(), record.size()), 0);
    EXPECT_EQ(parameter_Set_By_Id(154, record.data(), 3), 0);
    EXPECT_EQ(parameter_Set_By_Id(154, record.data(), 4), 1);
    EXPECT_EQ(parameter_Get_ModemModel(), 2);
}

} // namespace
