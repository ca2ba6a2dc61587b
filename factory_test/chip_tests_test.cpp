// The chip, clock and revision tests on the fake board: the flash and secure-element checks as
// their stand-in tools answer, the TPM device, the clock set through the clock seam's record from
// the six prompts (on the fake clock, in a foreign time zone that stays as it was), and the
// revision lines from the GPIO inputs and the saved parameters.
#include "chip_tests.h"

#include "clock.h"
#include "console_fixture.h"
#include "fakeboard.h"
#include "startup.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace fct_test;

namespace {

const char ZONE[] = "EST5EDT"; // five hours behind UTC: any local-time slip shows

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

    FakeBoard board;
    bool had_zone = false;
    std::string saved_zone;
};

const char RECORD[] = "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n";

TEST_F(ChipTest, FlashTestByTheEnvironmentToolsExitStatus)
{
    const struct {
        const char *name;
        const char *fw_setenv; // the stand-in's body after recording; nullptr: no tool
        const char *printed;
        const char *ran;
    } cases[] = {
        {"the variable is stored", "echo 'Environment OK, copy 0'\nexit 0\n", "Flash test: OK\n",
         "/sbin/modprobe mtd_dataflash\n/usr/sbin/fw_setenv test OK\n/sbin/rmmod mtd_dataflash\n"},
        {"the flash does not answer", "echo 'Cannot access MTD device' >&2\nexit 1\n", "Flash test: FAIL\n",
         "/sbin/modprobe mtd_dataflash\n/usr/sbin/fw_setenv test OK\n/sbin/rmmod mtd_dataflash\n"},
        {"no tool", nullptr, "Flash test: FAIL\n", "/sbin/modprobe mtd_dataflash\n/sbin/rmmod mtd_dataflash\n"},
    };
    MenuFlashTest flash("Flash Test");
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/commands.log").c_str());
        unlink(board.root().path("/usr/sbin/fw_setenv").c_str());
        if (c.fw_setenv) {
            board.root().script("/usr/sbin/fw_setenv", std::string(RECORD) + c.fw_setenv);
        }
        EXPECT_EQ(run(flash), c.printed) << c.name;
        EXPECT_EQ(commands(), c.ran) << c.name;
    }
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
         "Secure Element test: FAIL\n"},
        {"no token", "exit 1\n", "Secure Element test: FAIL\n"},
        {"the name only in an error message", "echo 'Microchip provider failed' >&2\nexit 1\n",
         "Secure Element test: FAIL\n"},
        {"no tool", nullptr, "Secure Element test: FAIL\n"},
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

TEST_F(ChipTest, TpmByTheDeviceOpening)
{
    MenuTPMTest tpm("TPM Test");
    EXPECT_EQ(run(tpm), "TPM test: OK\n");
    unlink(board.root().path("/dev/tpm0").c_str());
    EXPECT_EQ(run(tpm), "TPM test: FAIL\n");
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
