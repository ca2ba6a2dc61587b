// Every test of the menu tree on a laid board: once on a good board, where it must pass, and once
// for each way its device can be missing or wrong (gone, a plain file in the place of a port or a
// device, a folder in the place of a device or a file, a tool that is not there, an answer that is
// not the expected one), where it must not pass and must say why. A pass is the item's own pass
// text with no failure line beside it.
//
// The good board is the fake board with the factory tool's extras, and where a test needs a far
// end: a software TPM behind its resource manager and the interposed layer (which the wrong ones
// tell to answer bytes all alike or the same bytes twice), a loopback plug and a modem played on
// pseudo-terminals, a socket pair with a frame for the CAN bus, an accelerometer's IIO files, a
// key record in the key device, the bus transfer standing in for the I2C driver. Waits run on the
// fake clock, except where a far end answers from a thread.
#include "menu.h"

#include "chip_tests.h"
#include "clock.h"
#include "console_fixture.h"
#include "fakeboard.h"
#include "link_tests.h"
#include "sensor_tests.h"
#include "startup.h"
#include "swtpm_fixture.h"

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace fct_test;

namespace {

int (*const board_transfer)(int, i2c_rdwr_ioctl_data *) = i2c_transfer;

// What the CAN test takes as its socket in this test; -1: none.
int bench_can_socket = -1;
int take_bench_can_socket()
{
    int fd = bench_can_socket;
    bench_can_socket = -1; // the test closes what it takes
    return fd;
}

// One run of one item: its board and the far ends it needs.
struct Bench {
    Bench() { board.add_factory_test_extras(); }
    ~Bench()
    {
        far_end.reset();
        if (master >= 0) {
            close(master);
        }
        if (bench_can_socket >= 0) {
            close(bench_can_socket);
            bench_can_socket = -1;
        }
        if (can_peer >= 0) {
            close(can_peer);
        }
        tpm.reset();
        unsetenv("BOARD_TPM_TCTI");
        can_test_socket = open_can0_socket;
        i2c_transfer = board_transfer;
    }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // Whatever is at the board path goes; then a folder, or a file with the content, in its place.
    void gone(const std::string &board_path) { remove_tree(board.root().path(board_path)); }
    void folder(const std::string &board_path)
    {
        gone(board_path);
        make_dirs(board.root().path(board_path));
    }
    void file(const std::string &board_path, const std::string &content = "")
    {
        gone(board_path);
        board.root().write(board_path, content);
    }
    void script(const std::string &board_path, const std::string &body)
    {
        gone(board_path);
        board.root().script(board_path, body);
    }
    // A pseudo-terminal at the port whose far end takes the request and answers (or echoes it).
    void far_end_at(const std::string &port, size_t request_size, FarEnd::Action action, const std::string &answer)
    {
        master = board.add_pseudo_terminal(port);
        far_end.reset(new FarEnd(master, request_size, action, answer));
        real_clock = true;
    }

    FakeBoard board;
    std::unique_ptr<SwtpmProcess> tpm;
    std::unique_ptr<FarEnd> far_end;
    int master = -1;
    int can_peer = -1;
    bool real_clock = false;
    std::string input;
};

typedef std::function<void(Bench &)> Change;

struct Variant {
    const char *name;
    Change change;
    bool on_laid_board = false; // made on the laid board alone, without the item's good set-up
};

struct Item {
    const char *entry; // the main menu's entry
    const char *child; // its child that runs, nullptr: the entry itself
    const char *pass;  // what a passing run prints
    Change good;       // what the good board needs beyond the laid one
    std::vector<Variant> faults;
};

// The words that open a failure with its reason, as the tests print them.
const char *const failure_words[] = {"=FAILED: ", ": FAIL: ", ": ERROR: ", ": TIMEOUT: "};

bool has_failure(const std::string &output)
{
    for (const char *word : failure_words) {
        size_t at = output.find(word);
        // The reason follows the word on the same line.
        if (at != std::string::npos && at + strlen(word) < output.size() && output[at + strlen(word)] != '\n') {
            return true;
        }
    }
    return false;
}

bool passes(const Item &item, const std::string &output)
{
    for (const char *word : failure_words) {
        if (output.find(word) != std::string::npos) {
            return false;
        }
    }
    return output.find(item.pass) != std::string::npos;
}

Menu *find_test(Menu &root, const Item &item)
{
    for (auto &entry : root.children) {
        if (entry->name != item.entry) {
            continue;
        }
        if (item.child == nullptr) {
            return entry.get();
        }
        for (auto &child : entry->children) {
            if (child->name == item.child) {
                return child.get();
            }
        }
    }
    return nullptr;
}

std::string run_item(Menu &root, const Item &item, const Change &change, bool on_laid_board)
{
    Bench bench;
    if (item.good && !on_laid_board) {
        item.good(bench);
    }
    if (change) {
        change(bench);
    }
    Menu *test = find_test(root, item);
    if (test == nullptr) {
        ADD_FAILURE() << "no menu item " << item.entry << " / " << (item.child ? item.child : "");
        return "";
    }
    if (!bench.real_clock) {
        clock_Fake_Enable(0);
    }
    std::string output;
    {
        ConsoleCapture console(bench.input);
        test->run();
        output = console.output();
    }
    clock_Fake_Disable();
    return output;
}

// One 16-byte key record of the board's keypad: a press of the key at row 1, column 1.
std::string key_press()
{
    const unsigned char record[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 30, 0, 1, 0, 0, 0};
    return std::string(reinterpret_cast<const char *>(record), sizeof record);
}

const std::string LOOPBACK_PATTERN("OK\x55\xAA\x00\xFF\r\n\x11\x13", 10);
const char RECORD[] = "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n";

std::vector<Variant> gpio_faults(unsigned gpio)
{
    const std::string folder = "/sys/class/gpio/gpio" + std::to_string(gpio);
    return {
        {"the line is gone", [folder](Bench &b) { b.gone(folder); }},
        {"a folder in the value's place", [folder](Bench &b) { b.folder(folder + "/value"); }},
        {"a file in the line's place", [folder](Bench &b) { b.file(folder); }},
    };
}

std::vector<Variant> led_faults()
{
    return {
        {"the LED is gone", [](Bench &b) { b.gone("/sys/class/leds/membrane:led1"); }},
        {"a folder in the brightness's place", [](Bench &b) { b.folder("/sys/class/leds/membrane:led1/brightness"); }},
    };
}

std::vector<Variant> touch_faults(const char *tool)
{
    return {
        {"the tool is gone", [tool](Bench &b) { b.gone(tool); }},
        {"a folder in the tool's place", [tool](Bench &b) { b.folder(tool); }},
        {"a folder in the backlight's place",
         [](Bench &b) { b.folder("/sys/class/backlight/lcd_backlight/brightness"); }},
    };
}

// On the laid board, which has no far end on the port.
std::vector<Variant> port_faults(const char *port)
{
    return {
        {"the port is gone", [port](Bench &b) { b.gone(port); }, true},
        {"a file in the port's place", [port](Bench &b) { b.file(port, LOOPBACK_PATTERN + "\r\nOK\r\n"); }, true},
        {"a folder in the port's place", [port](Bench &b) { b.folder(port); }, true},
        {"a port that stays silent", [port](Bench &b) { b.master = b.board.add_pseudo_terminal(port); }, true},
    };
}

// A software TPM whose answers pass through the interposed layer, unchanged until a test says.
void interposed_tpm(Bench &b)
{
    b.tpm.reset(new SwtpmProcess(b.board.folder(), true));
    ASSERT_TRUE(b.tpm->running());
    b.tpm->export_environment();
}

// The RS-232 port without its plug, the pattern of an earlier run still waiting on the line.
void pattern_waiting(Bench &b)
{
    b.master = b.board.add_pseudo_terminal("/dev/ttyS4");
    ASSERT_EQ(write(b.master, LOOPBACK_PATTERN.data(), LOOPBACK_PATTERN.size()), ssize_t(LOOPBACK_PATTERN.size()));
}

const std::vector<Item> &items()
{
    static const std::vector<Item> all = {
        {"Turn on GPIO", "Turn on LSD_ENBL", "LSD_ENBL=OK", nullptr, gpio_faults(20)},
        {"Turn off GPIO", "Turn off LSD_ENBL", "LSD_ENBL=OK", nullptr, gpio_faults(20)},
        {"Read GPIO", "Read CHARGER_PWR_UP", "Input is LOW", nullptr, gpio_faults(17)},
        {"Read ADC", "Read CURRENT_MEAS_OUT", "mV", nullptr,
         {
             {"the channel is gone", [](Bench &b) { b.gone("/sys/bus/iio/devices/iio:device0/in_voltage6_raw"); }},
             {"a folder in the channel's place",
              [](Bench &b) { b.folder("/sys/bus/iio/devices/iio:device0/in_voltage6_raw"); }},
             {"a file in the ADC's place", [](Bench &b) { b.file("/sys/bus/iio/devices/iio:device0"); }},
         }},
        {"Read ADC", "Read SHUNT_REF_SENSE", "mV", nullptr,
         {
             {"the channel is gone", [](Bench &b) { b.gone("/sys/bus/iio/devices/iio:device0/in_voltage7_raw"); }},
         }},
        {"Turn on membrane LED", "Turn on LED1_uC_MEMBRANE", "=OK", nullptr, led_faults()},
        {"Turn off membrane LED", "Turn off LED1_uC_MEMBRANE", "=OK", nullptr, led_faults()},
        {"Read Membrane Key", nullptr, "1,1", [](Bench &b) { b.file("/dev/input/event0", key_press()); },
         {
             {"the keypad is gone", [](Bench &b) { b.gone("/dev/input/event0"); }},
             {"a folder in the keypad's place", [](Bench &b) { b.folder("/dev/input/event0"); }},
             {"an empty file in the keypad's place", [](Bench &b) { b.file("/dev/input/event0"); }},
         }},
        {"Set Clock (RTC)", nullptr, "Set time to 2030-01-01T00:00:00Z",
         [](Bench &b) { b.input = "0\n0\n0\n1\n1\n2030\n"; },
         {
             {"no hardware clock tool", [](Bench &b) { b.gone("/sbin/hwclock"); }},
             {"a folder in the tool's place", [](Bench &b) { b.folder("/sbin/hwclock"); }},
             {"the hardware clock refuses", [](Bench &b) { b.script("/sbin/hwclock", "exit 1\n"); }},
         }},
        {"Read Clock (RTC)", nullptr, "Z\n", nullptr, {}},
        {"Test LCD", nullptr, "Display should show red-green-blue bars", nullptr,
         {
             {"the frame buffer is gone", [](Bench &b) { b.gone("/dev/fb0"); }},
             {"a folder in the frame buffer's place", [](Bench &b) { b.folder("/dev/fb0"); }},
             {"a folder in the backlight's place",
              [](Bench &b) { b.folder("/sys/class/backlight/lcd_backlight/brightness"); }},
         }},
        {"Calibrate Touchscreen", nullptr, "Calibrate Touchscreen=OK", nullptr, touch_faults("/bin/ts_calibrate")},
        {"Test Touchscreen", nullptr, "Test Touchscreen=OK", nullptr, touch_faults("/bin/ts_test")},
        {"Test CAN Bus", nullptr, "Read CAN bus: OK",
         [](Bench &b) {
             int pair[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
             const unsigned char frame[16] = {0x81, 0x07, 0, 0, 1, 0, 0, 0, 0x05};
             ASSERT_EQ(send(pair[1], frame, sizeof frame, 0), ssize_t(sizeof frame));
             bench_can_socket = pair[0];
             b.can_peer = pair[1];
             can_test_socket = take_bench_can_socket;
         },
         {
             {"no CAN interface", [](Bench &) { can_test_socket = []() { return -1; }; }},
             {"a silent bus",
              [](Bench &) {
                  char frame[16];
                  ASSERT_EQ(recv(bench_can_socket, frame, sizeof frame, 0), 16);
              }},
             {"a file in the socket's place",
              [](Bench &b) {
                  b.file("/tmp/frames", std::string(16, '\x01'));
                  close(bench_can_socket);
                  bench_can_socket = open(b.board.root().path("/tmp/frames").c_str(), O_RDONLY | O_CLOEXEC);
              }},
             {"the peer has gone",
              [](Bench &b) {
                  char frame[16];
                  ASSERT_EQ(recv(bench_can_socket, frame, sizeof frame, 0), 16);
                  close(b.can_peer);
                  b.can_peer = -1;
              }},
         }},
        {"Read Revision Numbers", nullptr, "Machine app revision:     4.2.1",
         [](Bench &b) {
             b.file(SAVED_PARAMETERS, "{\"error\":null,\"data\":{\"General\":{\"MachineAppVersion\":\"4.2.1\","
                                      "\"UIBoardBootloaderVersion\":\"2019.04\"}}}");
         },
         {
             {"a revision line is gone", [](Bench &b) { b.gone("/sys/class/gpio/gpio496"); }},
             {"a folder in a revision value's place", [](Bench &b) { b.folder("/sys/class/gpio/gpio500/value"); }},
             {"no saved parameters", [](Bench &b) { b.gone(SAVED_PARAMETERS); }},
         }},
        {"RS-232 Check", nullptr, "Loopback test: OK",
         [](Bench &b) { b.far_end_at("/dev/ttyS4", LOOPBACK_PATTERN.size(), FarEnd::ECHOES, ""); },
         [] {
             std::vector<Variant> faults = port_faults("/dev/ttyS4");
             faults.push_back({"other bytes come back",
                               [](Bench &b) {
                                   b.far_end_at("/dev/ttyS4", LOOPBACK_PATTERN.size(), FarEnd::ANSWERS,
                                                "noise from nowhere");
                               },
                               true});
             faults.push_back({"the pattern waiting from before, no plug", pattern_waiting, true});
             return faults;
         }()},
        {"Potentiometer Test", nullptr, "Potentiometer Test=OK",
         [](Bench &) { i2c_transfer = [](int, i2c_rdwr_ioctl_data *) { return 1; }; },
         {
             {"the bus is gone", [](Bench &b) { b.gone("/dev/i2c-1"); }},
             {"a file in the bus's place", [](Bench &b) {
                  b.file("/dev/i2c-1");
                  i2c_transfer = board_transfer;
              }},
             {"a folder in the bus's place", [](Bench &b) { b.folder("/dev/i2c-1"); }},
         }},
        {"USB Test", nullptr, "USB test: OK", nullptr,
         {
             {"no gadget", [](Bench &b) { b.gone("/sys/kernel/config/usb_gadget/g1"); }},
             {"no controller", [](Bench &b) { b.folder("/sys/class/udc"); }},
             {"a folder in the state's place", [](Bench &b) { b.folder("/sys/class/udc/musb-hdrc.0.auto/state"); }},
             {"no host", [](Bench &b) { b.file("/sys/class/udc/musb-hdrc.0.auto/state", "not attached\n"); }},
         }},
        {"Flash Test", nullptr, "Flash test: OK", nullptr,
         {
             {"no environment tool", [](Bench &b) { b.gone("/usr/sbin/fw_setenv"); }},
             {"a folder in the environment's place", [](Bench &b) { b.folder("/tmp/bootloader.env"); }},
             {"a tool that takes nothing", [](Bench &b) { b.script("/usr/sbin/fw_setenv", "exit 0\n"); }},
         }},
        {"Secure Element Test", nullptr, "Secure Element test: OK", nullptr,
         {
             {"no p11tool", [](Bench &b) { b.gone("/usr/bin/p11tool"); }},
             {"a folder in p11tool's place", [](Bench &b) { b.folder("/usr/bin/p11tool"); }},
             {"no token", [](Bench &b) { b.script("/usr/bin/p11tool", std::string(RECORD) + "exit 1\n"); }},
         }},
        {"TPM Test", nullptr, "TPM test: OK", interposed_tpm,
         {
             {"answers all zero", [](Bench &b) { b.tpm->interposer()->set_random_answers(Random_Answers::CONSTANT, 0); }},
             {"answers all 0x41",
              [](Bench &b) { b.tpm->interposer()->set_random_answers(Random_Answers::CONSTANT, 0x41); }},
             {"the same answer twice",
              [](Bench &b) { b.tpm->interposer()->set_random_answers(Random_Answers::REPEATED); }},
             {"the device is gone", [](Bench &b) { b.gone("/dev/tpm0"); }, true},
             {"a file in the device's place", [](Bench &b) { b.file("/dev/tpm0"); }, true},
             {"a folder in the device's place", [](Bench &b) { b.folder("/dev/tpm0"); }, true},
             {"the TPM has stopped", [](Bench &b) { b.tpm->stop(); }},
             {"no TPM tool", [](Bench &b) { b.gone("/usr/bin/tpm2_getrandom"); }},
         }},
        {"Read Accelerometer", nullptr, "<0, -0.117672, 9.806>",
         [](Bench &b) {
             b.board.add_iio_device(1, "fxls8471");
             const char *const files[][2] = {{"in_accel_scale", "0.009806\n"},
                                             {"in_accel_x_raw", "0\n"},
                                             {"in_accel_y_raw", "-12\n"},
                                             {"in_accel_z_raw", "1000\n"}};
             for (const auto &file : files) {
                 b.file(std::string("/sys/bus/iio/devices/iio:device1/") + file[0], file[1]);
             }
         },
         {
             {"no accelerometer", [](Bench &b) { b.gone("/sys/bus/iio/devices/iio:device1"); }},
             {"a folder in the scale's place",
              [](Bench &b) { b.folder("/sys/bus/iio/devices/iio:device1/in_accel_scale"); }},
             {"a file in the device's place", [](Bench &b) { b.file("/sys/bus/iio/devices/iio:device1"); }},
         }},
        {"Read IMU", nullptr, "IMU Detected", nullptr,
         {
             {"no i2cget", [](Bench &b) { b.gone("/sbin/i2cget"); }},
             {"a folder in i2cget's place", [](Bench &b) { b.folder("/sbin/i2cget"); }},
             {"another device answers", [](Bench &b) { b.script("/sbin/i2cget", "echo 0x69\n"); }},
         }},
        {"Test Cellular Modem", nullptr, "Modem responds: OK",
         [](Bench &b) { b.far_end_at("/dev/pts/0", 3, FarEnd::ANSWERS, "AT\r\r\nOK\r\n"); },
         [] {
             std::vector<Variant> faults = port_faults("/dev/pts/0");
             faults.push_back({"the modem refuses",
                               [](Bench &b) { b.far_end_at("/dev/pts/0", 3, FarEnd::ANSWERS, "AT\r\r\nERROR\r\n"); },
                               true});
             return faults;
         }()},
        {"Test Wifi Modem", nullptr, "Wifi responds: OK",
         [](Bench &b) { b.file("/sys/class/net/wlan0/operstate", "up\n"); },
         {
             {"no interface", [](Bench &b) { b.gone("/sys/class/net/wlan0"); }},
             {"a folder in the state's place", [](Bench &b) { b.folder("/sys/class/net/wlan0/operstate"); }},
             {"the interface is down", [](Bench &b) { b.file("/sys/class/net/wlan0/operstate", "down\n"); }},
         }},
    };
    return all;
}

TEST(BoardItems, EachItemPassesOnTheGoodBoardAndNeverOnAMissingOrWrongDevice)
{
    std::unique_ptr<Menu> root = build_menu_tree(true);
    // Every entry of the main menu but Q has its rows.
    for (auto &entry : root->children) {
        bool listed = entry->name == "Q";
        for (const Item &item : items()) {
            listed = listed || entry->name == item.entry;
        }
        EXPECT_TRUE(listed) << entry->name;
    }
    for (const Item &item : items()) {
        const std::string label = std::string(item.entry) + (item.child ? std::string(" / ") + item.child : "");
        const std::string good = run_item(*root, item, nullptr, false);
        EXPECT_TRUE(passes(item, good)) << label << ", the good board:\n" << good;
        for (const Variant &fault : item.faults) {
            const std::string output = run_item(*root, item, fault.change, fault.on_laid_board);
            EXPECT_FALSE(passes(item, output)) << label << ", " << fault.name << ":\n" << output;
            EXPECT_TRUE(has_failure(output)) << label << ", " << fault.name << ":\n" << output;
        }
    }
}

// The console after an entry that fails: the entry's heading, its failure line with the reason,
// its own choices and prompt; then the main menu again on M, and Q ends the program normally. Each
// run is the program's menu loop in a child, on the real clock unless the fault waits on the fake one.
TEST(Console, AFailedEntrySaysWhyAndTheMenuComesBack)
{
    const struct {
        const char *name;
        const char *entry;
        Change fault;
        const char *failure; // the failure line, or its start when it ends in a quote
        bool fake_clock;
    } cases[] = {
        {"a TPM that answers all zero", "TPM Test",
         [](Bench &b) {
             interposed_tpm(b);
             b.tpm->interposer()->set_random_answers(Random_Answers::CONSTANT, 0);
         },
         "TPM test: FAIL: tpm2_getrandom gave 16 bytes all 0x00\n", false},
        {"a TPM that answers all 0x41", "TPM Test",
         [](Bench &b) {
             interposed_tpm(b);
             b.tpm->interposer()->set_random_answers(Random_Answers::CONSTANT, 0x41);
         },
         "TPM test: FAIL: tpm2_getrandom gave 16 bytes all 0x41\n", false},
        {"a TPM that gives the same answer twice", "TPM Test",
         [](Bench &b) {
             interposed_tpm(b);
             b.tpm->interposer()->set_random_answers(Random_Answers::REPEATED);
         },
         "TPM test: FAIL: tpm2_getrandom gave the same 16 bytes twice: \"", false},
        {"an i2cget that never ends", "Read IMU", [](Bench &b) { b.script("/sbin/i2cget", "exec sleep 600\n"); },
         "Read IMU=FAILED: /sbin/i2cget: no answer within 10 s\n", false},
        {"the loopback's pattern waiting from before, no plug", "RS-232 Check", pattern_waiting,
         "Loopback test: ERROR: nothing came back within 10 s\n", true},
    };
    const std::string choices = "--------------------------------\n"
                                "  B) Go back to Main Menu\n"
                                "  M) Go back to Main Menu\n"
                                "\nSelect option: \r\n#:";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        c.fault(bench);
        std::unique_ptr<Menu> root = build_menu_tree(true);
        size_t number = 0;
        for (size_t i = 0; i < root->children.size(); ++i) {
            number = root->children[i]->name == c.entry ? i + 1 : number;
        }
        ASSERT_NE(number, 0u);
        Ending ending = run_to_end(bench.board.root(), std::to_string(number) + "\nM\nq\n", [&] {
            if (c.fake_clock) {
                clock_Fake_Enable(0);
            }
            for (Menu *node = root.get();;) {
                node = show_menu(node);
            }
        });
        EXPECT_EQ(ending.status, 0);
        const std::string &output = ending.output;
        const std::string shown = "#:" + std::string(c.entry) + "\n" + c.failure;
        const size_t at = output.find(shown);
        ASSERT_NE(at, std::string::npos) << output;
        const size_t line_end = output.find('\n', at + shown.size() - 1);
        ASSERT_NE(line_end, std::string::npos) << output;
        EXPECT_EQ(output.substr(line_end + 1, choices.size()), choices) << output;
        const std::string after = output.substr(line_end + 1 + choices.size());
        EXPECT_EQ(after.rfind("Main Menu\n--------------------------------\n  1) Turn on GPIO\n", 0), 0u) << after;
        const std::string last = "  25) Q\n\nSelect option: \r\n#:";
        EXPECT_EQ(after.size() - std::min(after.size(), after.rfind(last)), last.size()) << after;
    }
}

} // namespace
