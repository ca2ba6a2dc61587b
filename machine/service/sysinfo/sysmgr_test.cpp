// System information and board identity with the recording CAN fake: the start-up on a fake board
// (a software TPM for the identity, board commands as scripts under the board root), the readers'
// failure texts, and the channel-16 replies as the exact records the transmit ring holds, with the
// node reads recorded and completed when the test says.
#include "sysmgr.h"

#include "imgmgr.h"
#include "tpm.h"
#include "usb.h"
#include "usb_sysinfo.h"
#include "usb_test_support.h"

#include "canfake.h"
#include "fakeboard.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "spe.h"
#include "swtpm_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// One text for each reply record, in the order sent. An empty list means that nothing was sent,
// which is not the same as a sent no-data record.
typedef std::vector<std::string> Replies;

// CAN object ids of the node reads.
enum {
    // The answer and request objects carry a node's 112-byte exchange record, used here for serial
    // numbers; the software and hardware objects carry the version texts.
    NODE_2_ANSWER = 0,
    NODE_2_REQUEST = 1,
    NODE_13_ANSWER = 4,
    NODE_13_REQUEST = 5,
    NODE_2_SOFTWARE = 635,
    NODE_2_HARDWARE = 636,
    NODE_11_SOFTWARE = 639,
    NODE_11_HARDWARE = 640,
    NODE_13_SOFTWARE = 641,
    NODE_13_HARDWARE = 642,
    PACK_HW_VERSION = 325,
    PACK_SW_VERSION = 326,
    PACK_MODULES = 526,
    PACK_SERIAL = 528,
    CELL_MODULE_SERIAL = 389,
};

// Puts an expected payload into the same text form that ask() returns, so a whole record is
// compared at once and a mismatch prints readably.
std::string reply(const std::vector<uint8_t> &payload)
{
    return usb_test_Text(usb_test_Record(USB_CHANNEL_SYSINFO, payload));
}

// The record sent for a module that has nothing to tell. Tests keep it apart from Replies{}, where
// the request gets no record.
const std::string NO_DATA = reply({2, 3, 1});

// Copies the characters alone; no terminating zero is added, so a caller that needs padding has to
// add it.
std::vector<uint8_t> bytes(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The request-11 reply: the header, the record's fields, the texts at their places.
std::vector<uint8_t> module_info(uint8_t flags, uint8_t module, std::vector<uint8_t> versions, const std::string &serial,
                                 const std::string &name)
{
    std::vector<uint8_t> r = {11, 56, flags, module};
    // Missing versions become zeros: {2, 15} gives 2, 15, 0, 0, software pair first, then the
    // hardware pair.
    versions.resize(4, 0);
    r.insert(r.end(), versions.begin(), versions.end());
    // The payload is 8 bytes long here (two of header, flags, module, four of versions). Filling
    // it to 16 puts the serial number at byte 16.
    r.resize(2 + 14, 0);
    std::vector<uint8_t> s = bytes(serial);
    // The serial field is 15 bytes wide, padded with zeros or cut, so the name begins at byte 31
    // whatever the serial's length.
    s.resize(15, 0);
    r.insert(r.end(), s.begin(), s.end());
    r.insert(r.end(), name.begin(), name.end());
    return r;
}

// The request-21 reply with its item ids.
std::vector<uint8_t> items(uint8_t module, const std::vector<uint16_t> &ids)
{
    // The byte after the module is the number of ids. It is a single byte, which is ample for the
    // longest list tested, 24 ids.
    std::vector<uint8_t> r = {21, 57, 0, module, static_cast<uint8_t>(ids.size())};
    for (uint16_t id : ids) {
        // The low byte goes first: 50010 is 0xC35A and is sent as 5A, C3.
        r.push_back(static_cast<uint8_t>(id));
        r.push_back(static_cast<uint8_t>(id >> 8));
    }
    return r;
}

// The request-12 reply of this board.
std::vector<uint8_t> version_line()
{
    std::vector<uint8_t> r = {12, 58, 1};
    // The line feed at the end belongs to the reply; no terminating zero is expected after it.
    for (char c : std::string("1.9.0.251\n")) {
        r.push_back(static_cast<uint8_t>(c));
    }
    return r;
}

// The 112-byte exchange record as a node answers it.
std::vector<uint8_t> exchange_answer(uint8_t status, uint16_t id, const std::string &value)
{
    // The header is 8 bytes: the status, a zero, the item id with its low byte first, the value's
    // length and three zeros. A status other than 0 means that the node refused the request.
    std::vector<uint8_t> r = {status, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                              static_cast<uint8_t>(value.size()), 0, 0, 0};
    r.insert(r.end(), value.begin(), value.end());
    // The record has a fixed size, so a short value is followed by zeros; 104 bytes are left for
    // the value after the header.
    r.resize(112, 0);
    return r;
}

// Low byte first, as the pack's objects hold their numbers: 0x0123 becomes 23, 01.
std::vector<uint8_t> le16(uint16_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

// Runs every test on a fresh fake board with all the CAN nodes it uses online. A channel test
// calls providers() first, then ask() for a request and complete() for each node read that the
// request started. Reads stay pending until complete() ends them, so a test decides when an answer
// arrives and can look at the state in between.
class SystemInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before and after each test, so a TPM chosen through the environment by one test
        // is not picked up by the next.
        unsetenv("BOARD_TPM_TCTI");
        // The parameter file lives in this directory, so it has to exist before parameter_Init and
        // before anything is saved.
        make_dirs(board.root().path("/mnt/data"));
        ASSERT_EQ(parameter_Init(), 0);
        canfake_Reset();
        canfake_Grace_Expired_Set(1);
        // Scrub controller, charger, water module, battery watering and pack start operational. A
        // test for an offline module stops its node itself, and the setting lasts for that test
        // only.
        for (uint8_t node : {2, 10, 11, 13, 45}) {
            canfake_Node_State_Set(node, CANMGR_NMT_OPERATIONAL);
        }
        usb_Reset();
        // The version texts are kept once read, so without this reset a test could be answered
        // with a version from the test before and no read would go out.
        sysmgr_Reset();
        imgmgr_Reset();
        tpm_Reset();
    }
    void TearDown() override
    {
        parameter_Deinit();
        unsetenv("BOARD_TPM_TCTI");
    }
    // Connects the channel to the sysmgr functions without running sysmgr_Init, so a channel test
    // needs no TPM, programs or version files on its board. The start-up test does not call this:
    // there sysmgr_Init has to make the connection.
    void providers()
    {
        usb_Sysinfo_Init(sysmgr_USB_Serial, sysmgr_USB_Module_List, sysmgr_USB_Module_Info, sysmgr_USB_Module_Ids,
                         sysmgr_USB_App_Version);
    }
    // One request of the service tool and what the next run of USBSys_Task queued.
    Replies ask(uint8_t code, uint8_t argument)
    {
        // Dispatching only hands the request in; the answer is built when USBSys_Task runs. For an
        // online node the result is empty at this point, as its reply waits for the reads.
        usb_test_Dispatch(USB_CHANNEL_SYSINFO, {1, 3, 0, code, argument});
        USBSys_Task();
        return usb_test_Texts(usb_test_Sent());
    }
    // Completes the oldest pending transfer; its CAN object id.
    int complete(const std::string &value, int result = CANFAKE_SUCCESS)
    {
        // The returned object id lets a test check the order in which the transfers were queued,
        // not only their results.
        return canfake_Complete(result, bytes(value));
    }
    // For answers that are binary records. A successful transfer without data is written as a
    // typed empty vector, because a bare {} would fit both overloads.
    int complete(const std::vector<uint8_t> &value) { return canfake_Complete(CANFAKE_SUCCESS, value); }
    void board_revision(int revision)
    {
        // The revision is read from three GPIO lines, the lowest bit at 500. Revision 5 sets 500
        // and 502 to 1 and 501 to 0; values from 0 to 7 can be shown.
        for (int bit = 0; bit < 3; bit++) {
            board.set_gpio_value(500 + bit, (revision >> bit) & 1 ? "1" : "0");
        }
    }
    std::vector<int> requested_ids()
    {
        std::vector<int> ids;
        for (const canfake_Op_t &op : canfake_Ops()) {
            // Writes are left out, so the exchange request that is written to a node does not
            // appear here; the reads keep their order.
            if (op.kind == CANFAKE_REQUEST) {
                ids.push_back(op.id);
            }
        }
        return ids;
    }

    // Built before SetUp runs, so the board's root directory is there when SetUp creates /mnt/data
    // in it.
    FakeBoard board;
    LogCapture log;
};

// Start-up ------------------------------------------------------------------------------------------

TEST_F(SystemInfo, StartUpFillsEveryIdentityAndVersionParameterAndSetsTheBoardImages)
{
    TempBoardRoot &root = board.root();
    // Expected back as the hardware version "5.00" and as the bytes 5, 0 in the board's record.
    board_revision(5);
    // The script prints only when called with -r; with another argument it fails and prints
    // nothing, so the test also checks how the program is called.
    root.script("/bin/uname", "[ \"$1\" = -r ] && echo 5.10.72-vrd");
    // Two lines are printed and only the first may reach the parameter. The package file below is
    // laid out the same way.
    root.script("/opt/vrd/corvatel", "[ \"$1\" = -v ] && printf 'corvatel 2.4.1\\nbuilt for the board\\n'");
    root.write("/VERSION", "R640 2.3.0\nbuild 77\n");
    // Only the first number counts, and only its whole seconds: 3725.93 is taken as 3725.
    root.write("/proc/uptime", "3725.93 7100.12\n");
    // The boot loader's environment, through the board's fw_printenv.
    board.add_update_tools();
    // The version stands between two other variables and holds blanks and brackets, so the value
    // has to be found by its name and taken up to the end of its line.
    root.write("/tmp/bootloader.env", "vrd_bootflag=active_2\nver=U-Boot 2016.03 (R640 rev B)\nbootdelay=0\n");
    // The agent's image was queued before this start: it keeps its place in the queue.
    root.write("/tmp/fotaStage/corvatel", "new agent");
    // The image list has to be on disk before imgmgr_Init reads it. The status check after that
    // call makes sure the image really is queued, since otherwise the later check would prove
    // nothing.
    root.write("/tmp/images.json", "[{\"name\": \"UIBoardCorvatel\", \"status\": \"queued\", \"filename\": "
                                   "\"/tmp/fotaStage/corvatel\"}]");
    imgmgr_Init();
    ASSERT_EQ(imgmgr_Get_Status("UIBoardCorvatel"), IMG_STATUS_QUEUED);
    SwtpmProcess tpm(root.root());
    tpm.export_environment();
    tpm_Init();
    tpm_Read_Endorsement_Key();
    tpm_Read_Registration_Id();
    // The TPM is closed before sysmgr_Init, so the start-up works from the texts that the TPM
    // module kept when they were read.
    tpm_Deinit();
    // Makes sure an identity was read at all; otherwise the comparisons below could pass with two
    // empty texts.
    ASSERT_EQ(std::string(tpm_Board_Id()).size(), 32u);

    // The error check at the end covers the whole log, so what the preparation logged is dropped
    // here.
    log.clear();
    // The clock is read before and after, because sysmgr_Init takes the current time somewhere in
    // between.
    const time_t before = time(nullptr);
    EXPECT_EQ(sysmgr_Init(), 0);
    const time_t after = time(nullptr);

    EXPECT_EQ(parameter_Get_MachineAppVersion(), "1.9.0.251");
    EXPECT_EQ(parameter_Get_UIBoardHardwareVersion(), "5.00");
    EXPECT_EQ(parameter_Get_BoardID(), tpm_Board_Id());
    EXPECT_EQ(parameter_Get_EndorsementKey(), tpm_Endorsement_Key());
    EXPECT_EQ(parameter_Get_RegistrationID(), tpm_Registration_Id());
    // The stored registration id in the next test has this length too.
    EXPECT_EQ(parameter_Get_RegistrationID().size(), 52u);
    EXPECT_EQ(parameter_Get_UIBoardBootloaderVersion(), "U-Boot 2016.03 (R640 rev B)");
    EXPECT_EQ(parameter_Get_UIBoardKernelVersion(), "5.10.72-vrd");
    EXPECT_EQ(parameter_Get_CorvatelVersion(), "corvatel 2.4.1");
    EXPECT_EQ(parameter_Get_PackageVersion(), "R640 2.3.0");
    // The start-up may take more than a second on a loaded host: the boot time is that of one
    // second between the two readings of the clock.
    const std::string boot = parameter_Get_BootTime();
    bool within = false;
    // Tries each second of the span as the start-up's "now" and takes the uptime's 3725 seconds
    // off. The formatter used for the expected text is checked against fixed dates in a test of
    // its own.
    for (time_t t = before; t <= after && !within; ++t) {
        char text[64];
        sysmgr_Boot_Time_Text(t - 3725, text, sizeof text);
        within = boot == text;
    }
    EXPECT_TRUE(within) << boot << " is not the uptime's boot time of a second from " << before << " to " << after;

    // Saved: the parameter file holds them.
    const std::string file = root.read("/mnt/data/parameters.json");
    // These are regular expressions, so the brackets of the boot loader version and the plus sign
    // of the time zone are escaped. For that reason the boot time is cut to its first 19
    // characters, up to the seconds, and its zone is written out again. Blanks after the colon are
    // left open.
    for (const std::string &pair :
         {"\"BoardID\": *\"" + parameter_Get_BoardID() + "\"", std::string("\"MachineAppVersion\": *\"1.9.0.251\""),
          "\"BootTime\": *\"" + boot.substr(0, 19) + "\\+0000\"", std::string("\"PackageVersion\": *\"R640 2.3.0\""),
          std::string("\"UIBoardBootloaderVersion\": *\"U-Boot 2016.03 \\(R640 rev B\\)\"")}) {
        EXPECT_TRUE(std::regex_search(file, std::regex(pair))) << pair;
    }

    // The images running on the board, with their versions; the queued one stays queued.
    const struct {
        // Version and status are set independently: the queued agent image gets the running
        // program's version but stays queued, so its pending update is not lost. The GUI image is
        // given neither and remains offline with an empty version.
        const char *image;
        int32_t status;
        const char *version;
    } images[] = {
        {"UIBoardRootfs", IMG_STATUS_OK, "R640 2.3.0"},
        {"UIBoardMachineApp", IMG_STATUS_OK, "1.9.0.251"},
        {"UIBoardCorvatel", IMG_STATUS_QUEUED, "corvatel 2.4.1"},
        {"UIBoardGUI", IMG_STATUS_OFFLINE, ""},
    };
    for (const auto &image : images) {
        char version[256];
        imgmgr_Get_Version(image.image, version, sizeof version);
        EXPECT_EQ(imgmgr_Get_Status(image.image), image.status) << image.image;
        EXPECT_STREQ(version, image.version) << image.image;
    }

    // The channel's providers are registered: the version line and the board's record.
    EXPECT_EQ(ask(12, 1), Replies{reply(version_line())});
    // The serial field is empty because FlashTest, which supplies it for this board, was not set
    // here.
    EXPECT_EQ(ask(11, 1), Replies{reply(module_info(4, 1, {255, 255, 5, 0}, "", "R640 QX5"))});
    // Log priorities fall as messages grow more severe, so a value greater than LOG_ERR allows
    // warnings and lets no error through.
    for (const LogRecord &record : log.records()) {
        EXPECT_GT(record.priority, LOG_ERR) << record.text;
    }
}

TEST_F(SystemInfo, AnIdentityThatWasNotReadKeepsTheStoredOne)
{
    const std::string stored_key = "c3RvcmVkIGtleQ==";
    const std::string stored_id = "0123456789ABCDEF0123456789ABCDEF";
    const std::string stored_registration(52, 'r');
    const struct {
        // The key and the registration id are handled separately: with only the key read, the key
        // and the board id are replaced while the stored registration id stays.
        const char *name;
        const char *key_read; // nullptr: the key was not read
        std::vector<std::string> warnings;
    } cases[] = {
        {"nothing read", nullptr,
         {"no endorsement key read: stored BoardID and EndorsementKey kept",
          "no registration id read: stored RegistrationID kept"}},
        {"only the key read", "bmV3IGtleQ==", {"no registration id read: stored RegistrationID kept"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Stored again in every round, because sysmgr_Init may have replaced them in the round
        // before.
        parameter_Set_EndorsementKey(stored_key.c_str());
        parameter_Set_BoardID(stored_id.c_str());
        parameter_Set_RegistrationID(stored_registration.c_str());
        // Forgets all identities first, so that only what is kept on the next lines counts as
        // read.
        tpm_Reset();
        if (c.key_read != nullptr) {
            // Keeping a key also gives the board id, which is why BoardID below follows the key
            // and has no read of its own.
            ASSERT_EQ(tpm_Keep_Endorsement_Key(c.key_read), 0);
        }
        log.clear();
        EXPECT_EQ(sysmgr_Init(), 0);
        EXPECT_EQ(parameter_Get_EndorsementKey(), c.key_read != nullptr ? c.key_read : stored_key);
        EXPECT_EQ(parameter_Get_BoardID(), c.key_read != nullptr ? tpm_Board_Id() : stored_id);
        EXPECT_EQ(parameter_Get_RegistrationID(), stored_registration);
        std::vector<std::string> warnings;
        for (const LogRecord &record : log.records()) {
            // Picks the messages on identities that were not read. On this bare board the start-up
            // may log other messages, which are not the subject here.
            if (record.priority == LOG_WARNING && record.text.compare(0, 3, "no ") == 0) {
                warnings.push_back(record.text);
            }
        }
        EXPECT_EQ(warnings, c.warnings);
        // Kept on disk too: the parameter file holds the stored registration id.
        EXPECT_NE(board.root().read("/mnt/data/parameters.json").find(stored_registration), std::string::npos);
    }
}

TEST_F(SystemInfo, ReadersLeaveTheirTextEmptyAndSayWhy)
{
    TempBoardRoot &root = board.root();
    const struct {
        // The cases share one board and what a case lays down stays there. Each "no ..." case must
        // therefore stand before the case that creates its program or file.
        const char *name;
        // Runs just before the reader, so it can create a program or file on the board; an empty
        // one leaves the board as it is.
        std::function<void()> lay;
        const char *(*reader)();
        const char *error; // nullptr: nothing is logged
    } cases[] = {
        {"no uname", [] {}, sysmgr_Kernel_Version, "uname: No such file or directory"},
        {"silent uname", [&] { root.script("/bin/uname", "exit 0"); }, sysmgr_Kernel_Version,
         "could not read kernel version. empty output?"},
        {"no agent program", [] {}, sysmgr_Corvatel_Version, "corvatel -v: No such file or directory"},
        {"silent agent", [&] { root.script("/opt/vrd/corvatel", "echo"); }, sysmgr_Corvatel_Version,
         "could not read corvatel version. empty output?"},
        // A program that never ends holds up the start no longer than its time limit.
        {"hung agent", [&] { root.script("/opt/vrd/corvatel", "exec sleep 600"); }, sysmgr_Corvatel_Version,
         "corvatel -v: stopped after its time limit"},
        {"no package file", [] {}, sysmgr_Package_Version, nullptr},
        {"empty package file", [&] { root.write("/VERSION", ""); }, sysmgr_Package_Version,
         "could not read package version"},
        {"no uptime", [] {}, sysmgr_Boot_Time, "could not read system boot time"},
        {"unreadable uptime", [&] { root.write("/proc/uptime", "up\n"); }, sysmgr_Boot_Time,
         "could not read system boot time"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        c.lay();
        EXPECT_STREQ(c.reader(), "");
        std::vector<std::string> errors;
        for (const LogRecord &record : log.records()) {
            // LOG_ERR and everything more severe; a reader may still log warnings or debug text
            // without failing the case.
            if (record.priority <= LOG_ERR) {
                errors.push_back(record.text);
            }
        }
        // The whole list is compared, so a failure has to be logged exactly once. A missing
        // package file is the one case that must stay silent, while an empty one is an error.
        EXPECT_EQ(errors, c.error ? Replies{c.error} : Replies{});
    }
}

TEST_F(SystemInfo, BootTimeIsTheBoardsDateToolTextOfNowLessTheWholeSecondsOfUptime)
{
    const struct {
        // The times are seconds since 1970 and the texts are in UTC. The last case is 29 February
        // 2000, a leap day in a century year.
        time_t boot;
        const char *text;
    } cases[] = {
        {0, "1970-01-01T00:00:00+0000"},
        {1714566896, "2024-05-01T12:34:56+0000"},
        {951782400, "2000-02-29T00:00:00+0000"},
    };
    for (const auto &c : cases) {
        char text[64];
        ASSERT_EQ(sysmgr_Boot_Time_Text(c.boot, text, sizeof text), 0);
        EXPECT_STREQ(text, c.text);
    }
    // The text takes 24 characters and a terminating zero, so 8 bytes cannot hold it and the call
    // has to fail.
    char small[8];
    EXPECT_EQ(sysmgr_Boot_Time_Text(0, small, sizeof small), -1);

    // The fraction of a second is dropped, not rounded.
    board.root().write("/proc/uptime", "86400.99 5.00\n");
    // The expected texts come from clock readings on either side of the call, as the second may
    // change during it. Rounding 86400.99 up to 86401 would give a time one second before the
    // earliest accepted one.
    const time_t before = time(nullptr);
    const std::string boot = sysmgr_Boot_Time();
    const time_t after = time(nullptr);
    char earliest[64], latest[64];
    sysmgr_Boot_Time_Text(before - 86400, earliest, sizeof earliest);
    sysmgr_Boot_Time_Text(after - 86400, latest, sizeof latest);
    EXPECT_TRUE(boot == earliest || boot == latest) << boot;
}

// Versions ------------------------------------------------------------------------------------------

TEST_F(SystemInfo, VersionTextsAreTurnedRoundOnlyWithAPointInTheThirdPlace)
{
    const struct {
        // Only the first four characters are turned round, and only if the third is a point:
        // "32.1" becomes "1.23", and "10.00" becomes "0.01" followed by its untouched last 0.
        // "1.23" has its point in the second place and is left alone, so a text already turned is
        // not turned back. "12." is too short to turn.
        const char *in;
        const char *out;
    } cases[] = {
        {"32.1", "1.23"}, {"00.5", "5.00"}, {"1.23", "1.23"}, {"ABCD", "ABCD"}, {"12.", "12."}, {"", ""}, {"10.00", "0.010"},
    };
    for (const auto &c : cases) {
        char text[SYSMGR_VERSION_SIZE];
        // The text is changed in place, so each case works on its own copy.
        std::snprintf(text, sizeof text, "%s", c.in);
        sysmgr_Version_Fix(text);
        EXPECT_STREQ(text, c.out) << c.in;
    }
}

TEST_F(SystemInfo, ANodeVersionIsReadOnceAndKept)
{
    // The hardware version of a node is asked for only when its option is installed; the software
    // version does not need the option.
    ASSERT_EQ(parameter_Set_ScrubController_Installed(true), PARAMETER_OK);
    // The first question starts the read and returns a placeholder at once. For software it ends
    // in a blank, for hardware it does not.
    EXPECT_EQ(sysmgr_Software_Version(cM_SCRUB_CONTROLLER), "N/A ");
    EXPECT_EQ(sysmgr_Software_Version(cM_SCRUB_CONTROLLER), "N/A "); // the read in flight is not asked again
    EXPECT_EQ(sysmgr_Hardware_Version(cM_SCRUB_CONTROLLER), "N/A");
    // Three questions have led to two reads, so the repeated software question did not queue
    // another.
    EXPECT_EQ(requested_ids(), (std::vector<int>{NODE_2_SOFTWARE, NODE_2_HARDWARE}));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Check of legacy telemetry requested"));
    // A failed read is asked again by the next question.
    EXPECT_EQ(complete("", CANFAKE_FAILURE), NODE_2_SOFTWARE);
    // The hardware read succeeds although the software read before it failed; each version is kept
    // or asked again on its own.
    EXPECT_EQ(complete("00.3"), NODE_2_HARDWARE);
    EXPECT_EQ(sysmgr_Hardware_Version(cM_SCRUB_CONTROLLER), "3.00");
    // Still the placeholder, but this call has queued a new read, which the next line completes.
    EXPECT_EQ(sysmgr_Software_Version(cM_SCRUB_CONTROLLER), "N/A ");
    EXPECT_EQ(complete("32.1"), NODE_2_SOFTWARE);
    // Empties the record of operations, so the check below shows that the kept text was returned
    // without a new read.
    canfake_Ops_Clear();
    EXPECT_EQ(sysmgr_Software_Version(cM_SCRUB_CONTROLLER), "1.23");
    EXPECT_TRUE(requested_ids().empty());

    // Without its option a node's hardware version is not asked for; an unknown module has none.
    const struct {
        // The drive module has no version to read. The user interface takes its texts from
        // parameters that the start-up fills, so they are empty here.
        int module;
        std::string software;
        std::string hardware;
    } others[] = {
        {cM_BATTERY_WATERING, "N/A ", "N/A"}, // not installed: only the software read goes out
        {cM_TRAXO, "N/A ", "N/A"},
        {cM_USER_INTERFACE, "", ""}, // before the start-up
    };
    for (const auto &o : others) {
        EXPECT_EQ(sysmgr_Software_Version(o.module), o.software) << o.module;
        EXPECT_EQ(sysmgr_Hardware_Version(o.module), o.hardware) << o.module;
    }
    // Six questions lead to this single read.
    EXPECT_EQ(requested_ids(), std::vector<int>{NODE_13_SOFTWARE});
}

TEST_F(SystemInfo, ThePackAndTheChargerGiveTheirDriversTexts)
{
    // The pack offline: no software version; its hardware version only with its option.
    canfake_Node_State_Set(45, CANMGR_NMT_STOPPED);
    // With the pack offline neither text is kept, so the questions after it has come online read
    // the objects afresh.
    EXPECT_EQ(sysmgr_Software_Version(cM_LION_PACK_BMS), "N/A ");
    EXPECT_EQ(sysmgr_Hardware_Version(cM_LION_PACK_BMS), "N/A");
    canfake_Node_State_Set(45, CANMGR_NMT_OPERATIONAL);
    ASSERT_EQ(parameter_Set_LithiumIonBattery_Installed(true), PARAMETER_OK);
    // The bytes are shown in hexadecimal with the high byte first: 0x0123 gives "01.23", and
    // 0x0201 gives "02.01".
    canfake_Object_Set(PACK_SW_VERSION, le16(0x0123));
    canfake_Object_Set(PACK_HW_VERSION, le16(0x0201));
    EXPECT_EQ(sysmgr_Software_Version(cM_LION_PACK_BMS), "01.23");
    EXPECT_EQ(sysmgr_Hardware_Version(cM_LION_PACK_BMS), "02.01");
    // Kept: later changes of the pack's objects do not reach the texts.
    canfake_Object_Set(PACK_HW_VERSION, le16(0x0305));
    EXPECT_EQ(sysmgr_Hardware_Version(cM_LION_PACK_BMS), "02.01");
    // The charger's text, "0.00" until an SPE charger told its own.
    char charger[SPE_VERSION_SIZE];
    spe_Charger_Version_String(charger, sizeof charger);
    // Compared with the driver's own text instead of a fixed one, so the test holds whatever the
    // driver gives before a charger has answered.
    EXPECT_EQ(sysmgr_Software_Version(cM_SPE_CHARGER), charger);
    EXPECT_EQ(sysmgr_Hardware_Version(cM_SPE_CHARGER), "N/A");
}

// Channel 16 ----------------------------------------------------------------------------------------

TEST_F(SystemInfo, SerialNumberFillsTwentyOneBytes)
{
    providers();
    const struct {
        // The second serial is the 26 letters of the alphabet. A to U are 21 of them and fill the
        // field; V to Z are dropped, and no byte is set aside for a terminating zero.
        const char *serial;
        std::vector<uint8_t> field; // bytes 1 to 21
    } cases[] = {
        {"SN-4711", bytes("SN-4711")},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", bytes("ABCDEFGHIJKLMNOPQRSTU")}, // cut, not terminated
    };
    for (const auto &c : cases) {
        ASSERT_EQ(parameter_Set_Serial(c.serial), PARAMETER_OK);
        std::vector<uint8_t> expected = {3, 28, 0};
        expected.insert(expected.end(), c.field.begin(), c.field.end());
        EXPECT_EQ(ask(3, 0), Replies{reply(expected)}) << c.serial;
    }
}

TEST_F(SystemInfo, ModuleListFollowsTheInstalledOptions)
{
    providers();
    const struct {
        const char *name;
        // Options stay set from one case to the next, so a case lists only its changes. The last
        // one switches off four options but keeps the charger and the pack from earlier cases.
        std::function<void()> options;
        // The expected ids in reply order. The charger's id follows its manufacturer: 10 for SPE,
        // 9 for DeltaQ, 153 when unknown. Cell modules count up from 128, so three of them are
        // 128, 129 and 130. A count of seven is beyond the six that can be listed, and then no
        // cell module appears, not the first six.
        std::vector<uint8_t> modules;
    } cases[] = {
        {"the board alone", [] {}, {1}},
        {"SPE charger and a pack of three cell modules",
         [] {
             parameter_Set_Charger_Installed(true);
             parameter_Set_ChargerManufacturer(parameter_ChargerManufacturer_From_String("SPE"));
             parameter_Set_LithiumIonBattery_Installed(true);
             canfake_Object_Set(PACK_MODULES, {3});
         },
         {1, 10, 45, 128, 129, 130}},
        {"every module, the water module's version unknown",
         [] {
             parameter_Set_ScrubController_Installed(true);
             parameter_Set_IonyxWater_Installed(true);
             parameter_Set_Charger_Installed(true);
             parameter_Set_ChargerManufacturer(parameter_ChargerManufacturer_From_String("Unknown"));
             parameter_Set_BatteryWatering_Installed(true);
             parameter_Set_LithiumIonBattery_Installed(true);
             canfake_Object_Set(PACK_MODULES, {6});
             parameter_Set_SelfPropel_Installed(true);
         },
         {1, 5, 14, 153, 13, 45, 128, 129, 130, 131, 132, 133, 26}},
        {"DeltaQ charger, a pack that reports seven modules",
         [] {
             parameter_Set_ScrubController_Installed(false);
             parameter_Set_IonyxWater_Installed(false);
             parameter_Set_BatteryWatering_Installed(false);
             parameter_Set_SelfPropel_Installed(false);
             parameter_Set_ChargerManufacturer(parameter_ChargerManufacturer_From_String("DeltaQ"));
             canfake_Object_Set(PACK_MODULES, {7});
         },
         {1, 9, 45}},
    };
    for (const auto &c : cases) {
        c.options();
        // The number of modules goes ahead of their ids.
        std::vector<uint8_t> expected = {10, 32, 0, static_cast<uint8_t>(c.modules.size())};
        expected.insert(expected.end(), c.modules.begin(), c.modules.end());
        EXPECT_EQ(ask(10, 0), Replies{reply(expected)}) << c.name;
    }
    // Listing asked for the versions the later requests answer from: the scrub controller's two
    // and the water module's hardware version (its kind).
    const std::vector<int> ids = requested_ids();
    for (int id : {NODE_2_SOFTWARE, NODE_2_HARDWARE, NODE_11_HARDWARE}) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    }
}

TEST_F(SystemInfo, TheWaterModulesKindIsItsHardwareVersionAsANumber)
{
    const struct {
        // The older kind is everything below 5: "4.99" is still cM_IONYX, "5.00" is cM_DC_IONYX. A
        // text that is no number counts as the newer kind, so the module has an id even before its
        // version has been read.
        const char *hardware;
        uint8_t module;
    } cases[] = {
        {"4.10", cM_IONYX}, {"4.99", cM_IONYX}, {"0.50", cM_IONYX}, {"5.00", cM_DC_IONYX},
        {"10.00", cM_DC_IONYX}, // sorts before "5.00" as text, newer as a number
        {"N/A", cM_DC_IONYX},   {"", cM_DC_IONYX},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sysmgr_Ionyx_Module_Id(c.hardware), c.module) << c.hardware;
    }
    // From the node: 4.00 read (its bytes reversed) lists the older module.
    providers();
    // The first listing has no version yet, so it gives 14 and starts the hardware read. Once
    // "00.4" has arrived and been turned into "4.00", the same request gives 11. A tool can
    // therefore see the id change between two listings.
    parameter_Set_IonyxWater_Installed(true);
    EXPECT_EQ(ask(10, 0), Replies{reply({10, 32, 0, 2, 1, 14})});
    EXPECT_EQ(complete("00.4"), NODE_11_HARDWARE);
    EXPECT_EQ(ask(10, 0), Replies{reply({10, 32, 0, 2, 1, 11})});
}

TEST_F(SystemInfo, ItemIdsFollowTheInstalledOptions)
{
    providers();
    // Makes an options step that switches on each given option. The returned function outlives
    // this call, so it holds its own copy of the setters.
    auto set = [](std::vector<parameter_Result_t (*)(bool)> setters) {
        return [setters] {
            for (auto setter : setters) {
                setter(true);
            }
        };
    };
    const struct {
        const char *name;
        // Options add up from case to case, so the order matters: the cases without an option come
        // before those that install it. The scrub controller's full list includes 10009 and 40030
        // only because earlier cases installed the parking brake and telemetry.
        std::function<void()> options;
        uint8_t module;
        std::vector<uint16_t> ids; // empty: the no-data reply
        // Tells an empty list from the no-data reply. The unknown charger is a listed module
        // without items and gets a count of 0; the DeltaQ charger gets the no-data record.
        bool sent;
    } cases[] = {
        {"board, nothing installed", [] {}, 1, {50010, 1, 2, 4, 10002, 30014, 50000, 3}, true},
        {"scrub controller, nothing installed", [] {}, 5,
         {50002, 120, 188, 10001, 10000, 10003, 150, 30013, 10024, 10025, 10026}, true},
        {"charger", [] {}, 10, {40003}, true},
        {"propel drive", [] {}, 26, {40010}, true},
        {"water module without its option", [] {}, 11, {}, false},
        {"battery watering without its option", [] {}, 13, {}, false},
        {"pack without its option", [] {}, 45, {}, false},
        {"cell module without the pack", [] {}, 130, {}, false},
        {"unknown charger: an empty list", [] {}, 153, {}, true},
        {"DeltaQ charger", [] {}, 9, {}, false},
        {"board, self-propelled with a parking brake", set({parameter_Set_SelfPropel_Installed, parameter_Set_ParkingBrake_Installed}),
         1, {50010, 1, 2, 4, 10000, 10009, 30014, 50000, 3}, true},
        {"board, every option",
         set({parameter_Set_ScrubController_Installed, parameter_Set_VacuumWand_Installed,
              parameter_Set_ReversingAlarm_Installed, parameter_Set_Telemetry_Installed}),
         1, {50010, 1, 2, 4, 401, 400, 30014, 50000, 3, 10017, 109, 40030, 40033}, true},
        {"scrub controller, every option",
         set({parameter_Set_DownPressureActuator_Installed, parameter_Set_DetergentDispense_Installed,
              parameter_Set_BatteryWatering_Installed, parameter_Set_SprayHose_Installed}),
         5, {50002, 120, 188, 10001, 10000, 10003, 150, 10009, 240, 30002, 10012, 10023, 30013, 10024, 10025, 10026,
             30004, 305, 10100, 217, 40030, 304, 10016, 307}, true},
        {"older water module", set({parameter_Set_IonyxWater_Installed}), 11,
         {50013, 271, 303, 270, 273, 30007, 30006, 10020}, true},
        {"newer water module", [] {}, 14, {50058, 271, 303, 270, 273, 30007, 30006, 10020}, true},
        {"battery watering", [] {}, 13, {50023, 304, 10027, 219}, true},
        {"pack", set({parameter_Set_LithiumIonBattery_Installed}), 45, {35001, 35002, 35035, 35036, 35037}, true},
        {"first cell module", [] {}, 128, {35003}, true},
        {"sixth cell module", [] {}, 133, {35008}, true},
        {"no seventh cell module", [] {}, 134, {}, false},
    };
    for (const auto &c : cases) {
        // Items depend on the options alone here. The scrub controller's list is sent even before
        // that module is installed, and both water-module ids are answered whichever kind the node
        // would report.
        c.options();
        EXPECT_EQ(ask(21, c.module), Replies{c.sent ? reply(items(c.module, c.ids)) : NO_DATA}) << c.name;
    }
}

TEST_F(SystemInfo, TheVersionLineIsOnlyTheBoards)
{
    providers();
    // Set by hand because sysmgr_Init, which normally stores it, does not run in this test.
    ASSERT_EQ(parameter_Set_MachineAppVersion(sysmgr_Machine_App_Version), PARAMETER_OK);
    EXPECT_EQ(ask(12, 1), Replies{reply(version_line())});
    // For another module nothing is sent at all, not even the no-data record.
    EXPECT_EQ(ask(12, 5), Replies{});
}

TEST_F(SystemInfo, ModulesAnsweredAtOnce)
{
    providers();
    // Appears in the board's record as the hardware bytes 3, 0.
    board_revision(3);
    ASSERT_EQ(parameter_Set_FlashTest("FT-0042"), PARAMETER_OK);
    const struct {
        const char *name;
        std::function<void()> options;
        uint8_t module;
        // Three results are possible: a record, the no-data record, or nothing. A scrub controller
        // or pack without its option gets nothing, while a drive that is not fitted gets the
        // no-data record.
        Replies replies;
    } cases[] = {
        {"this board", [] {}, 1, {reply(module_info(4, 1, {255, 255, 3, 0}, "FT-0042", "R640 QX5"))}},
        {"scrub controller without its option: no reply", [] {}, 5, {}},
        {"scrub controller offline",
         [] {
             // An offline module is answered at once with its name, empty versions and an empty
             // serial number, since no read could complete. Its flags have the lowest bit set: 5
             // here against 4 when the node is online, and 1 against 0 for the pack.
             parameter_Set_ScrubController_Installed(true);
             canfake_Node_State_Set(2, CANMGR_NMT_STOPPED);
         },
         5, {reply(module_info(5, 5, {}, "", "Scrub Controller"))}},
        {"older water module offline",
         [] {
             parameter_Set_IonyxWater_Installed(true);
             canfake_Node_State_Set(11, CANMGR_NMT_STOPPED);
         },
         11, {reply(module_info(5, 11, {}, "", "Ionyx Water Module"))}},
        {"newer water module offline", [] {}, 14, {reply(module_info(5, 14, {}, "", "DC IONYX Module"))}},
        {"charger offline", [] { canfake_Node_State_Set(10, CANMGR_NMT_STOPPED); }, 10,
         {reply(module_info(1, 10, {}, "", "SPE Charger"))}},
        {"propel drive not fitted", [] {}, 26, {NO_DATA}},
        {"propel drive", [] { parameter_Set_SelfPropel_Installed(true); }, 26,
         {reply(module_info(0, 26, {}, "", "Traxo Module"))}},
        {"pack without its option: no reply", [] {}, 45, {}},
        {"pack offline",
         [] {
             // The node stays stopped for the cell module case that follows, as the cell modules
             // are reached through the pack; the case after that starts it again.
             parameter_Set_LithiumIonBattery_Installed(true);
             canfake_Node_State_Set(45, CANMGR_NMT_STOPPED);
         },
         45, {reply(module_info(1, 45, {}, "", "Lion Pack BMS"))}},
        {"cell module offline", [] {}, 130, {reply(module_info(1, 130, {}, "", "Cell Module 3"))}},
        {"pack", [] {
             // The pack's values are taken from objects already received, so even an online pack
             // is answered without waiting. Its version texts "01.23" and "02.01" become the bytes
             // 1, 23 and 2, 1.
             canfake_Node_State_Set(45, CANMGR_NMT_OPERATIONAL);
             canfake_Object_Set(PACK_SW_VERSION, le16(0x0123));
             canfake_Object_Set(PACK_HW_VERSION, le16(0x0201));
             // The serial number is spread over three consecutive objects, four characters in each
             // of the first two: "LP00", "1234" and "56" are joined to "LP00123456".
             canfake_Object_Set(PACK_SERIAL, bytes("LP00"));
             canfake_Object_Set(PACK_SERIAL + 1, bytes("1234"));
             canfake_Object_Set(PACK_SERIAL + 2, bytes("56"));
         },
         45, {reply(module_info(0, 45, {1, 23, 2, 1}, "LP00123456", "Lion Pack BMS"))}},
        {"first cell module", [] {
             // A cell module has only this one version: 105 is split into 1 and 5 and goes into
             // the hardware pair, while the software pair stays 0.
             canfake_Object_Set(327, le16(105)); // 0x500B/1: 1.05
             canfake_Object_Set(CELL_MODULE_SERIAL + 3, bytes("CM01"));
             canfake_Object_Set(CELL_MODULE_SERIAL + 4, bytes("ABCD"));
             canfake_Object_Set(CELL_MODULE_SERIAL + 5, bytes("EF"));
         },
         128, {reply(module_info(0, 128, {0, 0, 1, 5}, "CM01ABCDEF", "Cell Module 1"))}},
        {"unknown charger", [] {}, 153, {reply(module_info(1, 153, {}, "", "Unknown Charger"))}},
        {"DeltaQ charger", [] {}, 9, {NO_DATA}},
        {"no such module", [] {}, 200, {NO_DATA}},
    };
    for (const auto &c : cases) {
        // The options have to be set before the request, as the reply is built from the state of
        // that moment.
        c.options();
        EXPECT_EQ(ask(11, c.module), c.replies) << c.name;
    }
}

TEST_F(SystemInfo, ChargerVersionComesFromItsText)
{
    providers();
    parameter_Set_ChargerManufacturer(parameter_ChargerManufacturer_From_String("SPE"));
    // The charger driver reads the version through its own request, so it has to be completed
    // before the channel is asked.
    spe_Charger_Version_Request();
    ASSERT_EQ(complete("2.15"), 637);
    // "2.15" has its point in the second place and is used as it came. It is split at the point
    // into the numbers 2 and 15, not into single digits.
    EXPECT_EQ(ask(11, 10), Replies{reply(module_info(0, 10, {2, 15}, "", "SPE Charger"))});
}

TEST_F(SystemInfo, AnOnlineNodeIsAnsweredWhenItsSerialAndVersionsHaveArrived)
{
    providers();
    ASSERT_EQ(parameter_Set_ScrubController_Installed(true), PARAMETER_OK);
    // Nothing is sent yet: the record waits until the serial number and both versions have
    // arrived.
    EXPECT_EQ(ask(11, 5), Replies{});
    // The id request for the serial number (2999), its answer, the two version texts.
    std::vector<canfake_Op_t> ops = canfake_Ops();
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0].kind, CANFAKE_WRITE);
    EXPECT_EQ(ops[0].id, NODE_2_REQUEST);
    std::vector<uint8_t> request(112, 0);
    // The item id 2999 is 0x0BB7 and stands at bytes 2 and 3, low byte first. The rest of the 112
    // bytes is zero.
    request[2] = 0xB7;
    request[3] = 0x0B;
    EXPECT_EQ(ops[0].bytes, request);
    EXPECT_EQ(requested_ids(), (std::vector<int>{NODE_2_ANSWER, NODE_2_SOFTWARE, NODE_2_HARDWARE}));

    // The write of the request comes first in the queue, so the node knows which item is wanted
    // before its answer is read.
    EXPECT_EQ(complete(std::vector<uint8_t>{}), NODE_2_REQUEST);
    // The serial has 17 characters; the record holds 15, so the reply below ends in "...5678".
    EXPECT_EQ(complete(exchange_answer(0, 2999, "SC2-0001234567890")), NODE_2_ANSWER);
    EXPECT_EQ(complete("32.1"), NODE_2_SOFTWARE);
    // Three of the reads are done and one is pending, so a reply sent too early would be caught
    // here.
    EXPECT_TRUE(usb_test_Sent().empty());
    EXPECT_EQ(complete("00.2"), NODE_2_HARDWARE);
    // The last read sends the reply itself; USBSys_Task is not run again in between.
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()),
              Replies{reply(module_info(4, 5, {1, 23, 2, 0}, "SC2-00012345678", "Scrub Controller"))});
    // The versions read for the record are kept as well, so a later question needs no read.
    EXPECT_EQ(sysmgr_Software_Version(cM_SCRUB_CONTROLLER), "1.23");

    // An answer the node refuses leaves the serial number empty; the versions are read again.
    EXPECT_EQ(ask(11, 5), Replies{});
    complete(std::vector<uint8_t>{});
    // A status of 1 is a refusal. Its text must not appear as a serial number, but the reply still
    // goes out with the field empty.
    complete(exchange_answer(1, 2999, "refused"));
    complete("32.1");
    complete("00.2");
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(module_info(4, 5, {1, 23, 2, 0}, "", "Scrub Controller"))});
}

TEST_F(SystemInfo, AFailedReadLeavesTheRequestUnanswered)
{
    providers();
    ASSERT_EQ(parameter_Set_BatteryWatering_Installed(true), PARAMETER_OK);
    EXPECT_EQ(ask(11, 13), Replies{});
    complete(std::vector<uint8_t>{});
    complete(exchange_answer(0, 2499, "BW-77"));
    // Unlike a refused serial number, a failed transfer stops the reply, although the other values
    // arrive.
    EXPECT_EQ(complete("", CANFAKE_FAILURE), NODE_13_SOFTWARE);
    EXPECT_EQ(complete("00.1"), NODE_13_HARDWARE);
    // Nothing is left in the queue, so the failed read is not repeated by itself; a tool has to
    // ask again.
    EXPECT_EQ(canfake_Pending_Count(), 0);
    EXPECT_TRUE(usb_test_Sent().empty());
}

TEST_F(SystemInfo, ANewRequestReplacesTheOneThatWaitsAndLateReadsFillOnlyTheirOwnModule)
{
    providers();
    ASSERT_EQ(parameter_Set_ScrubController_Installed(true), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_BatteryWatering_Installed(true), PARAMETER_OK);
    // Both asked within one run of the task, as a service tool walking the module list does.
    usb_test_Dispatch(USB_CHANNEL_SYSINFO, {1, 3, 0, 11, 5});
    // Only one request can wait for node reads. This one takes the place of the scrub
    // controller's, whose reads are already queued and still run to their end.
    usb_test_Dispatch(USB_CHANNEL_SYSINFO, {1, 3, 0, 11, 13});
    USBSys_Task();
    EXPECT_TRUE(usb_test_Sent().empty());
    // The scrub controller's reads end first (the queue runs in order), then the watering unit's.
    for (const std::vector<uint8_t> &value :
         {std::vector<uint8_t>{}, exchange_answer(0, 2999, "SC2-1"), bytes("32.1"), bytes("00.2"),
          std::vector<uint8_t>{}, exchange_answer(0, 2499, "BW-77"), bytes("01.1"), bytes("00.1")}) {
        complete(value);
        // The fourth value completes the scrub controller's set. Its request no longer waits, so
        // still nothing may be sent; only the eighth value brings a reply.
        if (canfake_Pending_Count() > 0) {
            EXPECT_TRUE(usb_test_Sent().empty());
        }
    }
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()),
              Replies{reply(module_info(4, 13, {1, 10, 1, 0}, "BW-77", "Battery Watering"))});
    // The late reads were not wasted: they filled the kept versions of their own module and left
    // the watering unit's record alone.
    EXPECT_EQ(sysmgr_Software_Version(cM_SCRUB_CONTROLLER), "1.23");
    EXPECT_EQ(sysmgr_Hardware_Version(cM_SCRUB_CONTROLLER), "2.00");
    EXPECT_EQ(sysmgr_Software_Version(cM_BATTERY_WATERING), "1.10");
}

TEST_F(SystemInfo, RepliesBuiltWhileReadsCompleteOnAnotherThreadAreWhole)
{
    // The CAN task completes the node reads on its thread while the service tool's requests keep
    // replacing the one that waits: every reply that goes out is one module's record, whole.
    providers();
    ASSERT_EQ(parameter_Set_ScrubController_Installed(true), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_BatteryWatering_Installed(true), PARAMETER_OK);
    // Set by the test's thread and read by the other one, so it has to be atomic.
    std::atomic<bool> stop{false};
    std::thread can_task([&] {
        // One value serves every read: the exchange answer's status byte ('3') refuses the serial
        // number, the versions read "32.1" (1.23).
        const std::vector<uint8_t> value = bytes("32.1");
        // After the stop it goes on until no read is pending, so the request asked last still gets
        // all its values.
        while (!stop.load() || canfake_Pending_Count() > 0) {
            canfake_Complete(CANFAKE_SUCCESS, value);
        }
    });
    std::set<std::string> seen;
    // Alternates between two modules, so each request can replace one whose reads are under way.
    for (int i = 0; i < 300; i++) {
        usb_test_Dispatch(USB_CHANNEL_SYSINFO, {1, 3, 0, 11, static_cast<uint8_t>(i % 2 ? 13 : 5)});
        USBSys_Task();
        // How many replies go out depends on the timing of the threads, so only the different
        // texts are collected, not their number or order.
        for (const std::string &text : usb_test_Texts(usb_test_Sent())) {
            seen.insert(text);
        }
    }
    // Set only after the last request, so no new reads can be queued while the other thread
    // empties the queue.
    stop.store(true);
    can_task.join();
    // Fetches the replies sent after the loop last looked. With the other thread joined, no more
    // can follow.
    for (const std::string &text : usb_test_Texts(usb_test_Sent())) {
        seen.insert(text);
    }
    // The only two texts allowed. A name with the other module's id, or a record with a version
    // still missing, would be a third one.
    const std::set<std::string> whole = {reply(module_info(4, 5, {1, 23, 1, 23}, "", "Scrub Controller")),
                                         reply(module_info(4, 13, {1, 23, 1, 23}, "", "Battery Watering"))};
    // The last request is not replaced and its reads are completed before the join, so at least
    // one reply must have come; without this check an empty set would pass.
    EXPECT_FALSE(seen.empty());
    for (const std::string &text : seen) {
        EXPECT_EQ(whole.count(text), 1u) << text;
    }
}

} // namespace
