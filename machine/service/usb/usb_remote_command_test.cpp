// Remote commands with the recording CAN fake: command records through the real dispatcher and
// mailbox, USBCtrl_Task run by hand, the replies as the exact records the transmit ring holds and
// the machine's answer as the node operations the fake recorded, the key events a test sink took
// and the machine's settings. The commands that run outside programs run them on the service
// worker against the fake board's stand-ins (hwclock, iw, awk, openssl) under a temporary root.
#include "usb_remote_command.h"

#include "usb.h"
#include "usb_cmd.h"
#include "usb_command.h"
#include "usb_test_support.h"
#include "svcworker.h"

#include "canfake.h"
#include "clock.h"
#include "detergent.h"
#include "fakeboard.h"
#include "headctrl.h"
#include "keys.h"
#include "machine.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<std::string> Lines;

// An upper bound, not a delay: the wait returns once the worker is idle, and running out of time
// fails the expectation around it.
enum { WORKER_WAIT_MS = 30000 };

// Filled by key_sink and read by effects(). It keeps growing until cleared, so a test that
// compares effects row by row clears it together with the recorded node operations.
std::vector<std::string> key_events;

void key_sink(uint32_t code, uint32_t kind, const void *payload)
{
    std::string text = "key " + std::to_string(code);
    // The payload is read only for this kind, where it points to a 32-bit time: code 17 with 250
    // becomes "key 17 after 250 ms". For other kinds the pointer is left alone.
    if (kind == KEYS_PAYLOAD_MS) {
        text += " after " + std::to_string(*static_cast<const uint32_t *>(payload)) + " ms";
    }
    key_events.push_back(text);
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string text;
    // Room for a space, two digits and the terminating NUL. The leading space is why the callers
    // end their prefix with a bare colon: "write 58:" and the bytes 01 6C give "write 58: 01 6C".
    char one[4];
    for (uint8_t b : bytes) {
        std::snprintf(one, sizeof one, " %02X", b);
        text += one;
    }
    return text;
}

// What the machine did: the recorded node operations, then the key events.
Lines effects()
{
    // Key events are appended after the node operations whatever their real order was, so a
    // comparison shows the order within each group but not between the two.
    Lines lines;
    for (const canfake_Op_t &op : canfake_Ops()) {
        switch (op.kind) {
        case CANFAKE_WRITE:
            lines.push_back("write " + std::to_string(op.id) + ":" + hex(op.bytes));
            break;
        case CANFAKE_WRITE_LOCAL:
            lines.push_back("local " + std::to_string(op.id) + ":" + hex(op.bytes));
            break;
        case CANFAKE_REQUEST:
            lines.push_back("request " + std::to_string(op.id));
            break;
        case CANFAKE_NMT:
            lines.push_back("nmt node " + std::to_string(op.node) + " " + std::to_string(op.state));
            break;
        default:
            // A kind the tests do not expect still yields a line, so it breaks the comparison
            // instead of passing unseen.
            lines.push_back("kind " + std::to_string(op.kind));
            break;
        }
    }
    lines.insert(lines.end(), key_events.begin(), key_events.end());
    return lines;
}

// The command record as the service tool sends it: id, action, the count byte and the arguments
// (the count byte need not match how many follow).
Record command(uint16_t id, uint8_t action, uint8_t count, const std::vector<int32_t> &args = {})
{
    // Three bytes come before the 21-byte message, and the fourth zero is the message's own spare
    // byte. The id follows with its low byte first: 50000 is 0xC350 and goes out as 50 C3.
    std::vector<uint8_t> p = {0, 0, 0, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), action, count};
    for (int32_t a : args) {
        for (int i = 0; i < 4; i++) {
            // Low byte first, through unsigned so that negative arguments shift cleanly: 1900 is
            // 0x076C and becomes 6C 07 00 00.
            p.push_back(static_cast<uint8_t>(static_cast<uint32_t>(a) >> (8 * i)));
        }
    }
    // Pads missing arguments with zeros and cuts off any beyond the fourth, so the message always
    // has its full size. A count byte larger than the arguments given therefore makes the
    // operation see zeros.
    p.resize(3 + 21, 0);
    return usb_test_Record(USB_CHANNEL_COMMAND, p);
}

std::string reply(uint16_t id, uint8_t action, uint8_t status)
{
    // The status is passed as the byte that stands in the record: 0 done, 4 unknown, 8 failed, 16
    // busy. The text form is what usb_test_Texts returns for sent records, so the two compare
    // directly.
    return usb_test_Text(
        usb_test_Record(USB_CHANNEL_COMMAND, {0, 5, status, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), action}));
}

// A time in UTC as seconds since the epoch.
int64_t utc(int year, int month, int day, int hour, int minute, int second)
{
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    // timegm reads the fields as UTC, where mktime would apply the time zone that the clock test
    // sets.
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t));
}


// Runs a program of this host (not a board's), standard input empty: its exit status, -1 when it
// could not be run. Its standard output and error go to *output.
int host_program(const std::vector<std::string> &argv, std::string *output = nullptr)
{
    int pipe_fds[2];
    // Close-on-exec drops the child's two original pipe ends when the program starts. The copies
    // made by dup2 on descriptors 1 and 2 do not carry the flag and stay open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        // execv does not search PATH, so the first entry must be a full path. The pointer list has
        // to end in a null.
        execv(args[0], args.data());
        // Reached only when execv failed, and the caller then sees exit status 127. _exit skips
        // the exit handlers and buffered output that the child inherited from the test process.
        _exit(127);
    }
    // The parent's write end must close before the loop below; while it is open, read would never
    // report the end of the output.
    close(pipe_fds[1]);
    std::string text;
    char chunk[4096];
    ssize_t got;
    // The output is drained before waitpid. A program that writes more than the pipe holds would
    // otherwise block on its write while the parent waits for it to exit.
    while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    // A failed fork is noticed here: the loop above has ended at once by then, because no writer
    // was left on the pipe.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    if (output != nullptr) {
        *output = text;
    }
    // A program ended by a signal has no exit status and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own temporary board root, parameter store and log capture, with the CAN fake
// reset and five nodes operational. Commands enter through the dispatcher, USBCtrl_Task runs only
// when a test calls it, and results are read from the transmit ring, the fake's records and
// key_events.
class RemoteCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(board.root().path("/mnt/data"));
        make_dirs(board.root().path("/mnt/media"));
        ASSERT_EQ(parameter_Init(), 0);
        canfake_Reset();
        canfake_Grace_Expired_Set(1);
        for (uint8_t node : {2, 10, 11, 13, 45}) {
            canfake_Node_State_Set(node, CANMGR_NMT_OPERATIONAL);
        }
        usb_Reset();
        usb_Remote_Command_Init();
        key_events.clear();
        keys_Set_Sink(key_sink);
        // Drops whatever the set-up logged, because some tests compare the whole log or count its
        // records.
        log.clear();
    }
    void TearDown() override
    {
        // A job that is still running may use the board root and the parameters, so the worker
        // must be idle before parameter_Deinit and before the fixture's members are destroyed.
        EXPECT_EQ(svcworker_Wait_Idle(WORKER_WAIT_MS), 1);
        keys_Set_Sink(nullptr);
        parameter_Deinit();
        canfake_Reset();
    }

    // Sends one command and runs the command slot once: the replies queued.
    Lines run(const Record &record)
    {
        usb_test_Dispatch(record);
        // One pass takes the command from the mailbox. An empty result means either that the
        // worker has the job or that the command sends no reply; the caller has to know which one
        // it expects.
        USBCtrl_Task();
        return usb_test_Texts(usb_test_Sent());
    }
    // A command that the service worker runs: its reply once the job has ended.
    Lines run_on_worker(const Record &record)
    {
        Lines first = run(record);
        if (!first.empty()) {
            return first; // answered at once (not handed over)
        }
        EXPECT_EQ(svcworker_Wait_Idle(WORKER_WAIT_MS), 1);
        // The worker does not send the reply itself. This second pass polls the ended job and
        // queues it, so it must come after the wait.
        USBCtrl_Task();
        return usb_test_Texts(usb_test_Sent());
    }
    Lines commands_log()
    {
        Lines lines;
        std::string text = board.root().read("/tmp/commands.log");
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // On a last line without a newline, end is npos and the length is larger than what
            // remains, so substr takes the rest and the next step ends the loop. An empty text
            // gives no lines.
            std::string line = text.substr(start, end - start);
            // The stand-in's own path is a board path: show it as the board sees it.
            if (line.rfind(board.root().root(), 0) == 0) {
                // Only a root at the start of the line is removed; board paths among the arguments
                // keep the temporary root in front.
                line.erase(0, board.root().root().size());
            }
            lines.push_back(line);
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    FakeBoard board;
    LogCapture log;
};

// The table ------------------------------------------------------------------------------------------

TEST_F(RemoteCommands, EachCommandRepliesItsStatusAndActsOnTheMachine)
{
    ASSERT_FALSE(parameter_Get_DetergentDispense()); // the down-pressure level is then kept as a setting
    // Rows run in order on the same machine, so a setting changed by one row is what the next one
    // finds: the down pressure still reads 1 after the refused row and 2 after the accepted one.
    // Node bytes are low byte first: vacuum off with 100 and 2400 expects 02 60 09 64, as 2400 is
    // 0x0960 and 100 is 0x64.
    const struct {
        const char *name;
        Record command;
        uint8_t status; // 0 done, 4 unknown, 8 failed
        Lines effects;
        // An empty function tests false in the loop below, so rows without a setting to check pass
        // nullptr.
        std::function<std::string()> probe; // a setting the command changes, or none
        std::string probed;
    } rows[] = {
        {"vacuum on at 19.00 V", command(150, 1, 1, {1900}), 0, {"write 58: 01 6C 07 00"}, nullptr, ""},
        {"vacuum on with count 2: nothing, failed", command(150, 1, 2, {1900, 5}), 8, {}, nullptr, ""},
        {"vacuum on with count 0: nothing, failed", command(150, 1, 0), 8, {}, nullptr, ""},
        {"vacuum off in 10.0 s from 24.00 V", command(150, 2, 2, {100, 2400}), 0, {"write 58: 02 60 09 64"}, nullptr, ""},
        {"vacuum, action 3 undefined", command(150, 3, 0), 8, {}, nullptr, ""},
        {"scrub motor on at 24.00 V", command(188, 1, 1, {2400}), 0, {"write 11: 60 09"}, nullptr, ""},
        {"scrub motor off: no arguments taken", command(188, 2, 3, {1, 2, 3}), 0, {"write 11: 00 00"}, nullptr, ""},
        {"actuator stop", command(240, 4, 0), 0, {"write 31: 01 00 00 00"}, nullptr, ""},
        {"actuator run with count 2: nothing, failed", command(240, 3, 2, {1, 500}), 8, {}, nullptr, ""},
        {"solution valve open", command(120, 1, 1, {1}), 0, {"write 78: 01"}, nullptr, ""},
        {"battery-watering pump off", command(304, 2, 0), 0, {"write 297: 00 00"}, nullptr, ""},
        {"down pressure level with count 0: nothing, failed", command(50000, 1, 0, {2}), 8, {},
         [] { return std::to_string(parameter_Get_DownPressure()); }, "1"},
        {"down pressure level 2", command(50000, 1, 1, {2}), 0, {},
         [] { return std::to_string(parameter_Get_DownPressure()); }, "2"},
        {"bail governor", command(50000, 3, 1, {7}), 0, {}, [] { return std::to_string(machine_Bail_Governor()); },
         "7"},
        {"machine settings action 2 fails", command(50000, 2, 1, {1}), 8, {}, nullptr, ""},
        {"machine settings action 6 fails", command(50000, 6, 1, {1}), 8, {}, nullptr, ""},
        {"detergent mode", command(50000, 5, 1, {2}), 0, {}, [] { return std::to_string(detergent_Mode()); }, "2"},
        {"a key event", command(3, 1, 1, {17}), 0, {"key 17"}, nullptr, ""},
        {"a key event held 250 ms", command(3, 2, 2, {17, 250}), 0, {"key 17 after 250 ms"}, nullptr, ""},
        {"a key event held without its time: failed", command(3, 2, 1, {17}), 8, {}, nullptr, ""},
        {"keys, action 3 undefined", command(3, 3, 1, {17}), 8, {}, nullptr, ""},
        {"head target", command(30014, 2, 1, {3}), 0, {}, [] { return std::to_string(headctrl_Target()); }, "3"},
        {"head position run to 5", command(30013, 2, 1, {5}), 0, {"write 52: 05"}, nullptr, ""},
        {"head position run with count 0: nothing, failed", command(30013, 2, 0), 8, {}, nullptr, ""},
        {"head position speed with count 0 fails", command(30013, 4, 0), 8, {}, nullptr, ""},
        {"head position speed 300", command(30013, 4, 1, {300}), 0, {"write 57: 2C 01"}, nullptr, ""},
        {"battery pack action 1: nothing, done", command(35001, 1, 0), 0, {}, nullptr, ""},
        {"battery pack action 6 undefined", command(35001, 6, 0), 8, {}, nullptr, ""},
        {"reserved 40002 fails", command(40002, 1, 0), 8, {}, nullptr, ""},
        {"reserved 40002, any action", command(40002, 9, 0), 8, {}, nullptr, ""},
        {"reset of the water-conditioning module", command(50013, 1, 0), 0, {"nmt node 11 129"}, nullptr, ""},
        {"its second id", command(50058, 1, 0), 0, {"nmt node 11 129"}, nullptr, ""},
        {"reset of the scrub controller", command(50011, 1, 0), 0, {"nmt node 2 129"}, nullptr, ""},
        {"reset of battery watering", command(50023, 1, 0), 0, {"nmt node 13 129"}, nullptr, ""},
        {"reset, action 2 undefined", command(50011, 2, 0), 8, {}, nullptr, ""},
        {"50012: done without effect", command(50012, 7, 0), 0, {}, nullptr, ""},
        {"wifi, action 2 undefined", command(40033, 2, 0), 8, {}, nullptr, ""},
        {"device identity, action 3 undefined", command(40031, 3, 0), 8, {}, nullptr, ""},
        {"unknown id 7", command(7, 1, 0), 4, {}, nullptr, ""},
        {"id 0, the empty row", command(0, 1, 0), 4, {}, nullptr, ""},
    };
    for (const auto &row : rows) {
        canfake_Ops_Clear();
        key_events.clear();
        // Read back from the finished record, which has one byte in front of the payload: the id
        // that command() put at 4 and 5 stands at 5 and 6, and the action at 7.
        const uint16_t id = static_cast<uint16_t>(row.command[5] | row.command[6] << 8);
        EXPECT_EQ(run(row.command), Lines{reply(id, row.command[7], row.status)}) << row.name;
        // Checked on refused rows too, where the list is empty: a failed command must not have
        // touched a node or sent a key.
        EXPECT_EQ(effects(), row.effects) << row.name;
        if (row.probe) {
            EXPECT_EQ(row.probe(), row.probed) << row.name;
        }
    }
}

TEST_F(RemoteCommands, TheTableHoldsItsThirtyThreeCommandsInOrderAndFindsNoRowZero)
{
    // The expected order of the rows. A command added to or moved within the list of commands has
    // to be changed here as well.
    const uint32_t ids[] = {150,   188,   240,   120,   305,   304,   30004, 30005, 50000, 3,     30014,
                            30015, 30013, 303,   271,   273,   30007, 30006, 40010, 35001, 40003, 40002,
                            50010, 50018, 50017, 50013, 50058, 50011, 50023, 50012, 40031, 40032, 40033};
    ASSERT_EQ(sizeof ids / sizeof ids[0], static_cast<size_t>(USB_REMOTE_COMMAND_ROWS - 1));
    EXPECT_EQ(usb_Remote_Command_Table[0].id, 0u);
    EXPECT_EQ(usb_Remote_Command_Table[0].handler, nullptr);
    for (int row = 1; row < USB_REMOTE_COMMAND_ROWS; row++) {
        EXPECT_EQ(usb_Remote_Command_Table[row].id, ids[row - 1]) << row;
        EXPECT_NE(usb_Remote_Command_Table[row].handler, nullptr) << row;
        // Also shows that no id occurs twice: the search returns the first match, so a repeated id
        // would give the earlier row.
        EXPECT_EQ(usb_Remote_Command_Find(static_cast<uint16_t>(ids[row - 1])), row);
    }
    // Row 0 does hold id 0, but 0 is also the answer for "not found", and the dispatcher replies
    // unknown instead of calling its null handler.
    EXPECT_EQ(usb_Remote_Command_Find(0), 0);
    EXPECT_EQ(usb_Remote_Command_Find(7), 0);
}

// Walks the action table: every operation belongs to a command of the command table; one that
// takes arguments runs nothing and fails with one argument more or fewer; an action byte that no
// row of its command names fails without effect.
TEST_F(RemoteCommands, EveryActionRowKeepsItsArgumentCountAndUnnamedActionsFail)
{
    for (size_t i = 0; i < usb_Remote_Action_Rows; i++) {
        const usb_Remote_Action_t &row = usb_Remote_Action_Table[i];
        // An action row whose id is missing from the command table could never run, since the
        // dispatcher answers unknown before it looks at actions.
        EXPECT_NE(usb_Remote_Command_Find(row.id), 0) << "action row " << i << ", id " << row.id;
        EXPECT_NE(row.run, nullptr) << i;
        if (row.arguments == USB_REMOTE_ANY_COUNT) {
            continue;
        }
        // The next line narrows the action to a byte, which would turn the any-action value -1
        // into the real action 255.
        ASSERT_NE(row.action, USB_REMOTE_ANY_ACTION) << i;
        const uint8_t action = static_cast<uint8_t>(row.action);
        // The nearest wrong counts: an operation that takes 1 is tried with 0 and 2, one that
        // takes 4 only with 3, because a message holds four arguments.
        for (int count : {row.arguments - 1, row.arguments + 1}) {
            if (count < 0 || count > 4) {
                continue;
            }
            canfake_Ops_Clear();
            key_events.clear();
            // Four arguments are present whatever the count byte says, so the failure comes from
            // the count and not from missing values.
            EXPECT_EQ(run(command(row.id, action, static_cast<uint8_t>(count), {1, 1, 1, 1})),
                      Lines{reply(row.id, action, 8)})
                << "id " << row.id << " action " << row.action << " count " << count;
            EXPECT_EQ(effects(), Lines{}) << "id " << row.id << " action " << row.action << " count " << count;
        }
    }
    for (int row = 1; row < USB_REMOTE_COMMAND_ROWS; row++) {
        const uint16_t id = static_cast<uint16_t>(usb_Remote_Command_Table[row].id);
        // A command with an any-action row has no unnamed action byte, so it is left out of the
        // check below.
        bool any_action = false;
        // One flag for each value the action byte can take. The any-action value is negative and
        // must not be used as an index, hence the test before the flag is set.
        bool named[256] = {};
        for (size_t i = 0; i < usb_Remote_Action_Rows; i++) {
            const usb_Remote_Action_t &action = usb_Remote_Action_Table[i];
            if (action.id == id) {
                any_action |= action.action == USB_REMOTE_ANY_ACTION;
                if (action.action >= 0) {
                    named[action.action] = true;
                }
            }
        }
        if (any_action) {
            continue;
        }
        // Samples that include both ends of the byte. A value that this command does define is
        // skipped, because its operation would really run.
        for (int action : {0, 6, 10, 255}) {
            if (named[action]) {
                continue;
            }
            canfake_Ops_Clear();
            key_events.clear();
            EXPECT_EQ(run(command(id, static_cast<uint8_t>(action), 1, {1})), Lines{reply(id, static_cast<uint8_t>(action), 8)})
                << "id " << id << " action " << action;
            EXPECT_EQ(effects(), Lines{}) << "id " << id << " action " << action;
        }
    }
}

TEST_F(RemoteCommands, TheBoardsOwnResetRebootsWithoutAReply)
{
    for (uint16_t id : {50010, 50017, 50018}) {
        canfake_Ops_Clear();
        // Empty because no reply is queued at all, not because a job is pending: the next command
        // on the same id is answered with 8 rather than busy, so the mailbox is free again.
        EXPECT_TRUE(run(command(id, 1, 0)).empty()) << id;
        EXPECT_EQ(effects(), Lines{"nmt node 1 129"}) << id;
        // A defined action only: another fails and is answered.
        EXPECT_EQ(run(command(id, 2, 0)), Lines{reply(id, 2, 8)}) << id;
    }
}

// The service worker ----------------------------------------------------------------------------------

TEST_F(RemoteCommands, WhileAWorkerJobRunsEveryNewCommandIsAnsweredBusy)
{
    board.add_host_run_extras();
    // The wifi scan's iw waits until the test opens its gate.
    const std::string gate = board.root().path("/tmp/iw.gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    board.root().script("/sbin/iw", "read line < \"$BOARD_ROOT/tmp/iw.gate\"\necho \"$line\"");
    board.root().write("/opt/vrd/wifi.awk", "{ print }\n");

    // run and not run_on_worker, which would wait for a job that cannot end before the gate opens.
    EXPECT_TRUE(run(command(40033, 1, 0)).empty()); // handed over: no reply yet
    // Repeated to show that a busy reply does not free the mailbox for the command after it.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(run(command(150, 1, 1, {1900})), Lines{reply(150, 1, 16)}) << i; // busy, and not run
    }
    // Busy comes before the id is looked up; with a free mailbox id 7 would be answered with 4.
    EXPECT_EQ(run(command(7, 1, 0)), Lines{reply(7, 1, 16)}); // even an unknown id
    EXPECT_TRUE(effects().empty());

    int fd = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "AP-1\n", 5), 5);
    close(fd);
    ASSERT_EQ(svcworker_Wait_Idle(WORKER_WAIT_MS), 1);
    USBCtrl_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Lines{reply(40033, 1, 0)});
    EXPECT_EQ(board.root().read("/tmp/dashboard_scan"), "AP-1\n");
    // The mailbox is free again.
    EXPECT_EQ(run(command(150, 1, 1, {1900})), Lines{reply(150, 1, 0)});
    // A single write: the three vacuum commands refused as busy were dropped, not kept for later.
    EXPECT_EQ(effects(), Lines{"write 58: 01 6C 07 00"});
}

// The clock -------------------------------------------------------------------------------------------

TEST_F(RemoteCommands, TheClockCommandSetsTheRecordedClockInUtcAndLeavesTheTimeZoneAlone)
{
    board.add_host_run_extras();
    // A zone away from UTC makes a detour through local time visible: 14:30 taken as Chicago time
    // on this March day would set 20:30 UTC.
    ScopedZone zone("America/Chicago");
    clock_Fake_Enable(1000000000000ull);
    // The starting point has odd seconds, so that a time change which dropped them would show:
    // 09:12:47 has to become 14:30:47.
    ASSERT_EQ(clock_Set_Realtime_s(utc(2024, 3, 5, 9, 12, 47)), 0);

    // Action 1 takes minute then hour, action 2 day, month and year. Each row starts from the
    // clock the previous one left, so after the third row the refused ones must all still find
    // 2028-02-29 14:30:47.
    const struct {
        const char *name;
        Record command;
        uint8_t status;
        int64_t clock;
        std::string logged; // "" for none
    } rows[] = {
        {"14:30, date and seconds kept", command(40032, 1, 2, {30, 14}), 0, utc(2024, 3, 5, 14, 30, 47),
         "set time to 2024-03-05T14:30:47Z"},
        {"a date change, the time kept", command(40032, 2, 3, {28, 2, 2025}), 0, utc(2025, 2, 28, 14, 30, 47),
         "set time to 2025-02-28T14:30:47Z"},
        {"the last day of a leap February", command(40032, 2, 3, {29, 2, 2028}), 0, utc(2028, 2, 29, 14, 30, 47),
         "set time to 2028-02-29T14:30:47Z"},
        {"a day the month does not have", command(40032, 2, 3, {31, 4, 2025}), 8, utc(2028, 2, 29, 14, 30, 47), ""},
        {"February 29 of a common year", command(40032, 2, 3, {29, 2, 2027}), 8, utc(2028, 2, 29, 14, 30, 47), ""},
        {"minute 60", command(40032, 1, 2, {60, 14}), 8, utc(2028, 2, 29, 14, 30, 47), ""},
        {"hour 24", command(40032, 1, 2, {0, 24}), 8, utc(2028, 2, 29, 14, 30, 47), ""},
        {"month 13", command(40032, 2, 3, {1, 13, 2025}), 8, utc(2028, 2, 29, 14, 30, 47), ""},
        {"day 0", command(40032, 2, 3, {0, 1, 2025}), 8, utc(2028, 2, 29, 14, 30, 47), ""},
        {"a year before 1970", command(40032, 2, 3, {1, 1, 1969}), 8, utc(2028, 2, 29, 14, 30, 47), ""},
        {"a year that the broken-down time cannot hold", command(40032, 2, 3, {1, 1, INT32_MIN}), 8,
         utc(2028, 2, 29, 14, 30, 47), ""},
        {"hour and minute with count 3", command(40032, 1, 3, {0, 0, 0}), 8, utc(2028, 2, 29, 14, 30, 47), ""},
        {"hour and minute with count 1", command(40032, 1, 1, {0}), 8, utc(2028, 2, 29, 14, 30, 47), ""},
        {"an action the command does not have", command(40032, 3, 0), 8, utc(2028, 2, 29, 14, 30, 47), ""},
    };
    for (const auto &row : rows) {
        log.clear();
        unlink(board.root().path("/tmp/commands.log").c_str());
        // Fits refused rows as well, whether they are answered at once or only after a job has
        // ended.
        EXPECT_EQ(run_on_worker(row.command), Lines{reply(40032, row.command[7], row.status)}) << row.name;
        EXPECT_EQ(clock_Realtime_s(), row.clock) << row.name;
        if (!row.logged.empty()) {
            EXPECT_TRUE(log.contains(LOG_INFO, row.logged)) << row.name;
            // The hardware clock follows a set clock, and only a set one.
            EXPECT_EQ(commands_log(), Lines{"/sbin/hwclock -u -w"}) << row.name;
        } else {
            // Expected for the wrong counts and the undefined action too, although run_action
            // itself logs nothing when it refuses a command.
            EXPECT_TRUE(log.contains(LOG_ERR, "could not set system clock: Invalid argument")) << row.name;
            EXPECT_EQ(commands_log(), Lines{}) << row.name;
        }
        // Exactly one record per command: either the new time or the error, never both.
        EXPECT_EQ(log.records().size(), 1u) << row.name;
        ASSERT_NE(std::getenv("TZ"), nullptr);
        EXPECT_STREQ(std::getenv("TZ"), "America/Chicago") << row.name;
    }
    clock_Fake_Disable();
}

TEST_F(RemoteCommands, AClockThatCannotBeSetFailsAndTheHardwareClockIsLeftAlone)
{
    board.add_host_run_extras();
    // The record of the set clock cannot be written: a folder stands in its place.
    make_dirs(board.root().path("/tmp/system-clock"));
    EXPECT_EQ(run_on_worker(command(40032, 1, 2, {30, 14})), Lines{reply(40032, 1, 8)});
    // The whole log is compared, so a message about the hardware clock would fail the test too.
    EXPECT_EQ(log.texts(), Lines{"could not set system clock: Is a directory"});
    EXPECT_TRUE(log.contains(LOG_ERR, "could not set system clock: Is a directory"));
    EXPECT_EQ(commands_log(), Lines{});
}

// A hardware clock write that fails fails the command.
TEST_F(RemoteCommands, AFailedHardwareClockWriteFailsTheCommand)
{
    board.add_host_run_extras();
    const struct {
        const char *name;
        std::string script;
        std::string logged;
    } rows[] = {
        {"an error status", "exit 3\n", "could not write the hardware clock: hwclock status 3"},
    };
    for (const auto &row : rows) {
        log.clear();
        board.root().script("/sbin/hwclock", row.script);
        EXPECT_EQ(run_on_worker(command(40032, 1, 2, {30, 14})), Lines{reply(40032, 1, 8)}) << row.name;
        EXPECT_TRUE(log.contains(LOG_ERR, row.logged)) << row.name;
    }
}

// The wifi scan ---------------------------------------------------------------------------------------

TEST_F(RemoteCommands, TheWifiScanFiltersIwThroughTheInstalledScriptIntoTheScanFile)
{
    board.add_host_run_extras();
    // The canned output for this exact iw command line. The second network name contains shell
    // syntax and must come through as plain text.
    board.root().write("/tmp/answers/iw wlan0 scan", "BSS 00:11:22:33:44:55\n\tSSID: one\nBSS 66:77:88:99:aa:bb\n"
                                                     "\tSSID: two; rm -rf /\n");
    // Counts the BSS lines and prints that number with each name after cutting off the "SSID: "
    // label, so the second network becomes "2 two; rm -rf /".
    board.root().write("/opt/vrd/wifi.awk", "/^BSS/ { n++ } /SSID/ { sub(/^[ \\t]*SSID: /, \"\"); print n \" \" $0 }\n");
    EXPECT_EQ(run_on_worker(command(40033, 1, 0)), Lines{reply(40033, 1, 0)});
    EXPECT_EQ(board.root().read("/tmp/dashboard_scan"), "1 one\n2 two; rm -rf /\n");
    Lines ran = commands_log();
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], "/sbin/iw wlan0 scan");
    // rfind from position 0 tests for a prefix. The rest of the line is the file handed to awk,
    // whose name is not fixed here; the script's path keeps the temporary root because it is not
    // at the start of the line.
    EXPECT_EQ(ran[1].rfind("/usr/bin/awk -f " + board.root().path("/opt/vrd/wifi.awk") + " ", 0), 0u) << ran[1];
    // The file that handed the scan to awk is gone.
    DIR *tmp = opendir(board.root().path("/tmp").c_str());
    ASSERT_NE(tmp, nullptr);
    int left = 0;
    while (dirent *entry = readdir(tmp)) {
        // The dot in the prefix keeps the scan file itself, dashboard_scan, out of the count.
        left += std::string(entry->d_name).rfind("dashboard_scan.", 0) == 0 ? 1 : 0;
    }
    closedir(tmp);
    EXPECT_EQ(left, 0);
}

// A scan that fails anywhere fails the command and leaves the scan file empty, never holding an
// older scan.
TEST_F(RemoteCommands, AFailedWifiScanFailsAndLeavesAnEmptyScanFile)
{
    board.add_host_run_extras();
    // In the first row iw prints a network and then fails, so output that is already there must
    // not reach the scan file. In the second iw succeeds and the missing script makes awk fail.
    const struct {
        const char *name;
        const char *iw;     // the iw stand-in's script
        bool filter;        // the filter script is installed (else awk fails)
        std::string logged;
    } rows[] = {
        {"iw fails", "echo 'BSS 00:11:22:33:44:55'; exit 1\n", true, "usb_Cmd_Wifi_Scan: iw status 1"},
        {"awk fails", "echo 'BSS 00:11:22:33:44:55'\n", false, "usb_Cmd_Wifi_Scan: awk status 2"},
    };
    for (const auto &row : rows) {
        log.clear();
        board.root().script("/sbin/iw", row.iw);
        // Removed first because an earlier row may have installed it.
        unlink(board.root().path("/opt/vrd/wifi.awk").c_str());
        if (row.filter) {
            board.root().write("/opt/vrd/wifi.awk", "{ print }\n");
        }
        // Old content, so that an empty file afterwards proves it was cleared and not just never
        // written.
        board.root().write("/tmp/dashboard_scan", "old\n");
        EXPECT_EQ(run_on_worker(command(40033, 1, 0)), Lines{reply(40033, 1, 8)}) << row.name;
        EXPECT_EQ(board.root().read("/tmp/dashboard_scan"), "") << row.name;
        // Asked separately because an empty read alone does not tell an empty file from a missing
        // one.
        EXPECT_TRUE(board.root().exists("/tmp/dashboard_scan")) << row.name;
        EXPECT_TRUE(log.contains(LOG_ERR, row.logged)) << row.name << ": " << ::testing::PrintToString(log.texts());
    }
}

// Device identity ------------------------------------------------------------------------------------

TEST_F(RemoteCommands, TheEnrollmentFileHoldsTheIdentityInItsOrder)
{
    ASSERT_EQ(parameter_Set_Telemetry_Installed(true), 0);
    const std::string registration(52, 'r');
    // The plus and the slash are there on purpose: both must appear in the JSON unescaped.
    ASSERT_EQ(parameter_Set_EndorsementKey("AQID+/8="), 0);
    ASSERT_EQ(parameter_Set_RegistrationID(registration.c_str()), 0);
    ASSERT_EQ(parameter_Set_BoardID("0123456789ABCDEF0123456789ABCDEF"), 0);
    ASSERT_EQ(parameter_Set_ICCID("8901260123456789012"), 0);
    ASSERT_EQ(parameter_Set_IMEI("356938035643809"), 0);
    ASSERT_EQ(parameter_Set_MachineAppVersion("1.9.0.251"), 0);
    // Longer or shorter, older content must be replaced as a whole; the comparison below covers
    // the complete file.
    board.root().write("/mnt/media/enrollment.json", "stale");
    // Answered in the same pass, since the enrollment file is written without the service worker.
    EXPECT_EQ(run(command(40031, 2, 0)), Lines{reply(40031, 2, 0)});
    // Field order and spacing are part of the check. PackageVersion carries the machine
    // application's version.
    EXPECT_EQ(board.root().read("/mnt/media/enrollment.json"),
              "{\"EndorsementKey\":\"AQID+/8=\",\"RegistrationID\":\"" + registration +
                  "\",\"BoardID\":\"0123456789ABCDEF0123456789ABCDEF\",\"ICCID\":\"8901260123456789012\","
                  "\"IMEI\":\"356938035643809\",\"PackageVersion\":\"1.9.0.251\"}");
}

TEST_F(RemoteCommands, TheCertificateRequestRunsOpensslDirectlyWithTheSubjectEscaped)
{
    const std::string out = board.root().path("/mnt/media/new_device.csr");
    // In a -subj text a slash starts a field, an equals sign ends its name, a plus joins values
    // into one field and a backslash escapes. Each of these inside a value needs a backslash in
    // front, so "x/CN=evil" becomes "x\/CN\=evil" and stays one serial number.
    const struct {
        const char *name;
        std::string board_id, serial, subject;
    } rows[] = {
        {"plain values", "B-1", "SN-4711", "/CN=B-1/O=Vorlund Company/serialNumber=SN-4711"},
        {"a serial holding a field of its own", "B-1", "x/CN=evil", "/CN=B-1/O=Vorlund Company/serialNumber=x\\/CN\\=evil"},
        {"plus, equals and backslash", "a+b=c\\d", "s", "/CN=a\\+b\\=c\\\\d/O=Vorlund Company/serialNumber=s"},
        {"shell characters stay as they are", "$(reboot)", "`id`;", "/CN=$(reboot)/O=Vorlund Company/serialNumber=`id`;"},
    };
    for (const auto &row : rows) {
        // Checks the argument list without running anything. Each entry reaches the program as one
        // argument, so shell characters need no quoting.
        EXPECT_EQ(usb_Cmd_Certificate_Request_Argv(row.board_id, row.serial),
                  (Lines{"openssl", "req", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key",
                         "pkcs11:token=7298OQ;object=device;type=private", "-out", out, "-subj", row.subject}))
            << row.name;
    }
}

TEST_F(RemoteCommands, TheCertificateRequestIsDoneOnlyWhenOpensslWroteTheRequest)
{
    board.add_host_run_extras();
    ASSERT_EQ(parameter_Set_Telemetry_Installed(true), 0);
    ASSERT_EQ(parameter_Set_BoardID("0123456789ABCDEF0123456789ABCDEF"), 0);
    ASSERT_EQ(parameter_Set_Serial("SN/1"), 0);
    // openssl as a recorder that writes the request where -out points, or not at all.
    board.root().script("/usr/bin/openssl", "printf '%s\\n' \"$@\" > \"$BOARD_ROOT/tmp/openssl.argv\"\n"
                                            "[ -f \"$BOARD_ROOT/tmp/write-request\" ] || exit 1\n"
                                            "while [ \"$1\" != -out ]; do shift; done\n"
                                            "echo request > \"$2\"");
    // With no write-request file the recorder exits with 1 before writing, so a request found
    // afterwards could only be this stale one.
    board.root().write("/mnt/media/new_device.csr", "stale");
    EXPECT_EQ(run_on_worker(command(40031, 1, 0)), Lines{reply(40031, 1, 8)}); // the stale request deleted
    EXPECT_FALSE(board.root().exists("/mnt/media/new_device.csr"));
    EXPECT_TRUE(log.contains(LOG_ERR, "could not make the certificate request: openssl status 1"));
    // The recorder prints one argument per line, which shows where each argument begins and ends;
    // the serial SN/1 arrives as SN\/1.
    EXPECT_EQ(board.root().read("/tmp/openssl.argv"),
              "req\n-new\n-engine\npkcs11\n-keyform\nengine\n-key\npkcs11:token=7298OQ;object=device;type=private\n-out\n" +
                  board.root().path("/mnt/media/new_device.csr") +
                  "\n-subj\n/CN=0123456789ABCDEF0123456789ABCDEF/O=Vorlund Company/serialNumber=SN\\/1\n");
    // The file's presence alone switches the recorder to writing a request; its content is not
    // read.
    board.root().write("/tmp/write-request", "");
    EXPECT_EQ(run_on_worker(command(40031, 1, 0)), Lines{reply(40031, 1, 0)});
    EXPECT_EQ(board.root().read("/mnt/media/new_device.csr"), "request\n");
    // A request file written by an openssl that then failed is no whole request.
    board.root().script("/usr/bin/openssl", "while [ \"$1\" != -out ]; do shift; done\n"
                                            "echo partial > \"$2\"; exit 1");
    EXPECT_EQ(run_on_worker(command(40031, 1, 0)), Lines{reply(40031, 1, 8)});
    EXPECT_FALSE(board.root().exists("/mnt/media/new_device.csr"));
}

// The secure element here is a SoftHSM token with the board's label and an RSA key object named
// as the board's; the PKCS#11 engine finds its module and PIN in the OpenSSL configuration that
// the board's environment names, as the board's own does for its secure element.
TEST_F(RemoteCommands, TheCertificateRequestIsSignedByTheSecureElementsKey)
{
    const char SOFTHSM_MODULE[] = "/usr/lib/softhsm/libsofthsm2.so";
    const char SOFTHSM_UTIL[] = "/usr/bin/softhsm2-util";
    const char ENGINE[] = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
    for (const char *needed : {SOFTHSM_MODULE, SOFTHSM_UTIL, ENGINE}) {
        // A missing package fails the test instead of skipping it, so a host without it cannot
        // pass unnoticed.
        ASSERT_EQ(access(needed, R_OK), 0) << needed << " is missing: the packages softhsm2 and "
                                           << "libengine-pkcs11-openssl are needed (tools/setup installs them)";
    }
    board.add_host_run_extras();
    TempBoardRoot &root = board.root();
    const std::string token_dir = root.path("/var/lib/softhsm/tokens");
    make_dirs(token_dir);
    root.write("/etc/softhsm2.conf", "directories.tokendir = " + token_dir + "\nobjectstore.backend = file\n");
    // The PIN must match the one used to create the token below. The distinguished-name section is
    // empty but has to be named, because openssl req looks for it even when the subject comes from
    // the command line.
    root.write("/etc/ssl/pkcs11.cnf", std::string("openssl_conf = openssl_init\n"
                                                  "[openssl_init]\nengines = engine_section\n"
                                                  "[engine_section]\npkcs11 = pkcs11_section\n"
                                                  "[pkcs11_section]\nengine_id = pkcs11\nMODULE_PATH = ") +
                                          SOFTHSM_MODULE + "\nPIN = 1234\ninit = 0\n"
                                                           "[req]\ndistinguished_name = req_dn\n[req_dn]\n");
    // Set in the test process, so that the helper programs and the openssl started by the worker
    // inherit both.
    setenv("SOFTHSM2_CONF", root.path("/etc/softhsm2.conf").c_str(), 1);
    setenv("OPENSSL_CONF", root.path("/etc/ssl/pkcs11.cnf").c_str(), 1);
    std::string said;
    // The label has to equal the token name in the key address that the certificate request uses;
    // a different one would leave the engine without a key.
    ASSERT_EQ(host_program({SOFTHSM_UTIL, "--init-token", "--free", "--label", "7298OQ", "--pin", "1234", "--so-pin",
                            "5678"},
                           &said),
              0)
        << said;
    // The key is made in a file first because the import below reads it from there.
    ASSERT_EQ(host_program({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                            "-out", root.path("/tmp/device.pem")},
                           &said),
              0)
        << said;
    // The label "device" is the object name the request asks for, in the token created above.
    ASSERT_EQ(host_program({SOFTHSM_UTIL, "--import", root.path("/tmp/device.pem"), "--token", "7298OQ", "--label",
                            "device", "--id", "01", "--pin", "1234"},
                           &said),
              0)
        << said;
    // With the file gone, the token holds the only copy left, so a signature can only come through
    // the engine.
    unlink(root.path("/tmp/device.pem").c_str());

    ASSERT_EQ(parameter_Set_Telemetry_Installed(true), 0);
    ASSERT_EQ(parameter_Set_BoardID("0123456789ABCDEF0123456789ABCDEF"), 0);
    // A slash and an equals sign, so the subject check below also covers escaping through the real
    // openssl.
    ASSERT_EQ(parameter_Set_Serial("SN-4711/CN=x"), 0);
    EXPECT_EQ(run_on_worker(command(40031, 1, 0)), Lines{reply(40031, 1, 0)});
    const std::string csr = root.path("/mnt/media/new_device.csr");
    ASSERT_TRUE(root.exists("/mnt/media/new_device.csr"));
    // Verifies the request's signature against the public key inside it. The printed verdict is
    // checked too, so the result does not rest on the exit status alone.
    EXPECT_EQ(host_program({"/usr/bin/openssl", "req", "-in", csr, "-noout", "-verify"}, &said), 0) << said;
    EXPECT_NE(said.find("verify OK"), std::string::npos) << said;
    // One field each, the serial number's slash and equals sign inside its value.
    EXPECT_EQ(host_program({"/usr/bin/openssl", "req", "-in", csr, "-noout", "-subject", "-nameopt", "multiline"}, &said),
              0);
    // The multiline form gives each field its own line. A serial number that had been split would
    // show here as a second commonName.
    EXPECT_EQ(said, "subject=\n    commonName                = 0123456789ABCDEF0123456789ABCDEF\n"
                    "    organizationName          = Vorlund Company\n    serialNumber              = SN-4711/CN=x\n");
    // The files these variables name vanish with the board root, so later tests must not inherit
    // them.
    unsetenv("SOFTHSM2_CONF");
    unsetenv("OPENSSL_CONF");
}

TEST_F(RemoteCommands, AnEnrollmentFileThatCannotBeWrittenFails)
{
    // Takes away the folder itself, so creating the file fails whatever rights the test runs with.
    remove_tree(board.root().path("/mnt/media"));
    EXPECT_EQ(run(command(40031, 2, 0)), Lines{reply(40031, 2, 8)});
    EXPECT_FALSE(board.root().exists("/mnt/media/enrollment.json"));
}

} // namespace
