// The GPIO, ADC, membrane LED and key tests on the fake board: the sysfs files they leave behind
// and the lines they print.
#include "iotests.h"

#include "board_io.h"
#include "clock.h"
#include "console_fixture.h"
#include "fakeboard.h"
#include "fakekeys.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace fct_test;

namespace {

// Gives each test a fake board of its own, with the factory test extras added, and a menu tree to
// run against it. A test finds a node with entry() or builds one directly, lays the sysfs or
// device files it needs, and passes the node to run(), which returns what was printed. It then
// compares that text and, for outputs, the files left behind. Tests that go through several cases
// on one board must put the files back between them.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { board.add_factory_test_extras(); }

    // Looks at direct children only, so a deeper entry takes nested calls. A miss is recorded as a
    // non-fatal failure and gives back the node itself, not null, so the caller has something to
    // dereference while the test goes on to report.
    Menu *entry(Menu *node, const std::string &name)
    {
        for (auto &c : node->children) {
            if (c->name == name) {
                return c.get();
            }
        }
        ADD_FAILURE() << "no entry " << name;
        return node;
    }

    // The capture lives only for this one run, so each call returns the output of its own node and
    // nothing from earlier runs.
    std::string run(Menu *node)
    {
        ConsoleCapture console;
        node->run();
        return console.output();
    }

    // Declared before the tree, so the board exists while the tree is built and is destroyed after
    // it.
    FakeBoard board;
    std::unique_ptr<Menu> root = build_menu_tree(false);
};

TEST_F(BoardTest, GpioOutputsAreExportedDrivenAndReported)
{
    Menu *on = entry(root.get(), "Turn on GPIO");
    Menu *off = entry(root.get(), "Turn off GPIO");
    // The loop indexes both menus with the same i; with unequal sizes it could read past the end
    // of the shorter one, so this has to stop the test.
    ASSERT_EQ(on->children.size(), off->children.size());
    for (size_t i = 0; i < on->children.size(); ++i) {
        auto *up = dynamic_cast<MenuGpioOn *>(on->children[i].get());
        auto *down = dynamic_cast<MenuGpioOff *>(off->children[i].get());
        // A child of another type makes its cast null, and the lines below dereference both
        // pointers.
        ASSERT_TRUE(up && down);
        EXPECT_EQ(up->gpio, down->gpio);
        EXPECT_EQ(up->name, "Turn on " + up->label);
        EXPECT_EQ(down->name, "Turn off " + down->label);

        EXPECT_EQ(run(up), "\r\n" + up->label + "=OK\n");
        EXPECT_EQ(board.gpio_direction(up->gpio), "out") << up->label;
        EXPECT_EQ(board.gpio_value(up->gpio), "1") << up->label;
        // The fake files keep what was written to them, so both still hold the number after the
        // run: turning an output on writes it to unexport as well as to export. The order of the
        // two writes is not checked here.
        EXPECT_EQ(board.get("/sys/class/gpio/unexport"), std::to_string(up->gpio));
        EXPECT_EQ(board.get("/sys/class/gpio/export"), std::to_string(up->gpio));

        // Runs after the line was seen at "1", so the "0" below can only come from this run.
        EXPECT_EQ(run(down), "\r\n" + down->label + "=OK\n");
        EXPECT_EQ(board.gpio_value(down->gpio), "0") << down->label;
    }
    // The loop compares the two menus only with each other; this ties the first entry to a fixed
    // name and line number.
    EXPECT_EQ(on->children[0]->name, "Turn on LSD_ENBL");
    EXPECT_EQ(dynamic_cast<MenuGpioOn *>(on->children[0].get())->gpio, 20);
}

TEST_F(BoardTest, AnOutputIsReportedOkOnlyWhenItHoldsItsLevel)
{
    const struct {
        const char *name;
        std::function<void()> lay;
        const char *printed; // after "\r\n"
    } cases[] = {
        {"no line", [&] { board.remove_gpio(20); },
         "LSD_ENBL=FAILED: cannot write /sys/class/gpio/gpio20/direction: No such file or directory\n"},
        {"no value file",
         [&] { unlink(board.root().path("/sys/class/gpio/gpio20/value").c_str()); },
         "LSD_ENBL=FAILED: cannot write /sys/class/gpio/gpio20/value: No such file or directory\n"},
        // A value file that takes nothing (as a line held by the kernel refuses a write).
        {"a refused write",
         [&] {
             unlink(board.root().path("/sys/class/gpio/gpio20/value").c_str());
             // The link cannot be made while the old file is there, hence the unlink before it.
             // Writes to /dev/full fail with ENOSPC, which gives the printed reason. A failed
             // ASSERT leaves only this lambda, not the test.
             ASSERT_EQ(symlink("/dev/full", board.root().path("/sys/class/gpio/gpio20/value").c_str()), 0);
         },
         "LSD_ENBL=FAILED: cannot write /sys/class/gpio/gpio20/value: No space left on device\n"},
        {"a line that does not follow",
         [&] {
             unlink(board.root().path("/sys/class/gpio/gpio20/value").c_str());
             // /dev/zero accepts the write and reads back as NUL bytes, so the write succeeds and
             // only reading the level back can find the failure.
             ASSERT_EQ(symlink("/dev/zero", board.root().path("/sys/class/gpio/gpio20/value").c_str()), 0);
         },
         "LSD_ENBL=FAILED: /sys/class/gpio/gpio20/value holds no number\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board.add_gpio(20, "in", "0");
        c.lay();
        MenuGpioOn on("Turn on ", "LSD_ENBL", 20);
        EXPECT_EQ(run(&on), std::string("\r\n") + c.printed);
        // The last two cases leave a link here; it is removed so that the next add_gpio does not
        // meet it. In the first case there is nothing to remove, and the result is ignored.
        unlink(board.root().path("/sys/class/gpio/gpio20/value").c_str());
    }
}

TEST_F(BoardTest, GpioReadMakesTheLineAnInputAndPrintsItsLevel)
{
    // A level other than 0 counts as high, as "7" shows, and the newline at the end is optional.
    // An empty file and a missing one fail with different reasons.
    const struct {
        const char *value; // nullptr: no value file
        const char *printed;
    } cases[] = {
        {"1\n", "Input is HIGH\n"},
        {"0\n", "Input is LOW\n"},
        {"7", "Input is HIGH\n"},
        {"", "Read LSD_nFAULT_2=FAILED: /sys/class/gpio/gpio509/value holds no number\n"},
        {nullptr, "Read LSD_nFAULT_2=FAILED: cannot read /sys/class/gpio/gpio509/value: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        // Laid as an output each time, so the "in" expected below must come from the run, also in
        // the cases where reading the value then fails.
        board.add_gpio(509, "out", "0");
        if (c.value) {
            board.root().write("/sys/class/gpio/gpio509/value", c.value);
        } else {
            unlink(board.root().path("/sys/class/gpio/gpio509/value").c_str());
        }
        MenuGpioRead read("Read LSD_nFAULT_2", 509);
        EXPECT_EQ(run(&read), c.printed) << (c.value ? c.value : "no file");
        EXPECT_EQ(board.gpio_direction(509), "in");
    }
}

TEST_F(BoardTest, AdcReadingsInMillivoltsOneLinePerDevice)
{
    // The readings are printed with six significant digits, and the factor is finer than the
    // one-count line shows: 4095 x 18.058 is 73947.51 and would print 73947.5, but 73947.6 is
    // expected. A device that fails does not stop the ones after it, as the last case shows.
    const struct {
        const char *name;
        const char *device0; // in_voltage6_raw of device 0, nullptr: none
        const char *device3; // of device 3
        const char *printed;
    } cases[] = {
        {"full scale", "4095\n", nullptr, "73947.6mV\n"},
        {"zero", "0\n", nullptr, "0mV\n"},
        {"past 32 bits in the product", "2905\n", nullptr, "52458.6mV\n"},
        {"one count", "1\n", nullptr, "18.058mV\n"},
        {"two devices in device order", "1400\n", "2048\n", "25281.2mV\n36982.8mV\n"},
        {"only a later device", nullptr, "4095\n", "73947.6mV\n"},
        {"no device offers the channel", nullptr, nullptr,
         "Read CURRENT_MEAS_OUT=FAILED: no IIO device offers in_voltage6_raw\n"},
        {"not a number", "busy\n", nullptr,
         "Read CURRENT_MEAS_OUT=FAILED: /sys/bus/iio/devices/iio:device0/in_voltage6_raw holds no number\n"},
        {"not a number beside a reading", "busy\n", "0\n",
         "Read CURRENT_MEAS_OUT=FAILED: /sys/bus/iio/devices/iio:device0/in_voltage6_raw holds no number\n0mV\n"},
    };
    // Leaves a gap in the numbering, so devices 1 and 2 cannot be relied on to find device 3.
    board.add_iio_device(3, "second-adc");
    const std::string raw0 = "/sys/bus/iio/devices/iio:device0/in_voltage6_raw";
    const std::string raw3 = "/sys/bus/iio/devices/iio:device3/in_voltage6_raw";
    Menu *adc = entry(entry(root.get(), "Read ADC"), "Read CURRENT_MEAS_OUT");
    for (const auto &c : cases) {
        // Both readings go before each case, so a nullptr really means that the device lacks the
        // channel and no value is left from the case before.
        unlink(board.root().path(raw0).c_str());
        unlink(board.root().path(raw3).c_str());
        if (c.device0) {
            board.root().write(raw0, c.device0);
        }
        if (c.device3) {
            board.root().write(raw3, c.device3);
        }
        EXPECT_EQ(run(adc), c.printed) << c.name;
    }
}

TEST_F(BoardTest, MembraneLedNamesAndTheLedsTheyDrive)
{
    // From 10 to 16 the numbering runs backwards: in these cases name and LED add up to 26, so 10
    // drives 16, 12 drives 14 and 13 drives itself. 9 and 17 pin the two edges, where the numbers
    // agree again.
    const struct {
        int n; // the number in the entry's name
        int led;
    } cases[] = {{1, 1}, {9, 9}, {10, 16}, {12, 14}, {13, 13}, {16, 10}, {17, 17}, {26, 26}, {32, 32}};
    Menu *on = entry(root.get(), "Turn on membrane LED");
    Menu *off = entry(root.get(), "Turn off membrane LED");
    for (const auto &c : cases) {
        for (int led = 1; led <= 32; ++led) {
            // 7 is neither the on nor the off value, so a write to a wrong LED shows up in the
            // check of all 32 below.
            board.root().write("/sys/class/leds/membrane:led" + std::to_string(led) + "/brightness", "7");
        }
        std::string name = "LED" + std::to_string(c.n) + "_uC_MEMBRANE";
        // Names count from 1 and children from 0: LED10 is children[9]. The ASSERT on the name
        // confirms the match before anything is run.
        Menu *lit = on->children[size_t(c.n - 1)].get();
        ASSERT_EQ(lit->name, "Turn on " + name);
        EXPECT_EQ(run(lit), lit->name + "=OK\n");
        for (int led = 1; led <= 32; ++led) {
            std::string expected = led == c.led ? "255" : "7";
            EXPECT_EQ(board.led_brightness("membrane:led" + std::to_string(led)), expected)
                << name << " led " << led;
        }
        Menu *dark = off->children[size_t(c.n - 1)].get();
        ASSERT_EQ(dark->name, "Turn off " + name);
        EXPECT_EQ(run(dark), dark->name + "=OK\n");
        EXPECT_EQ(board.led_brightness("membrane:led" + std::to_string(c.led)), "0") << name;
    }
    // The LED a name drives is missing: the name is reported with the file it could not write.
    remove_tree(board.root().path("/sys/class/leds/membrane:led14"));
    // children[11] is LED12, which drives led14 by the table above, so the message carries both
    // numbers.
    EXPECT_EQ(run(on->children[11].get()),
              "Turn on LED12_uC_MEMBRANE=FAILED: cannot write /sys/class/leds/membrane:led14/brightness: No such file "
              "or directory\n");
}

// A key record in the board's 16-byte layout with a given type, code and value.
std::string record(uint16_t type, uint16_t code, int32_t value)
{
    std::vector<uint8_t> bytes = fakekeys_Record(type, code, value);
    // Built from the iterators because the record contains zero bytes, at which a C string would
    // end.
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(BoardTest, KeyRecordsOfOneReadPrintTheirPositions)
{
    const std::string press = record(1, 38, 1), release = record(1, 38, 0), sync = record(0, 0, 0);
    // The value of a key record does not matter: press, release and repeat each print the
    // position. Code 256 + 30 must print "?", which it would not if the code were cut to its low
    // byte, 30, the key at 1,1. Whole records of other types print nothing and are no failure,
    // while fewer than 16 bytes count as no record at all.
    const struct {
        const char *name;
        std::string device; // "-": no device
        const char *printed;
    } cases[] = {
        {"press and release in one read", press + sync + release + sync, "1,3\n1,3\n"},
        {"a repeat prints too", record(1, 50, 2), "4,4\n"},
        {"every corner", record(1, 30, 1) + record(1, 24, 1) + record(1, 48, 1) + record(1, 50, 1),
         "1,1\n1,4\n4,1\n4,4\n"},
        {"unknown codes", record(1, 99, 1) + record(1, 256 + 30, 1), "?\n?\n"},
        {"records of other types", sync + record(4, 4, 30), ""},
        {"a part of a record at the end", press + press.substr(0, 15), "1,3\n"},
        {"nothing delivered", "", "\nRead Membrane Key=FAILED: /dev/input/event0 gave no key record\n"},
        {"less than a record", press.substr(0, 15), "\nRead Membrane Key=FAILED: /dev/input/event0 gave no key record\n"},
        {"no device", "-", "\nRead Membrane Key=FAILED: cannot open /dev/input/event0: No such file or directory\n"},
    };
    const std::string prompt = "Press a button on the membrane keypad: ";
    MenuMembraneKeyRead keys("Read Membrane Key");
    for (const auto &c : cases) {
        unlink(board.root().path("/dev/input/event0").c_str());
        if (c.device != "-") {
            board.root().write("/dev/input/event0", c.device);
        }
        EXPECT_EQ(run(&keys), prompt + c.printed) << c.name;
    }
}

TEST_F(BoardTest, OnlyTheFirstThousandTwentyFourBytesAreRead)
{
    std::string device;
    for (int i = 0; i < 64; ++i) {
        device += record(1, 30, 1); // 64 records: 1024 bytes
    }
    // The 65th record starts at byte 1024, just past the limit, and has a different key so that
    // its position would stand out.
    device += record(1, 50, 1);
    board.root().write("/dev/input/event0", device);
    MenuMembraneKeyRead keys("Read Membrane Key");
    std::string out = run(&keys);
    EXPECT_EQ(out.find("4,4"), std::string::npos);
    // The prompt ends without a newline, so the count is that of the printed records.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 64);
}

TEST_F(BoardTest, TheKeyTestWaitsForAKeyFromFakeKeys)
{
    // The key device as on the board: a pipe with nothing to read until a key goes down.
    std::string keys = board.root().path("/dev/input/event0");
    unlink(keys.c_str());
    ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
    // Opening a FIFO for both reading and writing does not block on Linux. It also keeps a writer
    // on the pipe, so the reader sees no end of file, and a key written before the test opens the
    // device stays there for it.
    int held = open(keys.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);

    ConsoleCapture console;
    MenuMembraneKeyRead test("Read Membrane Key");
    std::thread reader([&] { test.run(); });
    std::string error;
    // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
    // ends the whole program.
    EXPECT_EQ(fakekeys_Run("press one-step", 0, &error), 0) << error;
    reader.join();
    close(held);
    EXPECT_EQ(console.output(), "Press a button on the membrane keypad: 1,3\n");
}

// The key device as on the board, a pipe with a writer that never writes: no key comes. On the fake
// clock the wait moves it on by exactly the limit of the waits for a person; on the real clock a
// short limit of the test's own is waited out.
TEST_F(BoardTest, WithoutAKeyTheKeyTestFailsAtItsLimit)
{
    const std::string keys = board.root().path("/dev/input/event0");
    unlink(keys.c_str());
    ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
    const int held = open(keys.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string prompt = "Press a button on the membrane keypad: ";

    MenuMembraneKeyRead keys_test("Read Membrane Key");
    EXPECT_EQ(keys_test.key_wait_s, OPERATOR_WAIT_S);
    // Starts at 0, so the clock's reading after the run is the time waited: 120 s, or 120000000000
    // ns, which needs the 64-bit product below.
    clock_Fake_Enable(0);
    EXPECT_EQ(run(&keys_test), prompt + "\nRead Membrane Key=FAILED: no key within 120 s\n");
    EXPECT_EQ(clock_Monotonic_ns(), uint64_t(OPERATOR_WAIT_S) * 1000000000ull);
    // The next part measures real time, so the fake clock has to be off before it.
    clock_Fake_Disable();

    keys_test.key_wait_s = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(&keys_test), prompt + "\nRead Membrane Key=FAILED: no key within 1 s\n");
    // Only a lower bound, so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    // A key within the limit is read as before.
    std::string error;
    // The key is written before the run and waits in the pipe that held keeps open. The same
    // object is used again, so an earlier timeout must not affect a later run.
    ASSERT_EQ(fakekeys_Run("press one-step", 0, &error), 0) << error;
    keys_test.key_wait_s = OPERATOR_WAIT_S;
    EXPECT_EQ(run(&keys_test), prompt + "1,3\n");
    close(held);
}

} // namespace
