// REMOTE_REBOOT against the machine application's real web service, started on an ephemeral
// loopback port over the real parameter store and image manager in a temporary board root. The
// machine's boot time and reboot reason are set in its parameter store (as its start-up does) and
// read by the handler through the web service; the wall clock and the monotonic clock are the
// fake clock's.
#include "cmd_remote_reboot.h"

#include "agent_fixtures.h"
#include "clock.h"
#include "command_response.h"
#include "command_table.h"
#include "curl_data_transfer.h"
#include "eventmgr.h"
#include "exp_backoff.h"
#include "histomgr.h"
#include "imgmgr.h"
#include "iothub.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "status_vocabulary.h"
#include "testsupport.h"
#include "wd_telem.h"
#include "webservice.h"
#include "ws_images.h"
#include "ws_parameters.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace {

const char *const STAMP = "2026-12-14T19:00:00Z";
const char *const UUID = "0a1b2c3d-0000-1111-2222-333344445555";
const int64_t NOW = 1797274800; // 2026-12-14T19:00:00Z
const char *const BOOT_0 = "2026-12-14T08:00:00+0000";
const char *const REASON_0 = "2026-12-14T08:00:00Z Power on";

class Fixed_Time : public Current_Time_Iface {
public:
    std::string timestamp() override { return STAMP; }
};

std::string reply(int status, int detail, const std::string &text, const std::string &uuid = UUID)
{
    Fixed_Time time;
    Timestamp_Holder holder(&time);
    return make_command_response(&holder, status, detail, text, uuid);
}

// The real client, failing the reads of the paths named in fail.
class Failing_Reader : public Settings_Reader_Iface {
public:
    explicit Failing_Reader(Settings_Reader_Iface *real) : real(real) {}
    int read(std::string &out) override
    {
        if (fail.count(path) > 0) {
            out = "JSON pointer path not found";
            return -1;
        }
        return real->read(out);
    }
    void set_path(const std::string &p) override
    {
        path = p;
        real->set_path(p);
    }
    Settings_Reader_Iface *real;
    std::string path;
    std::set<std::string> fail;
};

// The real writer, counting its requests and failing those for the paths named in fail.
class Counting_Writer : public Settings_Writer_Iface {
public:
    explicit Counting_Writer(Settings_Writer_Iface *real) : real(real) {}
    int write(std::string &err, const std::string &path, const std::string &value) override
    {
        paths.push_back(path + " " + value);
        if (fail.count(path) > 0) {
            err = "Couldn't connect to server";
            return 7;
        }
        return real->write(err, path, value);
    }
    Settings_Writer_Iface *real;
    std::vector<std::string> paths;
    std::set<std::string> fail;
};

// A reader that answers a fixed text.
class Text_Reader : public Settings_Reader_Iface {
public:
    int read(std::string &out) override
    {
        out = text;
        return result;
    }
    void set_path(const std::string &) override {}
    std::string text;
    int result = 0;
};

class Reboot : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *folder : {"/mnt/data", "/tmp/fotaStage", "/run"}) {
            make_dirs(root.path(folder));
        }
        // What the reboots of the agent and the modem run on the board.
        root.script("/etc/init.d/S70telemetry", "echo \"S70telemetry $*\" >> \"$BOARD_ROOT/tmp/argv.log\"\n");
        root.script("/etc/init.d/S60cmux.sh", "echo \"S60cmux.sh $*\" >> \"$BOARD_ROOT/tmp/argv.log\"\n");
        ASSERT_EQ(parameter_Init(), 0);
        parameter_Set_Telemetry_Installed(true);
        histomgr_Load();
        imgmgr_Reset();
        wd_telem_Init();
        ASSERT_EQ(webservice_Start_On_Port(0), 0);
        port = webservice_Port();
        parameters.reset(new WS_Parameters("127.0.0.1", port, &transfer, WS_RESOURCE_PARAMETERS, "/data", &backoff,
                                           WS_NO_SPLIT));
        images.reset(
            new WS_Parameters("127.0.0.1", port, &transfer, WS_RESOURCE_IMAGES, "/data", &backoff, WS_NO_SPLIT));
        image_reboot.reset(new WS_Images("127.0.0.1", port, &transfer, &backoff, "reboot"));
        reader.reset(new Failing_Reader(parameters.get()));
        writer.reset(new Counting_Writer(image_reboot.get()));
        topic.parameters_reader = reader.get();
        topic.images_reader = images.get();
        topic.image_reboot_writer = writer.get();
        topic.store_progress = [this](const std::string &document) {
            stored.push_back({document, imgmgr_Rootfs_Reboot_Requested()});
            return store_result;
        };
        hubclient_Set_Time_Scale(100); // the verification's 10 s are 100 ms
        ASSERT_EQ(clock_Set_Realtime_s(NOW), 0);
        boot(BOOT_0, REASON_0);
    }

    void TearDown() override
    {
        webservice_Stop();
        eventmgr_Shutdown();
        imgmgr_Reset();
        parameter_Deinit();
    }

    static void boot(const char *time, const char *reason)
    {
        parameter_Set_BootTime(time);
        parameter_Set_RebootReason(reason);
    }

    static std::string command(const nlohmann::json &resources, const nlohmann::json &parameters)
    {
        nlohmann::json document = {{"command", "REMOTE_REBOOT"}, {"metadata", {{"message_UUID", UUID}}}};
        if (!resources.is_null()) {
            document["rebootResources"] = resources;
        }
        if (!parameters.is_null()) {
            document["parameters"] = parameters;
        }
        return document.dump();
    }

    static nlohmann::json window(const char *start = "2026-12-14T18:00:00Z", const char *end = "2026-12-14T20:00:00Z")
    {
        return nlohmann::json::array({{{"validStart", start}, {"validEnd", end}}});
    }

    std::string run(std::string &message) { return topic.remote_reboot(message, nullptr, nullptr); }

    static void advance_ms(uint64_t ms) { clock_Fake_Advance_ns(ms * 1000000ull); }

    TempBoardRoot root;
    Fake_Clock clock;
    int port = 0;
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff{1, 16, BACKOFF_CAP_AT_MAX};
    std::unique_ptr<WS_Parameters> parameters;
    std::unique_ptr<WS_Parameters> images;
    std::unique_ptr<WS_Images> image_reboot;
    std::unique_ptr<Failing_Reader> reader;
    std::unique_ptr<Counting_Writer> writer;
    Fixed_Time time;
    Timestamp_Holder holder{&time};
    Cmd_Topic topic{&holder};
    // What the handler stored as its progress, and whether the board had been asked by then.
    struct Stored {
        std::string document;
        bool board_asked;
    };
    std::vector<Stored> stored;
    int store_result = 0;
};

TEST_F(Reboot, WindowAndArgumentTable)
{
    const nlohmann::json none;
    const nlohmann::json unknown = nlohmann::json::array({"Toaster"});
    // A command within its window that names no image of the machine has nothing to report as sent.
    const std::string nothing_named = reply(-1, 20, "No image named <Toaster>.");
    struct Row {
        const char *name;
        std::string message;
        std::string expected;
    };
    const Row rows[] = {
        {"no resources", command(none, window()), reply(-1, 18, "")},
        {"empty resources", command(nlohmann::json::array(), window()), reply(-1, 18, "")},
        {"resources a string", command("UIBoardRootfs", window()), reply(-1, 18, "")},
        {"resources before the window's pattern", command(none, window("2024-13-01T00:00:00Z")), reply(-1, 18, "")},
        {"no parameters", command(unknown, none), reply(-1, 19, "")},
        {"start only", command(unknown, nlohmann::json::array({{{"validStart", "2026-12-14T18:00:00Z"}}})),
         reply(-1, 19, "")},
        {"month 13", command(unknown, window("2024-13-01T00:00:00Z")), reply(-1, 6, "")},
        {"end with a blank", command(unknown, window("2026-12-14T18:00:00Z", "2026-12-14 20:00:00Z")), reply(-1, 7, "")},
        {"end with an offset", command(unknown, window("2026-12-14T18:00:00Z", "2026-12-14T20:00:00+01:00")),
         reply(-1, 7, "")},
        {"fraction and Z", command(unknown, window("2026-12-14T18:59:59.5Z")), nothing_named},
        {"now is the end", command(unknown, window("2026-12-14T18:00:00Z", "2026-12-14T19:00:00Z")), nothing_named},
        {"now is the start", command(unknown, window("2026-12-14T19:00:00", "2026-12-14T19:00:00")), nothing_named},
        {"ended a second ago", command(unknown, window("2026-12-14T18:00:00Z", "2026-12-14T18:59:59Z")),
         reply(-1, 22, "")},
        {"starts in a second", command(unknown, window("2026-12-14T19:00:01Z", "2026-12-14T20:00:00Z")),
         reply(-1, 22, "")},
        {"no name an image's", command(nlohmann::json::array({"Toaster", 5, "uiboardrootfs"}), window()),
         reply(-1, 20, "No image named <Toaster>.No image named <5>.No image named <uiboardrootfs>.")},
        {"a later element wins",
         command(unknown, nlohmann::json::array({{{"validStart", "2030-01-01T00:00:00Z"}, {"validEnd", "2030-01-02T00:00:00Z"}},
                                                 7,
                                                 {{"validStart", "2026-12-14T18:00:00Z"}, {"other", 1}},
                                                 {{"validEnd", "2026-12-14T20:00:00Z"}}})),
         nothing_named},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string message = row.message;
        EXPECT_EQ(run(message), row.expected);
        EXPECT_EQ(message, row.message);
    }
    EXPECT_TRUE(writer->paths.empty());
    EXPECT_FALSE(imgmgr_Rootfs_Reboot_Requested());
}

TEST_F(Reboot, TimesAreReadByTheirFieldsAsUtc)
{
    const std::pair<const char *, int64_t> rows[] = {
        {"2026-12-14T19:00:00Z", NOW},
        {"2026-12-14T19:00:00.75Z", NOW},
        {"2026-12-14T19:00:00+0500", NOW},
        {"2026-12-14T19:00:00", NOW},
        {"1970-01-01T00:00:00Z", 0},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(reboot_time_seconds(row.first), row.second) << row.first;
    }
    EXPECT_LT(reboot_time_seconds("0000-00-00T00:00:00UTC"), 0);
    EXPECT_LT(reboot_time_seconds(""), reboot_time_seconds(BOOT_0));
}

TEST_F(Reboot, ImagesOtherThanTheBoardAreAskedOnceAndTheCommandEnds)
{
    std::string message = command(nlohmann::json::array({"UIBoardCorvatel", "CellModem"}), window());
    std::string original = message;
    EXPECT_EQ(run(message), reply(0, 21, ""));
    EXPECT_EQ(message, original);
    EXPECT_EQ(writer->paths, (std::vector<std::string>{"/images/UIBoardCorvatel foo", "/images/CellModem foo"}));
    writer->paths.clear();
    ASSERT_EQ(std::remove(root.path("/tmp/argv.log").c_str()), 0);

    // Names the machine has no image of: the others are asked all the same, and the answer is a
    // failure that names them, never a success.
    message = command(nlohmann::json::array({"UIBoardCorvatel", 5, "Toaster", "CellModem"}), window());
    original = message;
    EXPECT_EQ(run(message), reply(-1, 20, "No image named <5>.No image named <Toaster>."));
    EXPECT_EQ(message, original);
    EXPECT_EQ(writer->paths, (std::vector<std::string>{"/images/UIBoardCorvatel foo", "/images/CellModem foo"}));
    // The machine application carried them out.
    EXPECT_EQ(root.read("/tmp/argv.log"), "S70telemetry restart\nS60cmux.sh restart\n");

    writer->fail = {"/images/CellModem", "/images/UIBoardGUI"};
    message = command(nlohmann::json::array({"UIBoardGUI", "UIBoardRootfs", "CellModem"}), window());
    EXPECT_EQ(run(message), reply(-1, 20, "Failed to send reboot command to <UIBoardGUI>.Failed to send reboot command "
                                          "to <CellModem>."));
    // The board's request went out, but the command ends: nothing to verify.
    EXPECT_TRUE(imgmgr_Rootfs_Reboot_Requested());
}

TEST_F(Reboot, ImageListFailures)
{
    Text_Reader list;
    topic.images_reader = &list;
    const std::string base = command(nlohmann::json::array({"UIBoardRootfs"}), window());
    struct Row {
        const char *name;
        std::string text;
        int result;
        std::string expected;
    };
    const Row rows[] = {
        {"read fails", "Couldn't connect to server", -1, reply(-1, 24, "")},
        {"no array", R"({"images":[]})", 0, reply(-1, 25, "")},
        {"empty array", R"({"image":[]})", 0, reply(-1, 25, "")},
        {"not JSON", R"({"image":[)", 0,
         reply(-1, 23, "Command payload <" + base + ">. Id: 101, At byte: 11, Message: " +
                           "[json.exception.parse_error.101] parse error at line 1, column 11: syntax error while "
                           "parsing value - unexpected end of input; expected '[', '{', or a literal")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        list.text = row.text;
        list.result = row.result;
        std::string message = base;
        EXPECT_EQ(run(message), row.expected);
    }
    EXPECT_TRUE(writer->paths.empty());
}

// The board's reboot: sent once, then verified at most every 10 s (100 ms here) until the boot
// time has advanced and the reason changed.
TEST_F(Reboot, BoardRebootWaitsForTheNewBootTimeAndReason)
{
    std::string message = command(nlohmann::json::array({"UIBoardRootfs"}), window());
    EXPECT_EQ(run(message), reply(2, 17, ""));
    EXPECT_TRUE(imgmgr_Rootfs_Reboot_Requested());
    nlohmann::json progress = nlohmann::json::parse(message)[".workerThread"];
    EXPECT_EQ(progress, (nlohmann::json{{"commandSent", true}, {"BootTime", BOOT_0}, {"RebootReason", REASON_0}}));
    EXPECT_NE(message.find(R"(".workerThread":{"BootTime":)"), std::string::npos) << message;

    struct Step {
        const char *name;
        uint64_t advance_ms;
        const char *boot_time;
        const char *reason;
        std::string expected;
    };
    const Step steps[] = {
        {"within 10 s: not looked at", 99, "2026-12-14T18:59:30+0000", "2026-12-14T18:59:30Z Rootfs reboot",
         reply(2, 17, "")},
        {"unchanged", 1, BOOT_0, REASON_0, reply(2, 17, "")},
        {"a new reason, the same boot time", 100, BOOT_0, "2026-12-14T18:59:30Z Rootfs reboot", reply(2, 17, "")},
        {"a later boot time, the same reason", 100, "2026-12-14T18:59:30+0000", REASON_0, reply(2, 17, "")},
        {"rebooted for this request", 100, "2026-12-14T18:59:30+0000", "2026-12-14T18:59:30Z Rootfs reboot",
         reply(0, 21, "")},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        advance_ms(step.advance_ms);
        boot(step.boot_time, step.reason);
        EXPECT_EQ(run(message), step.expected);
    }
    EXPECT_EQ(writer->paths.size(), 1u);
}

// The progress of the board's request is stored before the request: a reboot that comes at once
// finds "commandSent" in the stored queue. Progress that cannot be stored asks for no reboot.
// The board's reboot asked by a command that also names an image the machine does not have: the
// reboot goes ahead and is verified as ever (the names kept in the progress across the restart),
// and the end is a failure that names the unknown image.
TEST_F(Reboot, ABoardRebootThatNamesAnUnknownImageEndsInAFailureNamingIt)
{
    std::string message = command(nlohmann::json::array({"Toaster", "UIBoardRootfs"}), window());
    EXPECT_EQ(run(message), reply(2, 17, ""));
    EXPECT_TRUE(imgmgr_Rootfs_Reboot_Requested());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(stored[0].document)[".workerThread"],
              (nlohmann::json{{"commandSent", true}, {"BootTime", BOOT_0}, {"RebootReason", REASON_0}, {"notFound", "No image named <Toaster>."}}));
    advance_ms(100);
    EXPECT_EQ(run(message), reply(2, 17, ""));
    advance_ms(100);
    boot("2026-12-14T18:59:30+0000", "2026-12-14T18:59:30Z Rootfs reboot");
    EXPECT_EQ(run(message), reply(-1, 20, "No image named <Toaster>."));
    EXPECT_EQ(writer->paths, std::vector<std::string>{"/images/UIBoardRootfs foo"});
}

TEST_F(Reboot, ProgressIsStoredBeforeTheBoardIsAsked)
{
    const struct {
        const char *name;
        int store_result;
        bool board_asked;
        std::string expected;
    } cases[] = {
        {"stored", 0, true, reply(2, 17, "")},
        {"not stored", -1, false, reply(-1, 20, "Failed to send reboot command to <UIBoardRootfs>.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        imgmgr_Reset();
        stored.clear();
        writer->paths.clear();
        store_result = c.store_result;
        std::string message = command(nlohmann::json::array({"UIBoardRootfs"}), window());
        EXPECT_EQ(run(message), c.expected);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_FALSE(stored[0].board_asked);
        EXPECT_EQ(nlohmann::json::parse(stored[0].document)[".workerThread"],
                  (nlohmann::json{{"commandSent", true}, {"BootTime", BOOT_0}, {"RebootReason", REASON_0}}));
        EXPECT_EQ(imgmgr_Rootfs_Reboot_Requested(), c.board_asked);
        EXPECT_EQ(writer->paths.size(), c.board_asked ? 1u : 0u);
    }
}

TEST_F(Reboot, AnotherReasonFailsAndAClosedWindowEndsTheWait)
{
    std::string message = command(nlohmann::json::array({"UIBoardRootfs"}), window());
    EXPECT_EQ(run(message), reply(2, 17, ""));
    const std::string waiting = message;
    advance_ms(100);
    boot("2026-12-14T18:59:30+0000", "2026-12-14T18:59:30Z Watchdog reset");
    EXPECT_EQ(run(message), reply(-1, 32, "2026-12-14T18:59:30Z Watchdog reset"));

    // The same waiting command after the agent's restart (nothing remembered), the window closed.
    Cmd_Topic restarted(&holder);
    restarted.parameters_reader = reader.get();
    restarted.images_reader = images.get();
    restarted.image_reboot_writer = writer.get();
    ASSERT_EQ(clock_Set_Realtime_s(NOW + 3601), 0);
    message = waiting;
    EXPECT_EQ(restarted.remote_reboot(message, nullptr, nullptr), reply(-1, 22, ""));
    EXPECT_EQ(writer->paths.size(), 1u);
}

TEST_F(Reboot, FailedReadsKeepTheCommandWaiting)
{
    // Right after the request: the texts to compare with are read again at the next run, without a
    // second request.
    reader->fail = {"/data/General/RebootReason"};
    std::string message = command(nlohmann::json::array({"UIBoardRootfs"}), window());
    EXPECT_EQ(run(message), reply(2, 17, ""));
    EXPECT_EQ(nlohmann::json::parse(message)[".workerThread"], (nlohmann::json{{"commandSent", true}}));
    advance_ms(100);
    EXPECT_EQ(run(message), reply(2, 17, ""));
    EXPECT_EQ(nlohmann::json::parse(message)[".workerThread"], (nlohmann::json{{"commandSent", true}}));
    reader->fail.clear();
    advance_ms(100);
    EXPECT_EQ(run(message), reply(2, 17, ""));
    EXPECT_EQ(nlohmann::json::parse(message)[".workerThread"],
              (nlohmann::json{{"commandSent", true}, {"BootTime", BOOT_0}, {"RebootReason", REASON_0}}));

    // While verifying: a boot time or a reason that cannot be read is no reboot.
    boot("2026-12-14T18:59:30+0000", "2026-12-14T18:59:30Z Rootfs reboot");
    for (const char *failing : {"/data/General/BootTime", "/data/General/RebootReason"}) {
        SCOPED_TRACE(failing);
        reader->fail = {failing};
        advance_ms(100);
        EXPECT_EQ(run(message), reply(2, 17, ""));
    }
    reader->fail.clear();
    advance_ms(100);
    EXPECT_EQ(run(message), reply(0, 21, ""));
    EXPECT_EQ(writer->paths.size(), 1u);
}

} // namespace
