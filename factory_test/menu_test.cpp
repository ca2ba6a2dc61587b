// The menu: what a node shows, how the operator's line is read and where each choice leads, and
// the tree by board. Runs the real tree on a fake board; choices that end the program run in a
// forked child.
#include "menu.h"

#include "board_io.h"
#include "chip_tests.h"
#include "clock.h"
#include "console_fixture.h"
#include "display_tests.h"
#include "fakeboard.h"
#include "iotests.h"
#include "link_tests.h"
#include "sensor_tests.h"

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <typeinfo>

using namespace fct_test;

namespace {

// Each test gets its own fake board and a tree without the telemetry entries. Members are built in
// the order they are declared, so the board exists before build_menu_tree runs and outlives the
// tree; SetUp adds its extras after both. Node pointers taken from root stay good until the test
// ends, since root owns the nodes.
class MenuTest : public ::testing::Test {
protected:
    void SetUp() override { board.add_factory_test_extras(); }

    // Finds a direct child by its exact title and takes the first match. A miss is recorded as a
    // failure, but the node itself is returned instead of null, so nested lookups can go on to
    // report more.
    Menu *child(Menu *node, const std::string &name)
    {
        for (auto &c : node->children) {
            if (c->name == name) {
                return c.get();
            }
        }
        ADD_FAILURE() << "no entry " << name << " under " << node->name;
        return node;
    }

    // Counts the lines of the board's command log that contain the text.
    int commands(const std::string &text)
    {
        std::istringstream log(board.get("/tmp/commands.log"));
        int count = 0;
        for (std::string line; std::getline(log, line);) {
            // A line counts once however often the text occurs in it.
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    FakeBoard board;
    std::unique_ptr<Menu> root = build_menu_tree(false);
};

// "1q" stops at the q and gives 1, while "-1" gives the character '-': a sign is not a digit, so
// no negative number can arise. The long row of nines is more than an unsigned long holds and must
// come out as ULONG_MAX, not as a wrapped value.
TEST(ChoiceParse, NumbersFirstThenTheFirstCharacter)
{
    const struct {
        const char *line;
        Choice::Kind kind;
        unsigned long number;
        char character;
    } cases[] = {
        {"1q", Choice::NUMBER, 1, 0},
        {"  12  ", Choice::NUMBER, 12, 0},
        {"007", Choice::NUMBER, 7, 0},
        {"0", Choice::NUMBER, 0, 0},
        {"99999999999999999999999", Choice::NUMBER, ULONG_MAX, 0},
        {" q", Choice::CHARACTER, 0, 'q'},
        {"\tB 1", Choice::CHARACTER, 0, 'B'},
        {"-1", Choice::CHARACTER, 0, '-'},
        {"", Choice::NOTHING, 0, 0},
        {" \t ", Choice::NOTHING, 0, 0},
    };
    for (const auto &c : cases) {
        Choice choice = parse_choice(c.line);
        // All three fields are compared, so a number must leave character at 0 and a character
        // must leave number at 0. The quotes make white space visible in a failure message.
        EXPECT_EQ(choice.kind, c.kind) << '"' << c.line << '"';
        EXPECT_EQ(choice.number, c.number) << '"' << c.line << '"';
        EXPECT_EQ(choice.character, c.character) << '"' << c.line << '"';
    }
}

// Calls show_menu once per row and compares the returned pointer, so the very node of this tree is
// meant and not one with the same title. The root has 21 entries: 21 gives children[20], the Q
// entry, and 22 is refused. Q ends the program when it is shown, not when it is chosen, so that
// row can run without a fork.
TEST_F(MenuTest, EachChoiceLeadsWhereItShould)
{
    Menu *gpio_read = child(root.get(), "Read GPIO");
    Menu *leaf = child(gpio_read, "Read SW1_uC");
    const struct {
        const char *name;
        Menu *at;
        const char *input;
        Menu *next;
        // A refused choice returns the node it was made at, so the pointer alone would not show
        // that the operator was told; the message is checked separately.
        bool no_such_menu;
    } cases[] = {
        {"B at the root", root.get(), "B\n", root.get(), true},
        {"M at the root", root.get(), "m\n", root.get(), true},
        {"digits then q", root.get(), "1q\n", child(root.get(), "Turn on GPIO"), false},
        {"zero", root.get(), "0\n", root.get(), true},
        {"minus one", root.get(), "-1\n", root.get(), true},
        {"one past the last", root.get(), "22\n", root.get(), true},
        {"the last", root.get(), "21\n", child(root.get(), "Q"), false},
        {"blank lines ask again", root.get(), "\n  \n3\n", gpio_read, false},
        {"another letter", root.get(), "x\n", root.get(), true},
        {"b in a submenu", gpio_read, "b\n", root.get(), false},
        {"M in a submenu", gpio_read, "M\n", root.get(), false},
        {"a child of a submenu", gpio_read, "2\n", child(gpio_read, "Read KEYSWITCH_PWR_UP"), false},
        {"B at a leaf", leaf, "B\n", gpio_read, false},
        {"M at a leaf", leaf, "M\n", root.get(), false},
        {"a number at a leaf", leaf, "1\n", leaf, true},
        {"a last line without its line end", gpio_read, "b", root.get(), false},
    };
    for (const auto &c : cases) {
        // A new capture per row supplies that row's input and keeps its output apart, so a "No
        // such menu" found below cannot come from an earlier row.
        ConsoleCapture console(c.input);
        Menu *next = show_menu(c.at);
        EXPECT_EQ(next, c.next) << c.name;
        bool said = console.output().find("No such menu\n") != std::string::npos;
        EXPECT_EQ(said, c.no_such_menu) << c.name;
    }
}

TEST_F(MenuTest, BlankLinesRepeatOnlyThePrompt)
{
    // The first two lines hold only white space, so parse_choice gives NOTHING twice and show_menu
    // prompts three times before it takes the 1.
    ConsoleCapture console("\n \t\n1\n");
    show_menu(root.get());
    std::string out = console.output();
    EXPECT_EQ(out.find("Main Menu\n"), 0u);
    // Compares from the last list entry to the very end of the output, so a title or list printed
    // again between the prompts would fail.
    EXPECT_EQ(out.substr(out.find("  21) Q\n")), "  21) Q\n"
                                                  "\nSelect option: \r\n#:"
                                                  "\nSelect option: \r\n#:"
                                                  "\nSelect option: \r\n#:");
    // The screen is cleared once per call of show_menu, not once per prompt.
    EXPECT_EQ(commands("/usr/bin/clear"), 1);
}

TEST_F(MenuTest, ALeafShowsItsTitleItsResultAndTheWayBack)
{
    // Read SW1_uC reads GPIO 32, so this value decides between HIGH and LOW. It must be set before
    // show_menu, which runs the node's action ahead of the prompt.
    board.set_gpio_value(32, "1");
    Menu *leaf = child(child(root.get(), "Read GPIO"), "Read SW1_uC");
    ConsoleCapture console("B\n");
    show_menu(leaf);
    // The whole output is compared, which fixes the order as well: title, result, rule, ways back,
    // prompt. A leaf has no children, so no numbered lines stand between the rule and B.
    EXPECT_EQ(console.output(), "Read SW1_uC\n"
                                "Input is HIGH\n"
                                "--------------------------------\n"
                                "  B) Go back to Read GPIO\n"
                                "  M) Go back to Main Menu\n"
                                "\nSelect option: \r\n#:");
    EXPECT_EQ(commands("/usr/bin/clear"), 1);
}

// The screen's clear hangs: it is ended at the tool's limit and named above the node, which is
// shown all the same. On the real clock: a command's limit is read on the clock seam.
TEST_F(MenuTest, AClearThatHangsIsNamedAtItsLimit)
{
    // exec puts sleep in the place of the script's shell, so ending that one process ends the wait
    // and leaves no sleep behind.
    board.root().script("/usr/bin/clear", "exec sleep 600\n");
    board.set_gpio_value(32, "1");
    Menu *leaf = child(child(root.get(), "Read GPIO"), "Read SW1_uC");
    ConsoleCapture console("B\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(show_menu(leaf), leaf->parent);
    // Only a lower bound is checked, since a busy machine may take longer. The test therefore
    // really lasts at least TOOL_LIMIT_S seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(TOOL_LIMIT_S));
    EXPECT_EQ(console.output(), "clear: no answer within 10 s\n"
                                "Read SW1_uC\n"
                                "Input is HIGH\n"
                                "--------------------------------\n"
                                "  B) Go back to Read GPIO\n"
                                "  M) Go back to Main Menu\n"
                                "\nSelect option: \r\n#:");
}

// A keypad that delivers nothing: the key test ends at the limit of the waits for a person (here
// on the fake clock, which moves on by exactly that limit), fails with it, and the menu comes back
// and takes the next choice.
TEST_F(MenuTest, ReadMembraneKeyWithoutAKeyFailsAtItsLimitAndTheMenuComesBack)
{
    const std::string keys = board.root().path("/dev/input/event0");
    // mkfifo fails when the path already exists, so whatever the fake board laid there goes first.
    // The result is not checked here because the assertion on mkfifo would catch a leftover.
    unlink(keys.c_str());
    ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
    // Opening a FIFO for both reading and writing does not block on Linux. While this descriptor
    // is open, a reader sees neither data nor an end of file, which is what an untouched keypad
    // looks like; closing it early would turn the wait into an end of input.
    const int held = open(keys.c_str(), O_RDWR | O_CLOEXEC); // a writer that never writes
    ASSERT_GE(held, 0);
    // Switched on before run_to_end, so that the forked child starts out with the fake clock and
    // does not wait the 120 s for real.
    clock_Fake_Enable(0);
    Menu *key_test = child(root.get(), "Read Membrane Key");
    ASSERT_EQ(dynamic_cast<MenuMembraneKeyRead *>(key_test)->key_wait_s, OPERATOR_WAIT_S);
    // The inner show_menu runs the key test and takes M, which returns the root; the outer one
    // shows that root and takes Q. Q ends the process, hence the forked child.
    Ending end = run_to_end(board.root(), "M\nQ\n", [&] { show_menu(show_menu(key_test)); });
    clock_Fake_Disable();
    close(held);
    EXPECT_EQ(end.status, 0);
    const std::string shown = "Read Membrane Key\n"
                              "Press a button on the membrane keypad: \n"
                              "Read Membrane Key=FAILED: no key within 120 s\n"
                              "--------------------------------\n"
                              "  B) Go back to Main Menu\n"
                              "  M) Go back to Main Menu\n"
                              "\nSelect option: \r\n#:Main Menu\n";
    // Only the start is compared, as the main menu's list follows. The expected text ends with the
    // title "Main Menu" right after the first prompt, which proves that the M was taken after the
    // failed key test.
    EXPECT_EQ(end.output.substr(0, shown.size()), shown);
}

TEST_F(MenuTest, ASubmenuListsItsChildrenAndTheWayBack)
{
    ConsoleCapture console("M\n");
    // A submenu's action prints nothing, so the rule follows the title directly. B and M name the
    // same node here because the parent of Read ADC is the root.
    show_menu(child(root.get(), "Read ADC"));
    EXPECT_EQ(console.output(), "Read ADC\n"
                                "--------------------------------\n"
                                "  1) Read KEYSWITCH_PWR_MONITOR\n"
                                "  2) Read CHARGER_PWR_MONITOR\n"
                                "  3) Read CURRENT_MEAS_OUT\n"
                                "  4) Read SHUNT_REF_SENSE\n"
                                "  B) Go back to Main Menu\n"
                                "  M) Go back to Main Menu\n"
                                "\nSelect option: \r\n#:");
}

TEST_F(MenuTest, NoSuchMenuShowsTheNodeAgainAndRunsItsTestAgain)
{
    board.set_gpio_value(32, "0");
    Menu *leaf = child(child(root.get(), "Read GPIO"), "Read SW1_uC");
    // One capture spans both calls: the first takes the 7, which a leaf without children refuses,
    // and the second takes the b. Changing GPIO 32 from 0 to 1 in between makes the second run
    // tell itself apart, so the output must read LOW, the refusal, then HIGH.
    ConsoleCapture console("7\nb\n");
    Menu *next = show_menu(leaf);
    ASSERT_EQ(next, leaf);
    board.set_gpio_value(32, "1");
    show_menu(next);
    std::string out = console.output();
    EXPECT_LT(out.find("Input is LOW\n"), out.find("No such menu\n"));
    EXPECT_LT(out.find("No such menu\n"), out.find("Input is HIGH\n"));
    EXPECT_EQ(commands("/usr/bin/clear"), 2);
}

// The number of prompts shows where the program ended. The 21 row has one, because the Q entry
// ends the program in its run, before a prompt of its own. Two blank lines and then the end give
// three, and "1" and then the end give two, the second under Turn on GPIO.
TEST_F(MenuTest, QuitAndTheEndOfInputEndTheProgram)
{
    const struct {
        const char *name;
        const char *start; // a path of entry names from the root, "/"-separated
        const char *input;
        int status;
        int prompts;
    } cases[] = {
        {"blank then q", "", " q\n", 0, 1},
        {"Q in a submenu", "Read GPIO", "Q\n", 0, 1},
        {"q at a leaf after its test", "Read GPIO/Read BAIL_SWITCH", "q\n", 0, 1},
        {"the Q entry", "", "21\n", 0, 1},
        {"nothing to read", "", "", 0, 1},
        {"blank lines then the end", "Read ADC", "\n\n", 0, 3},
        {"a choice then the end", "", "1\n", 0, 2},
    };
    for (const auto &c : cases) {
        Menu *start = root.get();
        std::istringstream path(c.start);
        // An empty path yields no names and leaves start at the root; "Read GPIO/Read BAIL_SWITCH"
        // takes two steps down.
        for (std::string name; std::getline(path, name, '/');) {
            start = child(start, name);
        }
        Ending ending = run_to_end(board.root(), c.input, [&] {
            // The loop has no exit of its own: the child process ends only from within show_menu,
            // by a quit or by the end of the input.
            for (Menu *node = start;;) {
                node = show_menu(node);
            }
        });
        EXPECT_EQ(ending.status, c.status) << c.name;
        size_t prompts = 0;
        // Moving on by one after each match keeps find from returning the same prompt again.
        for (size_t at = 0; (at = ending.output.find("Select option: ", at)) != std::string::npos; ++at) {
            ++prompts;
        }
        EXPECT_EQ(prompts, size_t(c.prompts)) << c.name << "\n" << ending.output;
    }
}

// A stream whose reads fail as a broken terminal's would.
class BrokenInput : public std::streambuf {
protected:
    // The base class sets up no buffer, so the first read already lands here. An input stream
    // catches the exception and marks itself bad, whereas returning the end-of-file value would
    // look like an ordinary end of input, which ends with status 0.
    int_type underflow() override { throw std::ios_base::failure("read error"); }
};

TEST_F(MenuTest, AFailedInputStreamEndsTheProgramWithStatusOne)
{
    BrokenInput broken;
    Ending ending = run_to_end(
        board.root(), "",
        [&] {
            for (Menu *node = root.get();;) {
                node = show_menu(node);
            }
        },
        &broken);
    EXPECT_EQ(ending.status, 1);
    // The first and the last match are at the same place, so the prompt is not repeated: a failed
    // read must not be taken for a blank line, which would ask again forever.
    EXPECT_EQ(ending.output.find("Select option: "), ending.output.rfind("Select option: "));
}

TEST_F(MenuTest, TheTelemetryBoardAddsFourEntriesBeforeQ)
{
    std::unique_ptr<Menu> telemetry = build_menu_tree(true);
    // The sizes are asserted, not just expected, because the fixed indexes below would otherwise
    // reach past the end. Entries 0 to 19 are shared, 20 to 23 are the extra ones and 24 is Q.
    ASSERT_EQ(root->children.size(), 21u);
    ASSERT_EQ(telemetry->children.size(), 25u);
    EXPECT_EQ(root->children[19]->name, "TPM Test");
    EXPECT_EQ(root->children[20]->name, "Q");
    const char *const extra[] = {"Read Accelerometer", "Read IMU", "Test Cellular Modem", "Test Wifi Modem"};
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(telemetry->children[i]->name, root->children[i]->name);
    }
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(telemetry->children[20 + i]->name, extra[i]);
    }
    EXPECT_EQ(telemetry->children[24]->name, "Q");

    // Typing 25 picks children[24], so Q's number moves with the board while the letter Q stays
    // the same.
    ConsoleCapture console("25\n");
    EXPECT_EQ(show_menu(telemetry.get()), telemetry->children[24].get());
    EXPECT_NE(console.output().find("  25) Q\n"), std::string::npos);
}

TEST_F(MenuTest, EveryNodeKnowsItsParent)
{
    // A std::function held by name lets the lambda call itself through the reference it captures.
    // The walk goes down from the root, so each link that B and M follow upwards is checked at
    // every depth.
    std::function<void(Menu *)> check = [&](Menu *node) {
        for (auto &c : node->children) {
            EXPECT_EQ(c->parent, node) << c->name;
            check(c.get());
        }
    };
    // show_menu climbs until it meets a null parent, and offers B and M only where there is one,
    // so the root must have none.
    EXPECT_EQ(root->parent, nullptr);
    check(root.get());
    EXPECT_EQ(child(root.get(), "Turn on GPIO")->children.size(), 7u);
    EXPECT_EQ(child(root.get(), "Turn off GPIO")->children.size(), 7u);
    EXPECT_EQ(child(root.get(), "Read GPIO")->children.size(), 15u);
    EXPECT_EQ(child(root.get(), "Turn on membrane LED")->children.size(), 32u);
    EXPECT_EQ(child(root.get(), "Turn off membrane LED")->children.size(), 32u);
}

// Uses the telemetry tree because it holds all 25 entries. The rows stand in menu order, so row i
// is the entry an operator picks with i + 1; a new entry needs its row at the same place.
TEST_F(MenuTest, EveryMainMenuEntryIsItsOwnTest)
{
    const struct {
        const char *name;
        const std::type_info &type;
    } entries[] = {
        {"Turn on GPIO", typeid(MenuItem)},
        {"Turn off GPIO", typeid(MenuItem)},
        {"Read GPIO", typeid(MenuItem)},
        {"Read ADC", typeid(MenuItem)},
        {"Turn on membrane LED", typeid(MenuItem)},
        {"Turn off membrane LED", typeid(MenuItem)},
        {"Read Membrane Key", typeid(MenuMembraneKeyRead)},
        {"Set Clock (RTC)", typeid(MenuDateSet)},
        {"Read Clock (RTC)", typeid(MenuDateGet)},
        {"Test LCD", typeid(MenuLcdTest)},
        {"Calibrate Touchscreen", typeid(MenuTsCalibrate)},
        {"Test Touchscreen", typeid(MenuTsTest)},
        {"Test CAN Bus", typeid(MenuCanbusRead)},
        {"Read Revision Numbers", typeid(MenuRevisionRead)},
        {"RS-232 Check", typeid(MenuRs232Read)},
        {"Potentiometer Test", typeid(MenuPotentiometerTest)},
        {"USB Test", typeid(MenuUsbTest)},
        {"Flash Test", typeid(MenuFlashTest)},
        {"Secure Element Test", typeid(MenuEcc508Test)},
        {"TPM Test", typeid(MenuTPMTest)},
        {"Read Accelerometer", typeid(MenuAccelRead)},
        {"Read IMU", typeid(MenuIMURead)},
        {"Test Cellular Modem", typeid(MenuModemTest)},
        {"Test Wifi Modem", typeid(MenuWifiTest)},
        {"Q", typeid(MenuQuit)},
    };
    std::unique_ptr<Menu> telemetry = build_menu_tree(true);
    ASSERT_EQ(telemetry->children.size(), sizeof entries / sizeof entries[0]);
    for (size_t i = 0; i < telemetry->children.size(); ++i) {
        Menu &entry = *telemetry->children[i];
        EXPECT_EQ(entry.name, entries[i].name) << i + 1;
        // typeid on a reference to a class with virtual methods gives the type of the object
        // itself, so an entry built from the wrong class fails even when its title is right. The
        // match is exact: a derived class would not pass.
        EXPECT_TRUE(typeid(entry) == entries[i].type) << entries[i].name;
        // Only the six submenus have children.
        EXPECT_EQ(entry.children.empty(), i >= 6) << entries[i].name;
    }
}

// Every test of the tree on a board folder that has none of its devices, files or tools: each one
// prints a failure, and none prints OK. Waits run on the fake clock.
TEST(EveryItem, ABoardWithoutItsDevicesGivesAFailureForEveryTest)
{
    TempBoardRoot board; // nothing laid
    clock_Fake_Enable(0);
    const struct {
        const char *entry;
        const char *failure; // in the output of the entry, or of each of its children
    } expected[] = {
        {"Turn on GPIO", "=FAILED: cannot write /sys/class/gpio/gpio"},
        {"Turn off GPIO", "=FAILED: cannot write /sys/class/gpio/gpio"},
        {"Read GPIO", "=FAILED: cannot read /sys/class/gpio/gpio"},
        {"Read ADC", "=FAILED: no IIO device offers in_voltage"},
        {"Turn on membrane LED", "=FAILED: cannot write /sys/class/leds/membrane:led"},
        {"Turn off membrane LED", "=FAILED: cannot write /sys/class/leds/membrane:led"},
        {"Read Membrane Key", "Read Membrane Key=FAILED: cannot open /dev/input/event0: No such file or directory\n"},
        {"Set Clock (RTC)", "Set Clock (RTC)=FAILED: could not start hwclock -w\n"},
        // The system clock: nothing of the board's to miss.
        {"Read Clock (RTC)", nullptr},
        {"Test LCD", "Test LCD=FAILED: cannot open /dev/fb0: No such file or directory\n"},
        {"Calibrate Touchscreen", "Calibrate Touchscreen=FAILED: cannot write /sys/class/backlight/lcd_backlight/brightness"},
        {"Test Touchscreen", "Test Touchscreen=FAILED: cannot write /sys/class/backlight/lcd_backlight/brightness"},
        {"Test CAN Bus", "Read CAN bus: ERROR: no CAN socket on can0: "},
        {"Read Revision Numbers",
         "Read Revision Numbers=FAILED: revision inputs not readable: 496 497 498 499 500 501 502 503\n"},
        {"RS-232 Check", "Loopback test: ERROR: cannot open /dev/ttyS4: No such file or directory\n"},
        {"Potentiometer Test", "Potentiometer Test=FAILED: cannot open /dev/i2c-1: No such file or directory\n"},
        {"USB Test", "USB Test=FAILED: cannot write /sys/kernel/config/usb_gadget/g1/UDC: No such file or directory\n"},
        {"Flash Test", "Flash test: FAIL: could not start modprobe; could not start rmmod\n"},
        {"Secure Element Test", "Secure Element test: FAIL: could not start p11tool\n"},
        {"TPM Test", "TPM test: FAIL: cannot open /dev/tpm0: No such file or directory\n"},
        {"Read Accelerometer", "Read Accelerometer=FAILED: no IIO device in /sys/bus/iio/devices is named "},
        {"Read IMU", "Read IMU=FAILED: could not start /sbin/i2cget\n"},
        {"Test Cellular Modem", "Modem responds: ERROR: cannot open /dev/pts/0: No such file or directory\n"},
        {"Test Wifi Modem", "Wifi responds: ERROR: cannot read /sys/class/net/wlan0/operstate: No such file or directory"},
    };
    std::unique_ptr<Menu> root = build_menu_tree(true);
    // Every entry but Q has its row.
    ASSERT_EQ(root->children.size(), sizeof expected / sizeof expected[0] + 1);
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        Menu &entry = *root->children[i];
        ASSERT_EQ(entry.name, expected[i].entry);
        // For a submenu the tests are its children, and the row's text must appear for each of
        // them; an entry without children is its own test.
        std::vector<Menu *> tests;
        for (auto &leaf : entry.children) {
            tests.push_back(leaf.get());
        }
        if (tests.empty()) {
            tests.push_back(&entry);
        }
        for (Menu *test : tests) {
            SCOPED_TRACE(test->name);
            // The clock's six answers, for the entry that asks.
            ConsoleCapture console("0\n0\n0\n1\n1\n2030\n");
            // Calls the action directly instead of going through show_menu, so the output holds
            // the test's own words without title, list or prompt, and no menu choice has to be
            // supplied.
            test->run();
            const std::string output = console.output();
            if (expected[i].failure != nullptr) {
                EXPECT_NE(output.find(expected[i].failure), std::string::npos) << output;
            }
            EXPECT_EQ(output.find("OK"), std::string::npos) << output;
        }
    }
    // Gives the real clock back to tests that run later in this process, such as the one that
    // times the hanging clear.
    clock_Fake_Disable();
}

} // namespace
