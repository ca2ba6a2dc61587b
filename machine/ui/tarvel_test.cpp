// The GUI link over real message queues of a temporary board root: the test plays the GUI engine
// through the IO library (receiving on "tarvel_OUT", sending on "tarvel_IN"), and one test runs
// the fake GUI program as a child process. The engine restart ends the board's engine processes
// (copies of sleep under the board root) and blanks the board's frame buffer file; the engine
// script and the version read are recording scripts under the board root.
#include "tarvel.h"

#include "clock.h"
#include "composition.h"
#include "fakegui.h"
#include "guiio.h"
#include "imgmgr.h"
#include "log.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "tarvel_fixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

std::vector<std::string> g_dispatched;
void record_handler(void *message)
{
    const auto *m = static_cast<const tarvel_Msg_t *>(message);
    std::string line = std::to_string(m->id) + ":" + std::to_string(m->len);
    for (uint16_t i = 0; i < m->len && i < 8; ++i) {
        line += " " + std::to_string(m->data[i]);
    }
    g_dispatched.push_back(line);
}

class Tarvel : public GuiLinkTest {
protected:
    void SetUp() override
    {
        composition_Hooks_Register(); // the service rooms' functions behind the hooks
        GuiLinkTest::SetUp();
        g_dispatched.clear();
    }
};

TEST_F(Tarvel, InitRestartsTheEngineReadsTheVersionAndConnects)
{
    // The board's running engine, and host processes of the same name beside the board root (in
    // a folder whose name begins like the root's) and at the host's own path shape: only the
    // board's is ended.
    NamedProcess engine(root.path("/opt/storyboard/bin/sbengine"));
    const std::string host_folder = root.path("") + "-host";
    NamedProcess bystander(host_folder + "/opt/storyboard/bin/sbengine");
    ASSERT_GT(engine.pid, 0);
    ASSERT_GT(bystander.pid, 0);
    root.write(TARVEL_FRAME_BUFFER, std::string(3 * 4096 + 100, '\x7f'));
    // The engine script is started in the background: it reports through a fifo.
    ASSERT_EQ(mkfifo(root.path("/tmp/crank.fifo").c_str(), 0600), 0);
    root.script("/opt/vrd/crank.sh", "echo started > \"$BOARD_ROOT/tmp/crank.fifo\"\n");
    start_link();
    FILE *fifo = std::fopen(root.path("/tmp/crank.fifo").c_str(), "r");
    ASSERT_NE(fifo, nullptr);
    char started[16] = {};
    EXPECT_NE(std::fgets(started, sizeof started, fifo), nullptr);
    std::fclose(fifo);
    EXPECT_STREQ(started, "started\n");
    EXPECT_EQ(engine.ended_by(10000), SIGKILL);
    EXPECT_EQ(bystander.ended_by(), 0);
    EXPECT_EQ(root.read(TARVEL_FRAME_BUFFER), std::string(3 * 4096 + 100, '\0'));
    std::string commands = root.read("/tmp/commands.log");
    EXPECT_NE(commands.find("LD_LIBRARY_PATH=/opt/storyboard/lib /opt/storyboard/bin/sblua -e"), std::string::npos);
    remove_tree(host_folder);
    EXPECT_TRUE(log.contains(LOG_INFO, "Connected to tarvel_OUT"));
    EXPECT_TRUE(log.wait_for(LOG_INFO, "Connected to tarvel_IN"));
    EXPECT_TRUE(log.contains(LOG_INFO, "GUI Version GUI 4.2.1"));
    EXPECT_EQ(parameter_Get_GUIVersion(), "GUI 4.2.1");
}

// The engine's stop signals only processes of the board's own programs, and the screen is blanked
// only through the board's own frame buffer: a link there (which could lead to the host's screen
// or any host file) is not followed.
TEST_F(Tarvel, TheEngineStopAndTheBlankingStayOnTheBoard)
{
    NamedProcess first(root.path("/opt/vrd/Velloscreen/sbengine"));
    NamedProcess second(root.path("/usr/bin/sbengine"));
    NamedProcess other(root.path("/usr/bin/sbengine-helper"));
    const std::string host_folder = root.path("") + "-host";
    NamedProcess host(host_folder + "/usr/bin/sbengine");
    EXPECT_EQ(tarvel_Engine_Stop(), 2);
    EXPECT_EQ(first.ended_by(10000), SIGKILL);
    EXPECT_EQ(second.ended_by(10000), SIGKILL);
    EXPECT_EQ(other.ended_by(), 0);
    EXPECT_EQ(host.ended_by(), 0);
    EXPECT_EQ(tarvel_Engine_Stop(), 0);

    make_dirs(host_folder);
    make_dirs(root.path("/dev"));
    const std::string outside = host_folder + "/screen";
    {
        std::ofstream file(outside);
        file << "host content";
    }
    ASSERT_EQ(symlink(outside.c_str(), root.path(TARVEL_FRAME_BUFFER).c_str()), 0);
    EXPECT_EQ(tarvel_Frame_Buffer_Clear(), -1);
    EXPECT_EQ(root.read(TARVEL_FRAME_BUFFER), "host content"); // through the link: not written
    unlink(root.path(TARVEL_FRAME_BUFFER).c_str());
    EXPECT_EQ(tarvel_Frame_Buffer_Clear(), -1);
    EXPECT_FALSE(root.exists(TARVEL_FRAME_BUFFER));
    remove_tree(host_folder);
}

// The GUI's image record takes the version whether or not the version script answered.
TEST_F(Tarvel, VersionReadSetsTheGuiImageRecord)
{
    const struct {
        const char *name;
        const char *script_output; // the version script's first line, "" for none
        const char *stored;        // ColorLCD/GUIVersion before the read
        const char *expected;
    } cases[] = {
        {"version read", "GUI 4.2.1", "GUI 1.0", "GUI 4.2.1"},
        {"script prints nothing", "", "GUI 1.0", "GUI 1.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        imgmgr_Reset();
        root.script("/usr/bin/env", std::string("printf '") + c.script_output + "'\n");
        ASSERT_EQ(parameter_Row_Set_Text(PARAMETER_ROW_GUIVersion, c.stored), PARAMETER_OK);
        tarvel_GUI_Version();
        char version[256] = {};
        imgmgr_Get_Version("UIBoardGUI", version, sizeof version);
        EXPECT_STREQ(version, c.expected);
        EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), IMG_STATUS_OK);
        EXPECT_TRUE(log.contains(LOG_INFO, "image 'UIBoardGUI' transition from 'offline' to 'ok'"));
    }
}

TEST_F(Tarvel, OutboundChannelMissingRetriesThenRunsWithoutIt)
{
    clock_Fake_Enable(1000000000ull);
    tarvel_Init();
    clock_Fake_Disable();
    EXPECT_TRUE(log.contains(LOG_INFO, "Could not connect to tarvel_OUT, retrying in 10ms\n"));
    EXPECT_TRUE(log.contains(LOG_INFO, "Could not connect to tarvel_OUT, retrying in 40960ms\n"));
    EXPECT_FALSE(log.contains(LOG_INFO, "Could not connect to tarvel_OUT, retrying in 81920ms\n"));
    EXPECT_EQ(tarvel_Send_Value(61, 2), 0);
}

TEST_F(Tarvel, SendValueEncodesFormatAndBytes)
{
    start_link();
    ASSERT_EQ(tarvel_Send_Value(61, 2), 1);
    guiio_Buffer_t *buffer = nullptr;
    guiio_Event_t event = next_out(&buffer);
    EXPECT_STREQ(event.target, "Application");
    EXPECT_STREQ(event.name, "tarvel_message");
    EXPECT_STREQ(event.format, "2u1 id 2u1 len 1u1 b1 1u1 b2 1u1 b3 1u1 b4");
    EXPECT_EQ(hex(event.data, event.data_size), "3D 00 04 00 02 00 00 00");
    guiio_Free(buffer);
}

TEST_F(Tarvel, OutboundLengthLimit)
{
    start_link();
    uint8_t bytes[69] = {};
    bytes[67] = 0xAB;
    ASSERT_EQ(tarvel_Send_Bytes(55, bytes, 68), 1);
    guiio_Buffer_t *buffer = nullptr;
    guiio_Event_t event = next_out(&buffer);
    EXPECT_EQ(event.data_size, 72u);
    EXPECT_EQ(event.data[71], 0xAB);
    EXPECT_NE(std::strstr(event.format, " 1u1 b68"), nullptr);
    guiio_Free(buffer);

    EXPECT_EQ(tarvel_Send_Bytes(55, bytes, 69), 0);
    EXPECT_TRUE(log.contains(LOG_ERR, "Tarvel Msg Tx too long! ID: 0x37 len 69"));
}

TEST_F(Tarvel, UserRecordLayout)
{
    start_link();
    tarvel_User_Record_t record = {};
    record.uuid = 0x0102030405060708ull;
    record.userid = 0x0A0B0C0D;
    std::strcpy(record.name, "Ann");
    std::strcpy(record.language, "de-DE");
    record.type = 2;
    record.presets = 3;
    record.flags = 4;
    ASSERT_EQ(tarvel_Send_User_Record(43, 5, &record), 1);
    guiio_Buffer_t *buffer = nullptr;
    guiio_Event_t event = next_out(&buffer);
    EXPECT_STREQ(event.format, "2u1 id 2u1 command 4u1 uuid_high 4u1 uuid_low 4u1 userid 1s0 name 1s0 language "
                               "1u1 type 1u1 presets 1u1 flags");
    EXPECT_EQ(hex(event.data, event.data_size), "2B 00 05 00 04 03 02 01 08 07 06 05 0D 0C 0B 0A "
                                                "41 6E 6E 00 64 65 2D 44 45 00 02 03 04");
    guiio_Free(buffer);
}

TEST_F(Tarvel, ReceivedMessagesAreDispatchedInOrderByHandler)
{
    start_link();
    tarvel_Register(0x8005, record_handler);
    tarvel_Register(0x8006, record_handler);
    gui_send(fakegui_Message(0x8005, {}));
    gui_send(fakegui_Message(0x8006, {7, 8}));
    gui_send(fakegui_Message(0x8777, {1}));
    wait_queued(3);
    EXPECT_EQ(tarvel_Message_Received(), 1);
    Tarvel_Task();
    EXPECT_EQ(g_dispatched, (std::vector<std::string>{"32773:0", "32774:2 7 8"}));
    EXPECT_TRUE(log.contains(LOG_INFO, "LCD msg received object 0x8005"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Tarvel Msg Rx with no callback!\t ID: 0x8777\n"));
    EXPECT_EQ(tarvel_Queued(), 0);
}

TEST_F(Tarvel, SeventhMessageIsDroppedWhenTheInfoRingIsFull)
{
    start_link();
    tarvel_Register(0x8005, record_handler);
    for (uint8_t n = 1; n <= 7; ++n) {
        gui_send(fakegui_Message(0x8005, {n}));
    }
    ASSERT_TRUE(log.wait_for(LOG_ERR, "WARNING: Tarvel INFO Buffer Full!\n"));
    Tarvel_Task();
    EXPECT_EQ(g_dispatched, (std::vector<std::string>{"32773:1 1", "32773:1 2", "32773:1 3", "32773:1 4",
                                                      "32773:1 5", "32773:1 6"}));
}

TEST_F(Tarvel, MessageOverflowingTheDataRingIsDroppedWhole)
{
    start_link();
    tarvel_Register(0x8005, record_handler);
    gui_send(fakegui_Message(0x8005, std::vector<uint8_t>(100, 9)));
    gui_send(fakegui_Message(0x8005, std::vector<uint8_t>(4000, 1)));
    gui_send(fakegui_Message(0x8005, std::vector<uint8_t>(3996, 2)));
    ASSERT_TRUE(log.wait_for(LOG_ERR, "ERROR!!: Tarvel DATA Buffer Full!\n"));
    wait_queued(2);
    Tarvel_Task();
    EXPECT_EQ(g_dispatched, (std::vector<std::string>{"32773:100 9 9 9 9 9 9 9 9", "32773:3996 2 2 2 2 2 2 2 2"}));
}

TEST_F(Tarvel, ShortOrInconsistentEventsAndOtherEventNamesAreDropped)
{
    start_link();
    tarvel_Register(0x8005, record_handler);
    gui_send({0x05, 0x80, 0x09});                   // shorter than a header
    gui_send({0x05, 0x80, 0x09, 0x00, 1, 2});       // states 9 bytes, carries 2
    gui_send(fakegui_Message(0x8005, {3}), "other"); // not a GUI message
    gui_send(fakegui_Message(0x8005, {4}));
    wait_queued(1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Tarvel Msg Rx too short: 3 bytes"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Tarvel Msg Rx length mismatch! ID: 0x8005 len 9, 2 data bytes"));
    Tarvel_Task();
    EXPECT_EQ(g_dispatched, (std::vector<std::string>{"32773:1 4"}));
}

// The fake GUI program as a child with pipes on its standard input and output.
class FakeGuiProcess {
public:
    FakeGuiProcess()
    {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = std::string(FAKEGUI_PATH);
        char *argv[] = {program.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
    }
    ~FakeGuiProcess()
    {
        close(to_); // end of input: the fake GUI removes its channel and ends
        int status = 0;
        waitpid(pid_, &status, 0);
        std::fclose(from_);
    }
    std::string line()
    {
        char text[1024];
        if (!std::fgets(text, sizeof text, from_)) {
            return "";
        }
        std::string s(text);
        if (!s.empty() && s.back() == '\n') {
            s.pop_back();
        }
        return s;
    }
    void say(const std::string &action)
    {
        std::string text = action + "\n";
        EXPECT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE *from_ = nullptr;
};

TEST_F(Tarvel, EndToEndWithTheFakeGuiProgram)
{
    FakeGuiProcess gui;
    ASSERT_EQ(gui.line(), "ready");
    tarvel_Init();
    ASSERT_TRUE(log.wait_for(LOG_INFO, "Connected to tarvel_IN"));
    EXPECT_TRUE(log.contains(LOG_INFO, "Connected to tarvel_OUT"));
    // As the GUI application does when it comes up, the fake asks for the machine's identity
    // (command 0) once the machine's channel is there; it prints nothing else before the machine
    // sends.
    ASSERT_EQ(gui.line(), "greeted the machine");
    wait_queued(1);

    ASSERT_EQ(tarvel_Send_Value(61, 2), 1);
    EXPECT_EQ(gui.line(), "msg id=0x003D len=4 bytes=02 00 00 00 | id=61 len=4 b1=2 b2=0 b3=0 b4=0");

    tarvel_Register(0x8000, record_handler);
    tarvel_Register(0x8101, record_handler);
    gui.say("command 13");
    gui.say("logout");
    wait_queued(3);
    Tarvel_Task();
    EXPECT_EQ(g_dispatched, (std::vector<std::string>{"32768:2 0 0", "32768:2 13 0", "33025:0"}));
}

} // namespace
