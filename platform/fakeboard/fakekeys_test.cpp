// The fake keys and switches against the real input manager on the fake board: what fakekeys
// writes is what the keypad driver and the switch lines give the machine application.
#include "fakekeys.h"

#include "keypad_fixture.h"

#include <linux/input-event-codes.h>

using namespace keypad_test;

namespace {

TEST(FakeKeysNames, EveryKeypadKeyByItsTableNameAndTheShortNames)
{
    // Walks the slots from IN_DOWN_PRESSURE_ADJUST to IN_ONE_STEP in the table the input manager
    // itself uses, so a key added between these two is tested without a change here.
    for (int slot = IN_DOWN_PRESSURE_ADJUST; slot <= IN_ONE_STEP; ++slot) {
        std::string name = inputs_Slot_Config_Table[slot].key_name;
        // A command is split at blanks, so a key name has to be one word: the table's "one step"
        // is typed as "one-step".
        std::replace(name.begin(), name.end(), ' ', '-');
        EXPECT_EQ(fakekeys_Key_Code(name), inputs_Slot_Config_Table[slot].key_code) << name;
    }
    // Two names may share one key, as "vacuum" and "vac-fan" do; "bail" is a switch line and so
    // gives -1 here.
    const struct {
        const char *name;
        int code;
    } cases[] = {
        {"one-step", KEY_L}, {"vacuum", KEY_F}, {"vac-fan", KEY_F}, {"quiet", KEY_J},
        {"detergent", KEY_N}, {"solution", KEY_O}, {"down-pressure", KEY_I}, {"ionyx", KEY_E},
        {"one step", -1},   {"bail", -1},      {"", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fakekeys_Key_Code(c.name), c.code) << c.name;
    }
    EXPECT_EQ(fakekeys_Switch_Line("bail"), 48);
    EXPECT_EQ(fakekeys_Switch_Line("sw-1"), 33);
    EXPECT_EQ(fakekeys_Switch_Line("sw-2"), -1);
}

TEST(FakeKeysRecord, TheBoardsSixteenByteLayout)
{
    std::vector<uint8_t> record = fakekeys_Record(1, 0x0126, -2);
    ASSERT_EQ(record.size(), size_t{INPUTS_KEY_RECORD_SIZE});
    // The first eight bytes hold the time and differ from run to run, so the comparison starts at
    // byte 8: type 1, code 0x0126 as 26 01, and -2 as FE FF FF FF, low bytes first.
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 8, record.end()),
              (std::vector<uint8_t>{0x01, 0x00, 0x26, 0x01, 0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_LT(bytes_Get_U32_LE(&record[4]), 1000000u); // microseconds
}

class FakeKeys : public Keypad {
protected:
    void SetUp() override
    {
        Keypad::SetUp();
        inputs_Set_Callbacks(IN_ONE_STEP, record_active, record_inactive, record_hold);
        inputs_Set_Callbacks(IN_VAC_FAN, record_active, record_inactive, record_hold);
    }
    // Runs one command that is expected to succeed, with a tap time of 0 so that a tap does not
    // hold the test up.
    int fakekeys(const std::string &line)
    {
        std::string error;
        int result = fakekeys_Run(line, 0, &error);
        EXPECT_EQ(error, "") << line;
        return result;
    }
};

TEST_F(FakeKeys, PressAndReleaseReachTheInputManager)
{
    ASSERT_EQ(fakekeys("press one-step"), 0);
    run();
    // The 300 ms between the two run() calls come back as the hold time in "inactive 9 300" and in
    // the log line.
    advance_ms(300);
    run();
    ASSERT_EQ(fakekeys("release one-step"), 0);
    run();
    EXPECT_EQ(calls(), (std::vector<std::string>{"active 9", "inactive 9 300"}));
    EXPECT_EQ(lines(LOG_NOTICE), (std::vector<std::string>{"one step pressed", "one step released after 300ms"}));
}

TEST_F(FakeKeys, TapIsAPressAndARelease)
{
    ASSERT_EQ(fakekeys("tap vacuum"), 0);
    ASSERT_EQ(fakekeys("  "), 0); // a blank line does nothing
    // Press and release are both waiting when the input manager first runs, so it sees them 0 ms
    // apart.
    run();
    EXPECT_EQ(calls(), (std::vector<std::string>{"active 8", "inactive 8 0"}));
}

TEST_F(FakeKeys, BailAndSwitchLinesAsTheInputManagerReadsThem)
{
    inputs_Configure(IN_BAIL_SWITCH, 100, 1); // active high, as the scrub system sets it up
    ASSERT_EQ(fakekeys("press bail"), 0);
    EXPECT_EQ(board.get("/sys/class/gpio/gpio48/value"), "1\n");
    // The state is read before each run(), so it is still 0 after nine samples and turns 1 with
    // the tenth.
    for (int sample = 0; sample < 10; ++sample) {
        EXPECT_EQ(inputs_State(IN_BAIL_SWITCH), 0) << sample; // debounced over ten samples
        run();
    }
    EXPECT_EQ(inputs_State(IN_BAIL_SWITCH), 1);
    ASSERT_EQ(fakekeys("release bail"), 0);
    EXPECT_EQ(board.get("/sys/class/gpio/gpio48/value"), "0\n");
    ASSERT_EQ(fakekeys("line sw-3 0"), 0);
    EXPECT_EQ(board.get("/sys/class/gpio/gpio35/value"), "0\n");
    // No "value.new" may stay behind beside the line's file once a command is done.
    EXPECT_NE(access(board.root().path("/sys/class/gpio/gpio35/value.new").c_str(), F_OK), 0);
}

TEST(FakeKeysErrors, RefusedCommandsSayWhy)
{
    TempBoardRoot root;
    const struct {
        const char *line;
        const char *error;
    } cases[] = {
        {"push one-step", "unknown command \"push\" (press, release, tap, line)"},
        {"press", "usage: press <key>"},
        {"tap one-step now", "usage: tap <key>"},
        {"press one step", "usage: press <key>"},
        {"tap nothing", "unknown key \"nothing\""},
        {"tap bail", "unknown key \"bail\""},
        {"line pedal 1", "unknown switch \"pedal\" (sw-1, sw-3, sw-5, sw-6, bail)"},
        {"line bail 2", "usage: line <switch> <0|1>"},
        {"line bail", "usage: line <switch> <0|1>"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_EQ(fakekeys_Run(c.line, 0, &error), -1) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
    }
    // No key device, and a key fifo that nobody reads: an error, not a hang.
    std::string error;
    // The temporary root has no /dev/input yet, so opening the key device fails; the fifo made
    // next exists but has no reader, which gives the other error text.
    EXPECT_EQ(fakekeys_Run("press one-step", 0, &error), -1);
    EXPECT_EQ(error, root.path("/dev/input/event0") + ": No such file or directory");
    make_dirs(root.path("/dev/input"));
    ASSERT_EQ(mkfifo(root.path("/dev/input/event0").c_str(), 0600), 0);
    EXPECT_EQ(fakekeys_Run("press one-step", 0, &error), -1);
    EXPECT_EQ(error, root.path("/dev/input/event0") + ": No such device or address");
    // No gpio directory was made in this root, so a switch command fails on its own file.
    EXPECT_EQ(fakekeys_Run("press bail", 0, &error), -1);
    EXPECT_EQ(error, root.path("/sys/class/gpio/gpio48/value") + ": No such file or directory");
}

} // namespace
