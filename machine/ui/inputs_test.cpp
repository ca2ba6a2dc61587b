// The input manager on the fake board: debounce windows of the local switches (GPIO line files),
// key events decoded from 16-byte records written to the key device (a pipe, or a plain file),
// and the CAN-fed inputs read from the CAN layer's local copies through the input tables.
#include "composition.h"
#include "keypad_fixture.h"

#include "canmgr.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "water.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace keypad_test;

namespace {

// GPIO numbers of the switch slots 10..14.
unsigned gpio_of(int slot)
{
    // Valid just for slots that have a line: for others the table holds nullptr, which this would
    // dereference. The bail switch gives 32 + 16 = 48.
    const hw_GPIO_t *gpio = inputs_Slot_Config_Table[slot].gpio;
    return gpio->base + gpio->offset;
}

// Fixture for the tests below. Switch tests drive line levels through feed, key tests write
// records to the key device, and CAN tests write object bytes with can_byte; run() then lets the
// input manager process them, though the state readers for CAN slots also answer without a run.
class Inputs : public Keypad {
protected:
    // One 10 ms run per level ('0' or '1' written to the slot's line); returns the states, the
    // settled flags and active times seen after each run.
    struct Trace {
        std::string states;
        std::string settled;
        std::vector<uint32_t> active_ms;
    };
    // The level is written before the run so that this run samples it. Each result string gains
    // one digit per level, so position n of states and settled belongs to position n of levels.
    // The slot must have a GPIO line.
    Trace feed(int slot, const std::string &levels)
    {
        Trace trace;
        for (char level : levels) {
            board.set_gpio_value(gpio_of(slot), std::string(1, level));
            advance_ms(10);
            run();
            trace.states += static_cast<char>('0' + inputs_State(slot));
            trace.settled += static_cast<char>('0' + inputs_Settled(slot));
        }
        return trace;
    }

    // For one-byte objects: it passes the address of a single byte. The two-byte flow object needs
    // an array, as in clear_can.
    static void can_byte(int id, uint8_t value) { canmgr_Object_Write_Local(id, &value); }

    static void clear_can()
    {
        // The objects that the CAN tests write with can_byte. An object newly written by a test
        // belongs here too, or its bits could carry over into the next test.
        const int ids[] = {INPUTS_CAN_ID_ACTUATOR_SWITCHES, INPUTS_CAN_ID_SWITCHES_1, INPUTS_CAN_ID_SWITCHES_2,
                           INPUTS_CAN_ID_PROPEL_SWITCHES,   INPUTS_CAN_ID_ABW_INPUTS, INPUTS_CAN_ID_ABW_STATUS,
                           WATER_CAN_ID_STATUS};
        for (int id : ids) {
            can_byte(id, 0);
        }
        const uint8_t zero[2] = {0, 0};
        canmgr_Object_Write_Local(INPUTS_CAN_ID_ABW_FLOW, zero);
    }

    void SetUp() override
    {
        composition_Hooks_Register(); // the watering unit's mode behind the inputs' hook
        Keypad::SetUp();
        // Comes last, so the tests start from zero bytes whatever the set-up before it left in the
        // local copies.
        clear_can();
    }
};

// The mask has one bit per 10 ms sample, rounded down, with at least one bit and at most 32. So 19
// ms gives 0x1, 20 ms gives 0x3, 100 ms gives ten bits or 0x3FF, and 320 ms and above fill the
// whole word.
TEST(InputsDebounceMask, MillisecondsToWindow)
{
    struct Case {
        uint32_t ms;
        uint32_t mask;
    };
    const Case cases[] = {
        {0, 0x1},       {9, 0x1},       {10, 0x1},        {19, 0x1},         {20, 0x3},
        {80, 0xFF},     {100, 0x3FF},   {310, 0x7FFFFFFF}, {320, 0xFFFFFFFF}, {5000, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(inputs_Debounce_Mask(c.ms), c.mask) << c.ms;
    }
}

// ---- local switches ----

TEST_F(Inputs, DebounceSamples)
{
    struct Case {
        const char *name;
        int slot;
        uint32_t window_ms;
        uint16_t polarity;
        const char *levels;  // line level per 10 ms run
        const char *states;  // inputs_State after each run
        const char *settled; // inputs_Settled after each run
    };
    // State changes when a whole window agrees and otherwise keeps its value; settled is 1 just
    // while the window agrees. With 20 ms, two samples, the levels 11010011 turn active at run 2,
    // ride through the single low at run 3, turn inactive at run 6 after two lows, and turn active
    // again at run 8.
    const Case cases[] = {
        {"ten highs, active high", 14, 100, 1, "1111111111", "0000000001", "0000000001"},
        {"a bounce restarts the window", 14, 100, 1, "1101111111111", "0000000000001", "0000000000001"},
        {"active low reads low as active", 10, 100, 0, "000000000011", "000000000111", "000000000100"},
        {"80 ms window", 14, 80, 1, "111111110", "000000011", "000000010"},
        {"release needs a full window of lows", 14, 20, 1, "11010011", "01111001", "01000101"},
        {"one-sample window follows the line", 13, 10, 0, "0101", "1010", "1111"},
        {"long window of 32 samples", 12, 400, 1, "11111111111111111111111111111111",
         "00000000000000000000000000000001", "00000000000000000000000000000001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        inputs_Init(); // clears the history
        // Follows inputs_Init in each case, so the window and polarity under test are the ones in
        // force for all the samples that follow.
        inputs_Configure(c.slot, c.window_ms, c.polarity);
        // The inactive level depends on the polarity: low for active high, high for active low.
        board.set_gpio_value(gpio_of(c.slot), c.polarity ? "0" : "1");
        // Forty runs exceed the longest window of 32 samples. They are also needed because
        // inputs_Init keeps the state: a case that ended active must be released before the next
        // one uses the same slot.
        for (int i = 0; i < 40; ++i) { // a settled inactive start
            advance_ms(10);
            run();
        }
        ASSERT_EQ(inputs_State(c.slot), 0);
        Trace trace = feed(c.slot, c.levels);
        EXPECT_EQ(trace.states, c.states);
        EXPECT_EQ(trace.settled, c.settled);
    }
}

// The reported time grows by 10 ms for each run whose window is full of active samples, the
// filling one included. Ten highs and five more give 10 + 50 = 60 ms; the ten lows that make up
// the release window add nothing, although 150 ms pass between the two callbacks.
TEST_F(Inputs, ActiveTimeCountsFromTheSampleThatFilledTheWindow)
{
    inputs_Configure(IN_BAIL_SWITCH, 100, 1);
    inputs_Set_Callbacks(IN_BAIL_SWITCH, record_active, record_inactive, record_hold);
    // Nine of the ten samples that a 100 ms window needs, so no callback may run yet.
    feed(IN_BAIL_SWITCH, "111111111");
    EXPECT_TRUE(calls().empty());
    feed(IN_BAIL_SWITCH, "1");
    EXPECT_EQ(calls(), std::vector<std::string>{"active 14"});
    EXPECT_EQ(lines(LOG_NOTICE), std::vector<std::string>{"bail switch input active"});
    feed(IN_BAIL_SWITCH, "11111");
    // Nine lows leave one old high in the window, which is enough to keep the slot active; the
    // tenth low pushes it out.
    feed(IN_BAIL_SWITCH, "000000000");
    EXPECT_EQ(inputs_State(IN_BAIL_SWITCH), 1);
    feed(IN_BAIL_SWITCH, "0");
    EXPECT_EQ(calls(), (std::vector<std::string>{"active 14", "inactive 14 60"}));
    EXPECT_EQ(lines(LOG_NOTICE), (std::vector<std::string>{"bail switch input active", "bail switch input inactive"}));
    // The count starts again from 0 with the next activation.
    feed(IN_BAIL_SWITCH, "1111111111");
    // Just the run that filled the window counted this time, hence 10 and not 70.
    feed(IN_BAIL_SWITCH, "0000000000");
    EXPECT_EQ(calls().back(), "inactive 14 10");
}

// A slot whose log name is "unknown" still debounces and changes state, but its changes are logged
// with the slot number at debug level and leave the notice log alone.
TEST_F(Inputs, SwitchesThisMachineDoesNotReportLogAtDebug)
{
    feed(IN_SW_1, "0000000000"); // active low
    feed(IN_SW_1, "1111111111");
    EXPECT_EQ(lines(LOG_DEBUG), (std::vector<std::string>{
                                    "input active from invalid input for this machine at index 10",
                                    "input inactive from invalid input for this machine at index 10",
                                }));
    EXPECT_TRUE(lines(LOG_NOTICE).empty());
}

// The raw reading takes the line as it is at the call, with no run, window or history in between.
// High is 1 for the active-high bail switch and 0 for the active-low IN_SW_1, and the low level
// gives the reverse.
TEST_F(Inputs, RawStateIsTheLineAgainstThePolarity)
{
    inputs_Configure(IN_BAIL_SWITCH, 100, 1);
    board.set_gpio_value(gpio_of(IN_BAIL_SWITCH), "1");
    board.set_gpio_value(gpio_of(IN_SW_1), "1");
    EXPECT_EQ(inputs_State_Raw(IN_BAIL_SWITCH), 1);
    EXPECT_EQ(inputs_State_Raw(IN_SW_1), 0);
    board.set_gpio_value(gpio_of(IN_BAIL_SWITCH), "0");
    board.set_gpio_value(gpio_of(IN_SW_1), "0");
    EXPECT_EQ(inputs_State_Raw(IN_BAIL_SWITCH), 0);
    EXPECT_EQ(inputs_State_Raw(IN_SW_1), 1);
    // A line that cannot be read counts as high.
    board.remove_gpio(gpio_of(IN_SW_1));
    EXPECT_EQ(inputs_State_Raw(IN_SW_1), 0);
}

// The unused slot is a valid one that stays inactive and reads settled. Numbers outside 0 to 24
// read 0 for settled as well, which tells the two apart.
TEST_F(Inputs, UnusedSlotAndNumbersBeyondTheTable)
{
    run();
    EXPECT_EQ(inputs_State(IN_UNUSED), 0);
    EXPECT_EQ(inputs_Settled(IN_UNUSED), 1);
    EXPECT_EQ(inputs_State_Raw(IN_UNUSED), 0);
    for (int slot : {-1, 25, 26, 1000}) {
        EXPECT_EQ(inputs_State(slot), 0) << slot;
        EXPECT_EQ(inputs_State_Raw(slot), 0) << slot;
        EXPECT_EQ(inputs_Settled(slot), 0) << slot;
    }
}

// At start-up the input task samples the switches before machine control configures the bail
// slot: a released bail reads released from the first sample, and only a pull is logged.
TEST_F(Inputs, ReleasedBailReadsReleasedFromTheStart)
{
    board.set_gpio_value(gpio_of(IN_BAIL_SWITCH), "0");
    // No inputs_Configure follows here, so the polarity comes from the slot table. Read as active
    // low, the twelve lows below would fill a window and report a pull.
    inputs_Init();
    log.clear();
    EXPECT_EQ(feed(IN_BAIL_SWITCH, "000000000000").states, "000000000000");
    EXPECT_EQ(inputs_State_Raw(IN_BAIL_SWITCH), 0);
    EXPECT_TRUE(lines(LOG_NOTICE).empty());
    // The tenth high activates the slot, so the window in force without a configure call is ten
    // samples.
    EXPECT_EQ(feed(IN_BAIL_SWITCH, "1111111111").states, "0000000001");
    EXPECT_EQ(lines(LOG_NOTICE), std::vector<std::string>{"bail switch input active"});
    // The other switches stay active low.
    for (int slot = IN_SW_1; slot < IN_BAIL_SWITCH; ++slot) {
        board.set_gpio_value(gpio_of(slot), "0");
        EXPECT_EQ(inputs_State_Raw(slot), 1) << slot;
        board.set_gpio_value(gpio_of(slot), "1");
    }
}

// Callbacks have to be registered again after inputs_Init, but a switch that was active stays
// active, so a caller cannot take the call as a reset to the inactive state.
TEST_F(Inputs, InitClearsCallbacksButKeepsTheState)
{
    inputs_Configure(IN_BAIL_SWITCH, 100, 1);
    feed(IN_BAIL_SWITCH, "1111111111");
    inputs_Set_Callbacks(IN_BAIL_SWITCH, record_active, record_inactive, record_hold);
    inputs_Callbacks_t set = inputs_Get_Callbacks(IN_BAIL_SWITCH);
    EXPECT_EQ(set.on_active, record_active);
    EXPECT_EQ(set.on_inactive, record_inactive);
    EXPECT_EQ(set.on_hold, record_hold);
    inputs_Init();
    inputs_Callbacks_t cleared = inputs_Get_Callbacks(IN_BAIL_SWITCH);
    EXPECT_EQ(cleared.on_active, nullptr);
    EXPECT_EQ(cleared.on_inactive, nullptr);
    EXPECT_EQ(cleared.on_hold, nullptr);
    EXPECT_EQ(inputs_State(IN_BAIL_SWITCH), 1);
    EXPECT_EQ(inputs_Settled(IN_BAIL_SWITCH), 1);
}

TEST_F(Inputs, TaskRunsTheScanCallbackAndChecksIn)
{
    // Static, so the lambda can count without a capture. It is set to 0 below because it would
    // keep its value if the test were repeated in one process.
    static int scans;
    scans = 0;
    inputs_Set_Scan_Callback([] { ++scans; });
    // Cleared first so that the task itself must set it. Two runs leave it at 1, not 2: the
    // check-in is a flag rather than a counter, while the scan callback runs once in each run.
    rtos_Task_Table()[RTOS_SLOT_INPUTS].checkin.store(0);
    run();
    run();
    EXPECT_EQ(scans, 2);
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_INPUTS].checkin.load(), 1u);
}

// ---- key events ----

TEST_F(Inputs, KeyPressRepeatAndRelease)
{
    // Polarity 1 makes the state read 0 while the key is down and 1 after the release. The
    // callbacks do not follow that inversion: a press calls on_active under either polarity.
    inputs_Configure(IN_ONE_STEP, 80, 1);
    inputs_Set_Callbacks(IN_ONE_STEP, record_active, record_inactive, record_hold);
    keys.key(CODE_ONE_STEP, 1);
    run();
    EXPECT_EQ(inputs_State(IN_ONE_STEP), 0); // down reads the opposite of the polarity
    EXPECT_EQ(inputs_Settled(IN_ONE_STEP), 1);
    EXPECT_EQ(inputs_State_Raw(IN_ONE_STEP), 0); // keys have no raw state
    advance_ms(1000);
    keys.key(CODE_ONE_STEP, 2);
    run();
    advance_ms(500);
    keys.key(CODE_ONE_STEP, 2);
    run();
    advance_ms(250);
    keys.key(CODE_ONE_STEP, 0);
    run();
    EXPECT_EQ(inputs_State(IN_ONE_STEP), 1);
    // Hold and release times are measured from the press, not from the previous repeat: 1000, then
    // 1000 + 500 = 1500, then 1750 at the release.
    EXPECT_EQ(calls(), (std::vector<std::string>{"active 9", "hold 9 1000", "hold 9 1500", "inactive 9 1750"}));
    EXPECT_EQ(lines(LOG_NOTICE), (std::vector<std::string>{"one step pressed", "one step released after 1750ms"}));
    EXPECT_EQ(lines(LOG_DEBUG),
              (std::vector<std::string>{"buzz", "one step held for 1000ms", "one step held for 1500ms"}));
}

// The slot is not configured here, so it has the polarity 0 that its table row gives, and the
// state follows the key directly.
TEST_F(Inputs, WithPolarityZeroAKeyReadsOneWhileDown)
{
    keys.key(CODE_PRESET_1, 1);
    run();
    EXPECT_EQ(inputs_State(IN_PRESET_1), 1);
    keys.key(CODE_PRESET_1, 0);
    run();
    EXPECT_EQ(inputs_State(IN_PRESET_1), 0);
}

// One held key is remembered at a time. The repeat of preset 2 at 300 ms takes over as a press,
// without an inactive call for preset 1; the repeat of preset 1 at 500 ms takes over again and
// restarts its time, so the repeat at 600 ms reports 100 and not 600.
TEST_F(Inputs, RepeatOfAKeyThatIsNotTheHeldOneCountsAsAPress)
{
    inputs_Set_Callbacks(IN_PRESET_1, record_active, record_inactive, record_hold);
    inputs_Set_Callbacks(IN_PRESET_2, record_active, record_inactive, record_hold);
    keys.key(CODE_PRESET_1, 1);
    run();
    advance_ms(300);
    keys.key(CODE_PRESET_2, 2); // never pressed, while preset 1 is the held key
    run();
    advance_ms(200);
    keys.key(CODE_PRESET_1, 2); // preset 2 is the held key now
    run();
    advance_ms(100);
    keys.key(CODE_PRESET_1, 2);
    run();
    EXPECT_EQ(calls(), (std::vector<std::string>{"active 2", "active 3", "active 2", "hold 2 100"}));
}

// Both records are read in the same run and handled in order. The release forgets the held key, so
// the repeat behind it finds none and starts a press, which is logged and called back like a first
// one.
TEST_F(Inputs, LateRepeatAfterTheReleaseIsANewPress)
{
    inputs_Set_Callbacks(IN_IONYX_SWITCH, record_active, record_inactive, record_hold);
    keys.key(CODE_IONYX, 1);
    run();
    advance_ms(1500);
    keys.key(CODE_IONYX, 0);
    keys.key(CODE_IONYX, 2);
    run();
    EXPECT_EQ(calls(), (std::vector<std::string>{"active 6", "inactive 6 1500", "active 6"}));
    EXPECT_EQ(lines(LOG_NOTICE), (std::vector<std::string>{"ionyx switch pressed", "ionyx switch released after 1500ms",
                                                           "ionyx switch pressed"}));
}

// A code with no slot is reported on stderr and clears the held key without calling its
// on_inactive. The next repeat of the vacuum key therefore shows up as a second "active 8" with no
// "inactive 8" before it.
TEST_F(Inputs, UnknownKeyCodeForgetsTheHeldKey)
{
    inputs_Set_Callbacks(IN_VAC_FAN, record_active, record_inactive, record_hold);
    keys.key(CODE_VACUUM, 1);
    run();
    testing::internal::CaptureStderr();
    keys.key(28, 1); // KEY_ENTER feeds no slot
    run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "don't know what to do with key code: 28\n");
    keys.key(CODE_VACUUM, 2); // no key is held any more: a press
    run();
    EXPECT_EQ(calls(), (std::vector<std::string>{"active 8", "active 8"}));
    EXPECT_EQ(lines(LOG_NOTICE), (std::vector<std::string>{"vac fan pressed", "vac fan pressed"}));
}

// A record counts when its type is 1, the key type, and its value is 0 for release, 1 for press or
// 2 for repeat. The others leave no callback and no log line, even though they carry the code of a
// real key.
TEST_F(Inputs, OnlyKeyRecordsCountAndTheirValuesZeroToTwo)
{
    inputs_Set_Callbacks(IN_FAN_QUIET, record_active, record_inactive, record_hold);
    std::vector<uint8_t> bytes;
    // The code and value would make a valid press; the type alone must get these records dropped.
    for (uint16_t type : {0, 2, 3, 4, 17}) { // sync, relative, absolute, misc, LED
        std::vector<uint8_t> r = KeyPipe::record(type, CODE_QUIET, 1);
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    std::vector<uint8_t> odd = KeyPipe::record(1, CODE_QUIET, 3);
    bytes.insert(bytes.end(), odd.begin(), odd.end());
    keys.write_bytes(bytes);
    run();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(log.records().empty());
}

// The decoder must use this fixed layout and not the host's struct input_event, which takes 24
// bytes on a common 64-bit system. Fields are little endian: eight bytes of time, two of type, two
// of code and four of value.
TEST_F(Inputs, RecordsAreDecodedFromTheBoardsSixteenByteLayout)
{
    inputs_Set_Callbacks(IN_DETERGENT_DISPENSE, record_active, record_inactive, record_hold);
    // Seconds, microseconds, type 1, code 49 (0x31), value 1; then a sync record; then the
    // release with value 0 whose other bytes are all set.
    keys.write_bytes({
        0x78, 0x56, 0x34, 0x12, 0x40, 0x42, 0x0f, 0x00, 0x01, 0x00, 0x31, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x78, 0x56, 0x34, 0x12, 0x40, 0x42, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00,
    });
    run();
    // The time fields of the two records differ widely, yet the duration is 0: key times come from
    // the manager's clock, which did not advance, and not from the record.
    EXPECT_EQ(calls(), (std::vector<std::string>{"active 4", "inactive 4 0"}));
}

TEST_F(Inputs, ManyRecordsInOneRunAndTheRestInTheNext)
{
    // 1024 bytes are 64 records a run: 40 press-release pairs with their syncs (160 records)
    // take three runs.
    inputs_Set_Callbacks(IN_SOLUTION_FLOW_ADJUST, record_active, record_inactive, record_hold);
    // Each key() call writes the key record and a sync record, so a full read of 64 records holds
    // 32 key events.
    for (int i = 0; i < 40; ++i) {
        keys.key(CODE_SOLUTION, 1);
        keys.key(CODE_SOLUTION, 0);
    }
    run();
    EXPECT_EQ(calls().size(), 32u);
    run();
    EXPECT_EQ(calls().size(), 64u);
    run();
    // The last 32 of the 160 records bring the remaining 16 events: 32 + 32 + 16 = 80.
    EXPECT_EQ(calls().size(), 80u);
}

// Ten bytes are less than one record. They are consumed and dropped with a message on stderr; if
// they were kept, the press written next would be decoded ten bytes out of place.
TEST_F(Inputs, ShortReadIsReportedAndTheNextRunGoesOn)
{
    inputs_Set_Callbacks(IN_ONE_STEP, record_active, record_inactive, record_hold);
    keys.write_bytes(std::vector<uint8_t>(10, 0));
    testing::internal::CaptureStderr();
    run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("could not read keys: ", 0), 0u) << err;
    keys.key(CODE_ONE_STEP, 1);
    run();
    EXPECT_EQ(calls(), std::vector<std::string>{"active 9"});
}

// A plain file reaches its end where a pipe would just be empty. Reading must carry on from the
// last position, so that the release appended later is found and the press is not decoded twice.
TEST_F(Inputs, KeyDeviceAsAPlainFile)
{
    std::string path = board.root().path("/dev/input/event0");
    // The pipe's name has to go first; writing to the same path would otherwise put the data into
    // the pipe and not create a file.
    unlink(path.c_str());
    board.root().write("/dev/input/event0", "");
    // Opens the device path again, which now names the plain file. The callbacks are set after
    // this call because it clears them.
    inputs_Init();
    inputs_Set_Callbacks(IN_PAD_CHANGE, record_active, record_inactive, record_hold);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> press = KeyPipe::record(1, CODE_PAD_CHANGE, 1);
    ASSERT_EQ(write(fd, press.data(), press.size()), 16);
    testing::internal::CaptureStderr();
    run();
    advance_ms(40);
    std::vector<uint8_t> release = KeyPipe::record(1, CODE_PAD_CHANGE, 0);
    ASSERT_EQ(write(fd, release.data(), release.size()), 16);
    run();
    run(); // at the end of the file: nothing to read
    std::string err = testing::internal::GetCapturedStderr();
    close(fd);
    EXPECT_EQ(calls(), (std::vector<std::string>{"active 7", "inactive 7 40"}));
    EXPECT_NE(err.find("could not read keys"), std::string::npos);
}

// A failed open is reported on stderr by inputs_Init, and the task keeps running without keys: the
// run after it logs nothing.
TEST_F(Inputs, NoKeyDeviceLeavesTheKeysAlone)
{
    unlink(board.root().path("/dev/input/event0").c_str());
    testing::internal::CaptureStderr();
    inputs_Init();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("could not open input device: ", 0), 0u) << err;
    run();
    EXPECT_TRUE(log.records().empty());
}

// ---- CAN-fed inputs ----

TEST_F(Inputs, CanObjectIdsAreTheTableRows)
{
    // The ids are plain positions in canmgr_Object_Table. Inserting or reordering rows there
    // without adjusting the ids would make a slot read another object, which this comparison of
    // index, subindex, node and size catches.
    struct Row {
        int id;
        uint16_t index;
        uint8_t subindex;
        uint8_t node;
        int32_t size;
    };
    const Row rows[] = {
        {INPUTS_CAN_ID_ACTUATOR_SWITCHES, 0x3036, 4, 2, 1}, {INPUTS_CAN_ID_SWITCHES_1, 0x3080, 1, 2, 1},
        {INPUTS_CAN_ID_SWITCHES_2, 0x3080, 2, 2, 1},        {INPUTS_CAN_ID_PROPEL_SWITCHES, 0x30A1, 1, 2, 1},
        {INPUTS_CAN_ID_ABW_INPUTS, 0x3928, 1, 13, 1},       {INPUTS_CAN_ID_ABW_FLOW, 0x3928, 2, 13, 2},
        {INPUTS_CAN_ID_ABW_STATUS, 0x3928, 3, 13, 1},       {WATER_CAN_ID_STATUS, 0x3901, 1, 13, 1},
    };
    for (const Row &r : rows) {
        const canmgr_Object_t &o = canmgr_Object_Table[r.id];
        EXPECT_EQ(o.index, r.index) << r.id;
        EXPECT_EQ(o.subindex, r.subindex) << r.id;
        EXPECT_EQ(o.node, r.node) << r.id;
        EXPECT_EQ(o.size, r.size) << r.id;
    }
}

// State and raw reading come from two different bits of the same byte. Setting just the state bit
// must give state 1 and raw 0, and setting all bits but that one the reverse. For normal slot 19
// the bytes are 0x08 and 0xF7. Normal slot 22 has no row here because it is worked out from
// several bytes.
TEST_F(Inputs, TablesReadTheirBits)
{
    struct Case {
        const inputs_CAN_Row_t *table;
        int slot;
        int id;
        int raw_bit;
        int state_bit;
    };
    const inputs_CAN_Row_t *normal = inputs_CAN_Table_Normal;
    const inputs_CAN_Row_t *manual = inputs_CAN_Table_Manual;
    const Case cases[] = {
        {normal, 16, INPUTS_CAN_ID_SWITCHES_2, 0, 1},        {normal, 17, INPUTS_CAN_ID_SWITCHES_1, 0, 1},
        {normal, 18, INPUTS_CAN_ID_PROPEL_SWITCHES, 0, 1},   {normal, 19, INPUTS_CAN_ID_PROPEL_SWITCHES, 2, 3},
        {normal, 20, INPUTS_CAN_ID_ACTUATOR_SWITCHES, 0, 1}, {normal, 21, INPUTS_CAN_ID_ACTUATOR_SWITCHES, 4, 5},
        {normal, 23, INPUTS_CAN_ID_ABW_INPUTS, 2, 3},        {normal, 24, INPUTS_CAN_ID_ABW_INPUTS, 0, 1},
        {manual, 16, INPUTS_CAN_ID_SWITCHES_2, 0, 1},        {manual, 17, INPUTS_CAN_ID_SWITCHES_2, 4, 5},
        {manual, 18, INPUTS_CAN_ID_SWITCHES_2, 2, 3},        {manual, 19, INPUTS_CAN_ID_SWITCHES_1, 0, 1},
        {manual, 20, INPUTS_CAN_ID_PROPEL_SWITCHES, 0, 1},   {manual, 21, INPUTS_CAN_ID_PROPEL_SWITCHES, 2, 3},
        {manual, 22, INPUTS_CAN_ID_ACTUATOR_SWITCHES, 0, 1}, {manual, 23, INPUTS_CAN_ID_ACTUATOR_SWITCHES, 4, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.table == normal ? "normal" : "manual") + " slot " + std::to_string(c.slot));
        inputs_Set_CAN_Table(c.table);
        // Clears what the previous row wrote, since several rows share an object and a leftover
        // byte would be read by the next slot.
        clear_can();
        EXPECT_EQ(inputs_State(c.slot), 0);
        EXPECT_EQ(inputs_State_Raw(c.slot), 0);
        can_byte(c.id, static_cast<uint8_t>(1u << c.state_bit));
        EXPECT_EQ(inputs_State(c.slot), 1);
        EXPECT_EQ(inputs_State_Raw(c.slot), 0);
        can_byte(c.id, static_cast<uint8_t>(~(1u << c.state_bit)));
        EXPECT_EQ(inputs_State(c.slot), 0);
        EXPECT_EQ(inputs_State_Raw(c.slot), 1);
    }
}

// The lookup goes through the current table at each call, so a swap takes effect at once, without
// a run. The normal table finds the slot in bit 1 of the first switch byte, the manual one in bit
// 5 of the second, 0x20. Without a table, CAN slots read 0.
TEST_F(Inputs, SwappingTheTableChangesWhatTheEstopSlotReads)
{
    can_byte(INPUTS_CAN_ID_SWITCHES_1, 0x02); // normal estop state
    can_byte(INPUTS_CAN_ID_SWITCHES_2, 0x00);
    EXPECT_EQ(inputs_State(IN_ESTOP), 0); // no table yet
    inputs_Set_CAN_Table(inputs_CAN_Table_Normal);
    EXPECT_EQ(inputs_State(IN_ESTOP), 1);
    inputs_Set_CAN_Table(inputs_CAN_Table_Manual);
    EXPECT_EQ(inputs_State(IN_ESTOP), 0);
    can_byte(INPUTS_CAN_ID_SWITCHES_2, 0x20);
    EXPECT_EQ(inputs_State(IN_ESTOP), 1);
    inputs_Set_CAN_Table(nullptr);
    EXPECT_EQ(inputs_State(IN_ESTOP), 0);
    EXPECT_EQ(inputs_State_Raw(IN_ESTOP), 0);
}

// CAN slots have no debounce window: one run with the bit set activates the slot and one run with
// it clear releases it.
TEST_F(Inputs, CanSlotsInTheTaskRunCallbacksAndLog)
{
    inputs_Set_Callbacks(IN_OPERATOR_PRESENCE, record_active, record_inactive, record_hold);
    can_byte(INPUTS_CAN_ID_SWITCHES_2, 0x02);
    run(); // no table: the slot is not touched
    EXPECT_TRUE(calls().empty());
    inputs_Set_CAN_Table(inputs_CAN_Table_Normal);
    run();
    run();
    run();
    can_byte(INPUTS_CAN_ID_SWITCHES_2, 0x00);
    run();
    // The clock does not advance in this test. Active time for these slots is counted as 10 ms per
    // active run, so three runs give 30.
    EXPECT_EQ(calls(), (std::vector<std::string>{"active 16", "inactive 16 30"}));
    EXPECT_EQ(inputs_Settled(IN_OPERATOR_PRESENCE), 1);
    EXPECT_EQ(lines(LOG_NOTICE),
              (std::vector<std::string>{"operator presence input active", "operator presence input inactive"}));
    // Slot 24 has no name on this machine.
    can_byte(INPUTS_CAN_ID_ABW_INPUTS, 0x02);
    run();
    EXPECT_EQ(lines(LOG_DEBUG), std::vector<std::string>{"input active from invalid input for this machine at index 24"});
}

// The watering mode decides which bit reports the empty tank, so the three bytes have to be read
// together. The raw reading of slot 22 is the same value as its state.
TEST_F(Inputs, BatteryWateringModeAndTankEmpty)
{
    struct Case {
        uint8_t status;   // 0x3901/1
        uint8_t inputs;   // 0x3928/1
        uint8_t status_2; // 0x3928/3
        int mode;
        int tank_empty;
    };
    // Status bit 4 gives mode 1, even with bit 5 set (0x30); bit 5 gives mode 2 and bit 6 mode 3.
    // With none of them, input bit 1 or 3 gives mode 0, otherwise the mode is 1. Mode 1 takes the
    // tank from bit 7 of the third byte, mode 2 from status bit 2: 0x20 reads 0 despite 0x80, and
    // 0x24 reads 1 without it. Mode 0 reads 0.
    const Case cases[] = {
        {0x00, 0x00, 0x00, 1, 0}, {0x00, 0x00, 0x80, 1, 1}, {0x04, 0x00, 0x00, 1, 0},
        {0x10, 0x0A, 0x80, 1, 1}, {0x30, 0x00, 0x80, 1, 1}, {0x20, 0x00, 0x80, 2, 0},
        {0x24, 0x00, 0x00, 2, 1}, {0x40, 0x00, 0x00, 3, 0}, {0x44, 0x00, 0x80, 3, 1},
        {0x00, 0x02, 0x80, 0, 0}, {0x04, 0x08, 0x80, 0, 0}, {0x84, 0x01, 0x80, 1, 1},
    };
    inputs_Set_CAN_Table(inputs_CAN_Table_Normal);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.inputs) + " " + std::to_string(c.status_2));
        can_byte(WATER_CAN_ID_STATUS, c.status);
        can_byte(INPUTS_CAN_ID_ABW_INPUTS, c.inputs);
        can_byte(INPUTS_CAN_ID_ABW_STATUS, c.status_2);
        EXPECT_EQ(water_Battery_ABW_Mode(), c.mode);
        EXPECT_EQ(inputs_CAN_ABW_Tank_Empty_State(), c.tank_empty);
        EXPECT_EQ(inputs_State(IN_ABW_TANK_EMPTY), c.tank_empty);
        EXPECT_EQ(inputs_State_Raw(IN_ABW_TANK_EMPTY), c.tank_empty);
    }
}

// These switches have no slot, so no task run is involved: the state reader itself compares with
// its last result and logs a change. Polling it repeatedly adds no lines, but a change that comes
// and goes between two calls is not logged.
TEST_F(Inputs, FurtherSwitchReadersLogTheirChangesOnce)
{
    struct Reader {
        int (*raw)();
        int (*state)();
        int raw_bit;
        int state_bit;
        const char *name;
    };
    const Reader readers[] = {
        {inputs_CAN_Pedal_Switch_Raw, inputs_CAN_Pedal_Switch_State, 4, 5, "pedal switch"},
        {inputs_CAN_Squeegee_Switch_Raw, inputs_CAN_Squeegee_Switch_State, 2, 3, "squeegee switch"},
        {inputs_CAN_Parking_Brake_Raw, inputs_CAN_Parking_Brake_State, 6, 7, "parking brake"},
    };
    for (const Reader &r : readers) {
        SCOPED_TRACE(r.name);
        log.clear();
        can_byte(INPUTS_CAN_ID_SWITCHES_1, static_cast<uint8_t>(1u << r.raw_bit));
        EXPECT_EQ(r.raw(), 1);
        EXPECT_EQ(r.state(), 0);
        can_byte(INPUTS_CAN_ID_SWITCHES_1, static_cast<uint8_t>(1u << r.state_bit));
        EXPECT_EQ(r.raw(), 0);
        EXPECT_EQ(r.state(), 1);
        EXPECT_EQ(r.state(), 1);
        // Logs the release and also leaves this reader inactive.
        can_byte(INPUTS_CAN_ID_SWITCHES_1, 0);
        EXPECT_EQ(r.state(), 0);
        EXPECT_EQ(lines(LOG_NOTICE), (std::vector<std::string>{std::string(r.name) + " input active",
                                                               std::string(r.name) + " input inactive"}));
    }
    // 0xA0 is bits 7 and 5, so bit 6 between them must read 0.
    can_byte(INPUTS_CAN_ID_ABW_STATUS, 0xA0);
    EXPECT_EQ(inputs_CAN_ABW_Status_Bit5(), 1);
    EXPECT_EQ(inputs_CAN_ABW_Status_Bit6(), 0);
    EXPECT_EQ(inputs_CAN_ABW_Status_Bit7(), 1);
    // Low byte first: 0x34, 0x12 reads as 0x1234.
    const uint8_t flow[2] = {0x34, 0x12};
    canmgr_Object_Write_Local(INPUTS_CAN_ID_ABW_FLOW, flow);
    EXPECT_EQ(battery_Watering_Flow_Rate(), 0x1234);
}

// Without the scrub controller option the reader uses slot 17 of the current table; with it, the
// controller's own byte, whatever table is set. The two bytes hold opposite answers, so each
// result shows which source was read.
TEST_F(Inputs, EstopReaderFollowsTheScrubControllerOption)
{
    // The directory is created before parameter_Init, which the test needs to succeed for the
    // option to be set.
    make_dirs(board.root().path("/mnt/data"));
    ASSERT_EQ(parameter_Init(), 0);
    inputs_Set_CAN_Table(inputs_CAN_Table_Manual);
    can_byte(INPUTS_CAN_ID_SWITCHES_1, 0x02); // controller's estop state
    can_byte(INPUTS_CAN_ID_SWITCHES_2, 0x10); // manual table's slot 17: raw only
    EXPECT_EQ(inputs_CAN_Estop_Raw(), 1);
    EXPECT_EQ(inputs_CAN_Estop_State(), 0);
    ASSERT_EQ(parameter_Set_ScrubController_Installed(true), PARAMETER_OK);
    // Drops earlier lines, so that the one expected below can come just from the reader's change
    // from 0 to 1.
    log.clear();
    EXPECT_EQ(inputs_CAN_Estop_Raw(), 0);
    EXPECT_EQ(inputs_CAN_Estop_State(), 1);
    EXPECT_EQ(lines(LOG_NOTICE), std::vector<std::string>{"estop input active"});
    parameter_Deinit();
}

} // namespace
