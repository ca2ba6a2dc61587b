// The chip, clock and revision tests on the fake board: the flash and secure-element checks as
// their stand-in tools answer, the TPM test against a software TPM and against devices, tools and
// answers that are wrong, the clock set through the clock seam's record from
// the six prompts (on the fake clock, in a foreign time zone that stays as it was), and the
// revision lines from the GPIO inputs and the saved parameters.
#include "chip_tests.h"

#include "board_io.h"
#include "clock.h"
#include "console_fixture.h"
#include "fakeboard.h"
#include "startup.h"
#include "swtpm_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace fct_test;

namespace {

const char ZONE[] = "EST5EDT"; // five hours behind UTC: any local-time slip shows
const char RECORD[] = "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n";

class ChipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.add_factory_test_extras();
        const char *zone = getenv("TZ");
        had_zone = zone != nullptr;
        saved_zone = zone ? zone : "";
        setenv("TZ", ZONE, 1);
        tzset();
    }
    void TearDown() override
    {
        clock_Fake_Disable();
        if (had_zone) {
            setenv("TZ", saved_zone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    std::string run(Menu &node, const std::string &input = "")
    {
        ConsoleCapture console(input);
        node.run();
        return console.output();
    }

    // The board's command log, the board's folder taken off the programs' paths.
    std::string commands()
    {
        std::istringstream log(board.get("/tmp/commands.log"));
        std::string lines;
        for (std::string line; std::getline(log, line);) {
            lines += (line.compare(0, board.folder().size(), board.folder()) == 0 ? line.substr(board.folder().size())
                                                                                  : line) +
                     "\n";
        }
        return lines;
    }

    // A board tool in its place: a recording script with the body, the board's own tool (its
    // script as the board laid it) for "", or none for nullptr.
    void place_tool(const std::string &board_path, const char *body, const std::string &board_tool)
    {
        unlink(board.root().path(board_path).c_str());
        if (body && *body) {
            board.root().script(board_path, RECORD + std::string(body));
        } else if (body) {
            board.root().write(board_path, board_tool);
            chmod(board.root().path(board_path).c_str(), 0755);
        }
    }

    FakeBoard board;
    bool had_zone = false;
    std::string saved_zone;
};

// The value a flash test wrote, as its tools' lines and its failure texts show it.
const std::regex RUN_VALUE("fct-[0-9a-f]{16}");

TEST_F(ChipTest, FlashTestByTheVariableGivenBack)
{
    const std::string flash_ran = "/sbin/modprobe mtd_dataflash\n/usr/sbin/fw_setenv test <value>\n"
                                  "/usr/sbin/fw_printenv -n test\n/sbin/rmmod mtd_dataflash\n";
    const struct {
        const char *name;
        const char *fw_setenv; // the stand-in's body after recording; "": the fake board's; nullptr: no tool
        const char *stored;    // the environment before the test; nullptr: none
        const char *printed;   // this run's value as <value>
        std::string ran;
    } cases[] = {
        {"the variable is stored and read back", "", "ver=1\n", "Flash test: OK\n", flash_ran},
        {"the flash does not answer", "echo 'Cannot access MTD device' >&2\nexit 1\n", "ver=1\n",
         "Flash test: FAIL: fw_setenv ended with status 1: \"Cannot access MTD device\"\n",
         "/sbin/modprobe mtd_dataflash\n/usr/sbin/fw_setenv test <value>\n/sbin/rmmod mtd_dataflash\n"},
        {"taken but not stored", "exit 0\n", "ver=1\n",
         "Flash test: FAIL: fw_printenv ended with status 1: \"## Error: \"test\" not defined\"\n", flash_ran},
        {"another value read back", "exit 0\n", "test=FAIL\n",
         "Flash test: FAIL: fw_printenv gave test=\"FAIL\" back, not \"<value>\"\n", flash_ran},
        // The constant an older tool wrote, left in the environment: no answer of this run.
        {"an old constant read back", "exit 0\n", "test=OK\n",
         "Flash test: FAIL: fw_printenv gave test=\"OK\" back, not \"<value>\"\n", flash_ran},
        {"no tool", nullptr, "ver=1\n", "Flash test: FAIL: could not start fw_setenv\n",
         "/sbin/modprobe mtd_dataflash\n/sbin/rmmod mtd_dataflash\n"},
    };
    const std::string board_tool = board.get("/usr/sbin/fw_setenv");
    MenuFlashTest flash("Flash Test");
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/commands.log").c_str());
        place_tool("/usr/sbin/fw_setenv", c.fw_setenv, board_tool);
        board.root().write("/tmp/bootloader.env", c.stored);
        EXPECT_EQ(std::regex_replace(run(flash), RUN_VALUE, "<value>"), c.printed) << c.name;
        EXPECT_EQ(std::regex_replace(commands(), RUN_VALUE, "<value>"), c.ran) << c.name;
    }
}

// Once a run has passed, its value stays in the environment: a flash that stores nothing from then
// on must still fail, since each run writes and expects a value of its own.
TEST_F(ChipTest, AFlashThatStoresNothingFailsAfterARunThatPassed)
{
    board.root().write("/tmp/bootloader.env", "ver=1\n");
    MenuFlashTest flash("Flash Test");
    ASSERT_EQ(run(flash), "Flash test: OK\n");
    std::smatch first;
    const std::string stored = board.get("/tmp/bootloader.env");
    ASSERT_TRUE(std::regex_search(stored, first, RUN_VALUE)) << stored;
    const std::string first_value = first.str();
    EXPECT_NE(stored.find("test=" + first_value + "\n"), std::string::npos) << stored;

    // A second good run writes a value of its own over the first.
    ASSERT_EQ(run(flash), "Flash test: OK\n");
    std::smatch second;
    const std::string restored = board.get("/tmp/bootloader.env");
    ASSERT_TRUE(std::regex_search(restored, second, RUN_VALUE)) << restored;
    const std::string second_value = second.str();
    EXPECT_NE(second_value, first_value);

    place_tool("/usr/sbin/fw_setenv", "exit 0\n", "");
    const std::string printed = run(flash);
    std::smatch asked;
    const std::regex failure("Flash test: FAIL: fw_printenv gave test=\"" + second_value + "\" back, not \"(" +
                             "fct-[0-9a-f]{16})\"\n");
    ASSERT_TRUE(std::regex_match(printed, asked, failure)) << printed;
    EXPECT_NE(asked[1].str(), second_value);
    EXPECT_EQ(board.get("/tmp/bootloader.env"), restored);
}

// The driver's load and unload are tools of the test like the environment's: each that fails is
// named with its own error line, and the test fails.
TEST_F(ChipTest, EveryToolOfTheFlashTestThatFailsIsNamed)
{
    const struct {
        const char *name;
        const char *modprobe; // the stand-in's body after recording; "": one that records only
        const char *rmmod;
        const char *printed;
        const char *ran;
    } cases[] = {
        {"the driver does not load", "echo 'modprobe: FATAL: Module mtd_dataflash not found' >&2\nexit 1\n", "",
         "Flash test: FAIL: modprobe ended with status 1: \"modprobe: FATAL: Module mtd_dataflash not found\"\n",
         "/sbin/modprobe mtd_dataflash\n/sbin/rmmod mtd_dataflash\n"},
        {"the driver does not unload", "", "echo 'rmmod: ERROR: Module mtd_dataflash is in use' >&2\nexit 1\n",
         "Flash test: FAIL: rmmod ended with status 1: \"rmmod: ERROR: Module mtd_dataflash is in use\"\n",
         "/sbin/modprobe mtd_dataflash\n/usr/sbin/fw_setenv test <value>\n/usr/sbin/fw_printenv -n test\n"
         "/sbin/rmmod mtd_dataflash\n"},
        {"neither", "exit 1\n", "exit 1\n",
         "Flash test: FAIL: modprobe ended with status 1; rmmod ended with status 1\n",
         "/sbin/modprobe mtd_dataflash\n/sbin/rmmod mtd_dataflash\n"},
    };
    MenuFlashTest flash("Flash Test");
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/commands.log").c_str());
        board.root().write("/tmp/bootloader.env", "ver=1\n");
        board.root().script("/sbin/modprobe", RECORD + std::string(c.modprobe));
        board.root().script("/sbin/rmmod", RECORD + std::string(c.rmmod));
        EXPECT_EQ(std::regex_replace(run(flash), RUN_VALUE, "<value>"), c.printed) << c.name;
        EXPECT_EQ(std::regex_replace(commands(), RUN_VALUE, "<value>"), c.ran) << c.name;
    }
}

// A modprobe that hangs is ended at the tool's limit and named; the flash is not tried without its
// driver, and the driver is unloaded all the same. On the real clock: a command's limit is read on
// the clock seam, where the fake clock would stand still.
TEST_F(ChipTest, AHungDriverLoadIsNamedAtItsLimit)
{
    board.root().script("/sbin/modprobe", RECORD + std::string("exec sleep 600\n"));
    MenuFlashTest flash("Flash Test");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(flash), "Flash test: FAIL: modprobe: no answer within 10 s\n");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(TOOL_LIMIT_S));
    EXPECT_EQ(commands(), "/sbin/modprobe mtd_dataflash\n/sbin/rmmod mtd_dataflash\n");
}

TEST_F(ChipTest, SecureElementByTheTokenList)
{
    const struct {
        const char *name;
        const char *p11tool; // the stand-in's body after recording; "": the fake board's; nullptr: none
        const char *printed;
    } cases[] = {
        {"the fake board's secure element", "", "Secure Element test: OK\n"},
        {"another maker's token only", "echo 'Token 0:'\necho '\tManufacturer: SoftHSM project'\n",
         "Secure Element test: FAIL: p11tool lists no Microchip token: \"Token 0:\"\n"},
        {"no token", "exit 1\n", "Secure Element test: FAIL: p11tool ended with status 1\n"},
        {"the name only in an error message", "echo 'Microchip provider failed' >&2\nexit 1\n",
         "Secure Element test: FAIL: p11tool ended with status 1: \"Microchip provider failed\"\n"},
        {"the name only in a warning", "echo 'Microchip provider is slow' >&2\necho 'Token 0:'\n",
         "Secure Element test: FAIL: p11tool lists no Microchip token: \"Microchip provider is slow\"\n"},
        {"no tool", nullptr, "Secure Element test: FAIL: could not start p11tool\n"},
    };
    MenuEcc508Test element("Secure Element Test");
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/commands.log").c_str());
        if (c.p11tool == nullptr) {
            unlink(board.root().path("/usr/bin/p11tool").c_str());
        } else if (*c.p11tool) {
            board.root().script("/usr/bin/p11tool", std::string(RECORD) + c.p11tool);
        }
        EXPECT_EQ(run(element), c.printed) << c.name;
        EXPECT_EQ(commands(),
                  c.p11tool ? "/usr/bin/p11tool --provider=/usr/lib/libcryptoauth.so --list-tokens\n" : "")
            << c.name;
    }
}

class TpmTest : public ChipTest {
protected:
    void TearDown() override
    {
        unsetenv("BOARD_TPM_TCTI");
        ChipTest::TearDown();
    }
};

// A software TPM behind its resource manager: the test passes on its 16 random bytes, asked twice.
TEST_F(TpmTest, ATpmThatGivesTheAskedRandomBytesPasses)
{
    SwtpmProcess tpm(board.folder());
    ASSERT_TRUE(tpm.running());
    tpm.export_environment();
    MenuTPMTest test("TPM Test");
    EXPECT_EQ(run(test), "TPM test: OK\n");
    const std::string asked = "/usr/bin/tpm2_getrandom -T " + tpm.tcti() + " --hex 16\n";
    EXPECT_EQ(commands(), asked + asked);
}

// The software TPM told through its interposed layer to answer every byte alike, or the same bytes
// again: each fails with its reason, its own answers pass (before and after).
TEST_F(TpmTest, ATpmWhoseAnswersRepeatOrShowNoVarietyFails)
{
    SwtpmProcess tpm(board.folder(), true);
    ASSERT_TRUE(tpm.running());
    tpm.export_environment();
    const struct {
        const char *name;
        Random_Answers answers;
        uint8_t byte;
        const char *printed; // the whole line, or its start when it ends in a quote
        unsigned requests;   // how many requests reached the TPM
    } cases[] = {
        {"its own random bytes", Random_Answers::OWN, 0, "TPM test: OK\n", 2},
        {"all zero", Random_Answers::CONSTANT, 0x00, "TPM test: FAIL: tpm2_getrandom gave 16 bytes all 0x00\n", 1},
        {"all 0x41", Random_Answers::CONSTANT, 0x41, "TPM test: FAIL: tpm2_getrandom gave 16 bytes all 0x41\n", 1},
        {"the same bytes twice", Random_Answers::REPEATED, 0,
         "TPM test: FAIL: tpm2_getrandom gave the same 16 bytes twice: \"", 2},
        {"its own random bytes again", Random_Answers::OWN, 0, "TPM test: OK\n", 2},
    };
    MenuTPMTest test("TPM Test");
    for (const auto &c : cases) {
        tpm.interposer()->set_random_answers(c.answers, c.byte);
        const unsigned before = tpm.interposer()->random_requests();
        const std::string printed = run(test);
        const std::string expected = c.printed;
        if (expected.back() == '"') {
            // The repeated answer follows: its 32 hexadecimal digits, quoted.
            EXPECT_TRUE(std::regex_match(printed, std::regex(expected + "[0-9a-f]{32}\"\n"))) << c.name << ": " << printed;
        } else {
            EXPECT_EQ(printed, expected) << c.name;
        }
        EXPECT_EQ(tpm.interposer()->random_requests() - before, c.requests) << c.name;
    }
}

// Answers from a stand-in, one a call: the variety's boundary (8 different values among the 16
// bytes), the digits' letter case and a second answer that is wrong.
TEST_F(TpmTest, EachAnswerIsJudgedAndTheTwoCompared)
{
    const struct {
        const char *name;
        const char *answers; // the stand-in's answer to each call, one a line
        const char *printed;
    } cases[] = {
        {"8 different values, then 8 others", "00010203040506070001020304050607\n08090a0b0c0d0e0f08090a0b0c0d0e0f\n",
         "TPM test: OK\n"},
        {"7 different values", "00010203040506000102030405060001\n08090a0b0c0d0e0f08090a0b0c0d0e0f\n",
         "TPM test: FAIL: tpm2_getrandom gave 16 bytes of only 7 different values, fewer than 8: "
         "\"00010203040506000102030405060001\"\n"},
        {"a second answer of 6 different values", "00010203040506070001020304050607\n0a0a0b0c0d0e0f0a0b0c0d0e0f0a0b0c\n",
         "TPM test: FAIL: tpm2_getrandom gave 16 bytes of only 6 different values, fewer than 8: "
         "\"0a0a0b0c0d0e0f0a0b0c0d0e0f0a0b0c\"\n"},
        {"the same bytes in the other letter case", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\nA0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n",
         "TPM test: FAIL: tpm2_getrandom gave the same 16 bytes twice: \"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\"\n"},
        {"a second answer cut short", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n0123\n",
         "TPM test: FAIL: tpm2_getrandom gave \"0123\" for 16 random bytes\n"},
    };
    setenv("BOARD_TPM_TCTI", "tabrmd:bus_type=session", 1);
    board.root().script("/usr/bin/tpm2_getrandom",
                        std::string(RECORD) + "calls=\"$BOARD_ROOT/tmp/calls\"\n"
                                              "echo x >> \"$calls\"\n"
                                              "sed -n \"$(wc -l < \"$calls\")p\" \"$BOARD_ROOT/tmp/answers\"\n");
    MenuTPMTest test("TPM Test");
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/calls").c_str());
        board.root().write("/tmp/answers", c.answers);
        EXPECT_EQ(run(test), c.printed) << c.name;
    }
}

TEST_F(TpmTest, NoTpmOrAWrongAnswerFailsWithItsReason)
{
    const struct {
        const char *name;
        const char *device;   // "file" (the fake board's), "folder" or nullptr: none
        const char *tcti;     // BOARD_TPM_TCTI; "device": the device under the board root; nullptr: unset
        const char *tool;     // the stand-in's body after recording; "": the fake board's; nullptr: none
        const char *printed;  // the start of the line
    } cases[] = {
        {"no device", nullptr, nullptr, "", "TPM test: FAIL: cannot open /dev/tpm0: No such file or directory\n"},
        {"a plain file in the device's place", "file", nullptr, "", "TPM test: FAIL: /dev/tpm0 is no device\n"},
        {"a folder in the device's place", "folder", nullptr, "", "TPM test: FAIL: /dev/tpm0 is no device\n"},
        {"the tool reaches no TPM", "file", "device", "",
         "TPM test: FAIL: tpm2_getrandom ended with status 1: \"ERROR:tcti:"},
        {"too few random bytes", "file", "tabrmd:bus_type=session", "echo 0123456789abcdef\n",
         "TPM test: FAIL: tpm2_getrandom gave \"0123456789abcdef\" for 16 random bytes\n"},
        {"no hexadecimal digits", "file", "tabrmd:bus_type=session", "printf '%032d' 0 | tr 0 z\n",
         "TPM test: FAIL: tpm2_getrandom gave \"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\" for 16 random bytes\n"},
        {"no tool", "file", "tabrmd:bus_type=session", nullptr, "TPM test: FAIL: could not start tpm2_getrandom\n"},
    };
    const std::string board_tool = board.get("/usr/bin/tpm2_getrandom");
    MenuTPMTest test("TPM Test");
    for (const auto &c : cases) {
        remove_tree(board.root().path("/dev/tpm0"));
        const std::string device = c.device ? c.device : "";
        if (device == "file") {
            board.root().write("/dev/tpm0", "");
        } else if (device == "folder") {
            make_dirs(board.root().path("/dev/tpm0"));
        }
        unsetenv("BOARD_TPM_TCTI");
        if (c.tcti) {
            const std::string tcti = std::string(c.tcti) == "device" ? "device:" + board.root().path("/dev/tpm0")
                                                                     : c.tcti;
            setenv("BOARD_TPM_TCTI", tcti.c_str(), 1);
        }
        place_tool("/usr/bin/tpm2_getrandom", c.tool, board_tool);
        const std::string printed = run(test);
        EXPECT_EQ(printed.substr(0, strlen(c.printed)), c.printed) << c.name;
        EXPECT_EQ(printed.find("OK"), std::string::npos) << c.name;
        EXPECT_EQ(printed.back(), '\n') << c.name;
    }
}

const std::string DATE_PROMPTS[] = {"Second (0-60): ", "Minute (0-59): ", "Hour (0-23): ",
                                    "Day (1-31): ",    "Month (1-12): ",  "Year (2000-2069): "};

std::string all_prompts()
{
    std::string text;
    for (const std::string &prompt : DATE_PROMPTS) {
        text += prompt;
    }
    return text;
}

TEST_F(ChipTest, TheClockIsSetAsUtcFromTheSixAnswers)
{
    const struct {
        const char *name;
        const char *input;
        const char *set;
        const char *recorded; // seconds since the epoch
    } cases[] = {
        {"second 60 of the year's last minute", "60\n59\n23\n31\n12\n2029\n", "2030-01-01T00:00:00Z", "1893456000"},
        {"day 31 of a 30-day month", "0\n0\n12\n31\n4\n2025\n", "2025-05-01T12:00:00Z", "1746100800"},
        {"a leap day", "5\n4\n3\n29\n2\n2028\n", "2028-02-29T03:04:05Z", "1835406245"},
        {"in the hour the local clock skips", "0\n30\n2\n9\n3\n2025\n", "2025-03-09T02:30:00Z", "1741487400"},
    };
    MenuDateSet set("Set Clock (RTC)");
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/commands.log").c_str());
        clock_Fake_Enable(42);
        EXPECT_EQ(run(set, c.input), all_prompts() + "Set time to " + c.set + "\n") << c.name;
        EXPECT_EQ(board.get("/tmp/system-clock"), std::string(c.recorded) + " 42\n") << c.name;
        EXPECT_EQ(commands(), "/sbin/hwclock -w\n") << c.name;
        EXPECT_STREQ(getenv("TZ"), ZONE) << c.name;
    }
}

TEST_F(ChipTest, ANonNumericAnswerIsAskedAgain)
{
    clock_Fake_Enable(0);
    MenuDateSet set("Set Clock (RTC)");
    EXPECT_EQ(run(set, "60\nfifty-nine\n59\n23\n31\n\n12\n2029\n"),
              DATE_PROMPTS[0] + DATE_PROMPTS[1] + "Please enter a number\n" + DATE_PROMPTS[1] + DATE_PROMPTS[2] +
                  DATE_PROMPTS[3] + DATE_PROMPTS[4] + "Please enter a number\n" + DATE_PROMPTS[4] + DATE_PROMPTS[5] +
                  "Set time to 2030-01-01T00:00:00Z\n");
}

TEST_F(ChipTest, AClockThatCannotBeSetIsReportedAndTheHardwareClockWrittenAllTheSame)
{
    const struct {
        const char *name;
        const char *input;
        bool record_blocked;
        const char *error;
    } cases[] = {
        {"the clock refuses", "0\n0\n0\n1\n1\n2030\n", true, "Is a directory"},
        {"a year past what the fields hold", "0\n0\n0\n1\n1\n99999999999\n", false,
         "Value too large for defined data type"},
    };
    MenuDateSet set("Set Clock (RTC)");
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/commands.log").c_str());
        remove_tree(board.root().path("/tmp/system-clock"));
        if (c.record_blocked) {
            make_dirs(board.root().path("/tmp/system-clock"));
        }
        EXPECT_EQ(run(set, c.input), all_prompts() + "Could not set system clock: " + c.error + "\n") << c.name;
        EXPECT_EQ(commands(), "/sbin/hwclock -w\n") << c.name;
        EXPECT_EQ(board.get("/tmp/system-clock"), "") << c.name;
    }
}

TEST_F(ChipTest, TheClockReadsInUtcAsItRunsOn)
{
    clock_Fake_Enable(5 * 1000000000ull);
    ASSERT_EQ(clock_Set_Realtime_s(1893455999), 0);
    MenuDateGet get("Read Clock (RTC)");
    EXPECT_EQ(run(get), "2029-12-31T23:59:59Z\n");
    clock_Sleep_us(62 * 1000000ull);
    EXPECT_EQ(run(get), "2030-01-01T00:01:01Z\n");
}

TEST_F(ChipTest, TheClockReadsWhatWasSetAsItRunsOn)
{
    clock_Fake_Enable(0);
    MenuDateSet set("Set Clock (RTC)");
    run(set, "7\n8\n9\n10\n11\n2031\n");
    clock_Sleep_us(3 * 1000000ull);
    MenuDateGet get("Read Clock (RTC)");
    EXPECT_EQ(run(get), "2031-11-10T09:08:10Z\n");
}

// Saved parameters with the two versions.
std::string parameters(const std::string &general)
{
    return "{\"error\":null,\"data\":{\"General\":{" + general + "},\"Telemetry\":{\"Installed\":true}}}";
}

TEST_F(ChipTest, VersionsFromTheSavedParameters)
{
    const std::string both = parameters("\"MachineAppVersion\":\"4.2.1\",\"UIBoardBootloaderVersion\":\"2019.04-v7\"");
    const struct {
        const char *name;
        std::string saved; // "-": no file
        std::string tmp;   // the same name with ".tmp" added, "-": no file
        const char *machine;
        const char *bootloader;
    } cases[] = {
        {"both versions", both, "-", "4.2.1", "2019.04-v7"},
        {"only the .tmp file", "-", both, "4.2.1", "2019.04-v7"},
        {"the file wins over .tmp", parameters("\"MachineAppVersion\":\"5.0\""), both, "5.0", ""},
        {"no file", "-", "-", "", ""},
        {"an empty file", "", both, "", ""},
        {"not JSON", "<html>busy</html>", "-", "", ""},
        {"up to a zero byte", both + std::string(1, '\0') + "trailing junk", "-", "4.2.1", "2019.04-v7"},
        {"names in another letter case",
         "{\"DATA\":{\"general\":{\"machineappversion\":\"4.3\",\"UIBOARDBOOTLOADERVERSION\":\"b\"}}}", "-", "4.3",
         "b"},
        {"a version that is no text", parameters("\"MachineAppVersion\":4.2,\"UIBoardBootloaderVersion\":null"), "-",
         "", ""},
        {"no General section", "{\"error\":\"internal error\",\"data\":null}", "-", "", ""},
    };
    for (const auto &c : cases) {
        unlink(board.root().path(SAVED_PARAMETERS).c_str());
        unlink(board.root().path(std::string(SAVED_PARAMETERS) + ".tmp").c_str());
        if (c.saved != "-") {
            board.root().write(SAVED_PARAMETERS, c.saved);
        }
        if (c.tmp != "-") {
            board.root().write(std::string(SAVED_PARAMETERS) + ".tmp", c.tmp);
        }
        EXPECT_EQ(machine_app_version(), c.machine) << c.name;
        EXPECT_EQ(bootloader_version(), c.bootloader) << c.name;
    }
}

TEST_F(ChipTest, RevisionLinesMostSignificantBitFirst)
{
    board.root().write(SAVED_PARAMETERS,
                       parameters("\"MachineAppVersion\":\"4.2.1\",\"UIBoardBootloaderVersion\":\"2019.04-v7\""));
    const struct {
        const char *name;
        int high[2]; // GPIO lines at 1, 0: none
        const char *telemetry;
        const char *ui;
    } cases[] = {
        {"inputs 496 and 497", {496, 497}, "0011", "0000"},
        {"the most significant of each", {499, 503}, "1000", "1000"},
        {"UI board only", {500, 502}, "0000", "0101"},
        {"none", {0, 0}, "0000", "0000"},
    };
    MenuRevisionRead revisions("Read Revision Numbers");
    for (const auto &c : cases) {
        for (unsigned gpio = 496; gpio <= 503; ++gpio) {
            bool high = int(gpio) == c.high[0] || int(gpio) == c.high[1];
            board.add_gpio(gpio, "out", high ? "1" : "0");
        }
        EXPECT_EQ(run(revisions), std::string("Telemetry board revision: ") + c.telemetry +
                                      "\n"
                                      "UI board revision:        " +
                                      c.ui +
                                      "\n"
                                      "Machine app revision:     4.2.1\n"
                                      "Bootloader revision:      2019.04-v7\n")
            << c.name;
        for (unsigned gpio = 496; gpio <= 503; ++gpio) {
            EXPECT_EQ(board.gpio_direction(gpio), "in") << c.name << " " << gpio;
        }
    }
}

TEST_F(ChipTest, WithoutSavedParametersOrInputsTheLinesStayEmptyAndSaySo)
{
    for (unsigned gpio = 496; gpio <= 503; ++gpio) {
        if (gpio != 498) {
            board.remove_gpio(gpio);
        }
    }
    MenuRevisionRead revisions("Read Revision Numbers");
    EXPECT_EQ(run(revisions), "Telemetry board revision: 0000\n"
                              "UI board revision:        0000\n"
                              "Machine app revision:     \n"
                              "Bootloader revision:      \n"
                              "Read Revision Numbers=FAILED: revision inputs not readable: 496 497 499 500 501 502 503\n"
                              "Read Revision Numbers=FAILED: no saved parameters in /tmp/fct-shadow.json\n");
}

} // namespace
