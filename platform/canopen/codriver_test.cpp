/*
 * Exercises library loading, the virtual bus driver and the ports built on it, from failed lookups
 * up to a node with a running receive thread. BusProbe objects act as the other bus participants,
 * and most bus tests end a stream with a 0x7FF marker, so that until() returns exactly the frames
 * that came before it. Some tests call the library's functions directly to control when a frame is
 * read, others go through codriver_Open. Tests that touch a node's port or its pending state take
 * the stack mutex, as the stack's own threads do.
 */
#include "codriver.h"

#include "cotest_nodes.h"
#include "testsupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace cotest;

namespace {

// ---- loading

TEST(DriverLoad, MissingLibraryGivesTheLoaderError)
{
    // Left uninitialised on purpose of the check: codriver_Load zeroes it before trying the
    // loader, so open is null even after a failure.
    codriver_Library_t library;
    char error[256] = "";
    EXPECT_EQ(codriver_Load("libno_such_can_driver.so", &library, error, sizeof(error)), -1);
    EXPECT_NE(std::string(error).find("libno_such_can_driver.so"), std::string::npos) << error;
    EXPECT_EQ(library.open, nullptr);
    // The missing open function is noticed before board or node is used, so null arguments are
    // enough here.
    EXPECT_EQ(codriver_Open(&library, nullptr, nullptr, nullptr), nullptr);
}

// The maths library opens but has no CAN functions. The receive function is looked up first, so
// its name is the one in the error text, and the structure stays zeroed.
TEST(DriverLoad, LibraryWithoutTheEntryPointsIsRefused)
{
    codriver_Library_t library;
    char error[256] = "";
    EXPECT_EQ(codriver_Load("libm.so.6", &library, error, sizeof(error)), -1);
    EXPECT_NE(std::string(error).find("canReceive_driver"), std::string::npos) << error;
    EXPECT_EQ(library.receive, nullptr);
    EXPECT_EQ(library.close, nullptr);
}

// Loading succeeds without any CAN hardware; it is opening a bus that fails. The test is skipped
// where can0 exists, since bus 0 could then really open.
TEST(DriverLoad, SocketCanLibraryFailsCleanlyWithoutCan0)
{
    if (if_nametoindex("can0") != 0) {
        GTEST_SKIP() << "this machine has can0";
    }
    codriver_Library_t library;
    char error[256] = "";
    ASSERT_EQ(codriver_Load(CANOPEN_SOCKETCAN_LIBRARY, &library, error, sizeof(error)), 0) << error;
    // None of these names may yield a handle. The last one has sixteen characters, one more than a
    // Linux interface name can hold.
    for (const char *bus : {"0", "../x", "", "0123456789abcdef"}) {
        cocan_Board_t board{bus, "125K"};
        EXPECT_EQ(library.open(&board, nullptr, nullptr), nullptr) << bus;
    }
    // A null handle is answered with the failure value 1 by send, receive and close alike.
    EXPECT_EQ(library.send(nullptr, nullptr), 1);
    cocan_Frame_t frame{};
    EXPECT_EQ(library.receive(nullptr, &frame), 1);
    EXPECT_EQ(library.close(nullptr), 1);
    conode_Node_t node;
    conode_Init(&node, nullptr, 1);
    cocan_Board_t board{"0", "125K"};
    // The driver's null handle makes codriver_Open give its record back and return before a node
    // is attached or a thread started.
    EXPECT_EQ(codriver_Open(&library, &board, &node, nullptr), nullptr);
    codriver_Unload(&library);
}

// ---- the virtual bus

class VirtualBus : public ::testing::Test {
protected:
    // Googletest builds a new fixture for each test, so the root is set up before the test body
    // opens any participant and goes away after it.
    TempBoardRoot root;
};

TEST_F(VirtualBus, EveryOtherParticipantGetsEveryFrameInOrder)
{
    BusProbe a;
    BusProbe b;
    BusProbe c;
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    for (uint8_t i = 0; i < 5; i++) {
        EXPECT_EQ(a.send(testbus_Frame(0x181 + i, {i, 0xAA})), 0);
    }
    // The remote frame travels in the same stream as the data frames and must keep its place after
    // them; its text shows only the id and a length of 0.
    cocan_Frame_t remote = testbus_Frame(0x702, {});
    remote.rtr = 1;
    a.send(remote);
    a.send(testbus_Frame(0x7FF, {})); // marker
    const std::vector<std::string> expected = {"181 [2] 00 AA", "182 [2] 01 AA", "183 [2] 02 AA",
                                               "184 [2] 03 AA", "185 [2] 04 AA", "702 [0]"};
    EXPECT_EQ(b.until(0x7FF), expected);
    EXPECT_EQ(c.until(0x7FF), expected);
    // If a received its own frames, they would be queued ahead of this marker from b, and the list
    // below would not be empty.
    b.send(testbus_Frame(0x7FF, {}));
    EXPECT_EQ(a.until(0x7FF), std::vector<std::string>{}); // a never gets its own frames
}

// The marker on bus 1 is sent after the frame on bus 0. A frame leaking across would therefore
// reach the reader first and show up in its list.
TEST_F(VirtualBus, BusesAreSeparate)
{
    BusProbe zero("0");
    BusProbe one("1");
    BusProbe other_one("1");
    zero.send(testbus_Frame(0x100, {1}));
    other_one.send(testbus_Frame(0x7FF, {}));
    EXPECT_EQ(one.until(0x7FF), std::vector<std::string>{});
}

TEST_F(VirtualBus, CloseWakesTheBlockedReceive)
{
    codriver_Library_t library;
    char error[256];
    ASSERT_EQ(codriver_Load(COCAN_DRIVER_LIBRARY, &library, error, sizeof(error)), 0) << error;
    cocan_Board_t board{"0", "125K"};
    void *handle = library.open(&board, nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    // Starts at -1, which differs from both a received frame (0) and the expected failure (1).
    std::atomic<int> result{-1};
    std::thread receiver([&] {
        cocan_Frame_t frame;
        result = library.receive(handle, &frame);
    });
    // The receiver may be blocked already or may not have called receive yet; the result must be 1
    // in either case, so no wait is needed before closing.
    EXPECT_EQ(library.close(handle), 0);
    receiver.join();
    EXPECT_EQ(result.load(), 1);
    cocan_Frame_t frame;
    // A port depends on this: its thread can find used still set, then call receive just after
    // codriver_Close has closed the handle. A failure at once lets the thread end and be joined.
    EXPECT_EQ(library.receive(handle, &frame), 1); // later calls fail at once
    EXPECT_EQ(library.send(handle, &frame), 1);
    codriver_Unload(&library);
}

// Both participants are open before the dead socket file appears, so its removal cannot be the
// work of opening a participant. The send must still succeed and reach the living one.
TEST_F(VirtualBus, SocketOfADeadParticipantIsRemoved)
{
    BusProbe a;
    BusProbe b;
    std::string stale = root.path("/run/vcan/0/999999-0");
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", stale.c_str());
    // Binding a Unix socket creates its file, and closing the descriptor does not remove it, which
    // leaves what a killed process would leave.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    close(fd); // the file stays, nobody reads it
    EXPECT_EQ(a.send(testbus_Frame(0x123, {1})), 0);
    a.send(testbus_Frame(0x7FF, {}));
    EXPECT_EQ(b.until(0x7FF), std::vector<std::string>{"123 [1] 01"});
    EXPECT_FALSE(root.exists("/run/vcan/0/999999-0"));
}

// The standard error stream into a pipe while it lives, so that a test can await a line on it.
class StderrPipe {
public:
    StderrPipe()
    {
        // Text buffered before the switch still belongs to the real error stream, so it is flushed
        // out first.
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        if (pipe2(fds_, O_CLOEXEC) == 0) {
            dup2(fds_[1], STDERR_FILENO);
        }
    }
    ~StderrPipe()
    {
        // Flushing comes before the restore, so that text written during the test ends in the pipe
        // and not on the real stream.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    // Reads until what was written contains the text; false at the deadline.
    bool wait_for(const std::string &text, int wait_ms = TESTBUS_WAIT_MS)
    {
        // One deadline covers all the reads, so output that trickles in without the wanted text
        // cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        // The search covers everything read so far, so a text that came in together with an
        // earlier one is found without another read.
        while (said_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{fds_[0], POLLIN, 0};
            // poll gives 1 when the pipe has data; a timeout (0) or an error (-1) ends the wait
            // with false.
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) != 1) {
                return false;
            }
            char buffer[4096];
            ssize_t got = read(fds_[0], buffer, sizeof(buffer));
            if (got <= 0) {
                return false;
            }
            said_.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    const std::string &said() const { return said_; }

private:
    int saved_ = -1;
    int fds_[2] = {-1, -1};
    std::string said_;
};

// A participant that stops reading, as a stopped process does: the sender never waits for it and
// the others get every frame; it keeps what its socket and its outbox at the sender hold, from the
// first frame on, loses the rest, and takes frames again once it reads. The sender says when it
// starts losing frames and, once the participant has taken all that waited for it, that it takes
// frames again, with the count; a frame sent after that reaches it.
TEST_F(VirtualBus, AParticipantThatDoesNotReadLosesFramesAloneAndTakesThemAgainWhenItReads)
{
    codriver_Library_t library;
    char error[256];
    ASSERT_EQ(codriver_Load(COCAN_DRIVER_LIBRARY, &library, error, sizeof(error)), 0) << error;
    cocan_Board_t board{"0", "125K"};
    void *stuck = library.open(&board, nullptr, nullptr);
    ASSERT_NE(stuck, nullptr);
    BusProbe sender;
    BusProbe reader;
    const int count = 3000; // beyond what any socket queue and the outbox hold
    const int batch = 100;  // the reader is awaited after each batch, so it never falls behind
    std::vector<std::string> sent; // everything sent, as the stuck participant would see it
    StderrPipe stderr_pipe;
    for (int first = 0; first < count; first += batch) {
        std::vector<std::string> expected;
        for (int i = first; i < first + batch; i++) {
            // The ids repeat within 0x100 to 0x1FF, clear of the markers, and the data carries the
            // full number. For i = 300 the id is 0x12C and the data is 2C 01, so a lost or swapped
            // frame shows up.
            cocan_Frame_t frame = testbus_Frame(static_cast<uint16_t>(0x100 + i % 0x100),
                                                {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
            ASSERT_EQ(sender.send(frame), 0);
            expected.push_back(testbus_Text(frame));
        }
        ASSERT_EQ(sender.send(testbus_Frame(0x7FF, {})), 0);
        ASSERT_EQ(reader.until(0x7FF), expected) << first;
        sent.insert(sent.end(), expected.begin(), expected.end());
        // The stuck participant is sent the markers too, so they count: 30 batches of 101 frames
        // make 3030 in all.
        sent.push_back("7FF [0]");
    }
    const std::string losing = " takes no frames, frames to it are lost\n";
    ASSERT_TRUE(stderr_pipe.wait_for(losing)) << stderr_pipe.said();

    // Now it reads, up to a last frame that is sent once everything that waited for it went out.
    std::vector<std::string> kept;
    std::thread reading([&] {
        cocan_Frame_t frame;
        // Ends at frame 0x7FE, which is not stored, or when the handle is closed.
        while (library.receive(stuck, &frame) == 0 && frame.cob_id != 0x7FE) {
            kept.push_back(testbus_Text(frame));
        }
    });
    // The last frame must wait for this message. Sent earlier, it could be lost like the others,
    // and the reading thread would never see its end.
    const bool took = stderr_pipe.wait_for(" takes frames again, ");
    if (took) {
        EXPECT_EQ(sender.send(testbus_Frame(0x7FE, {})), 0);
    } else {
        library.close(stuck); // ends the reading
    }
    // The join comes before the assertion, because a failed ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    reading.join();
    ASSERT_TRUE(took) << stderr_pipe.said();
    const std::string said = stderr_pipe.said();
    EXPECT_GE(kept.size(), 256u); // the outbox at least
    ASSERT_LT(kept.size(), sent.size());
    // What was kept must be an unbroken beginning of what was sent: losses start at one point and
    // no later frame slips in between.
    EXPECT_EQ(kept, std::vector<std::string>(sent.begin(), sent.begin() + static_cast<long>(kept.size())));
    EXPECT_EQ(said.find(losing), said.rfind(losing)) << said; // once
    // The reported loss must match exactly: had 800 of the 3030 frames been kept, the text would
    // say 2230 lost.
    const std::string again = " takes frames again, " + std::to_string(sent.size() - kept.size()) + " lost\n";
    // Waits once more, since the earlier wait matched only the start of the line and the count may
    // arrive in a later read.
    EXPECT_TRUE(stderr_pipe.wait_for(again)) << stderr_pipe.said();
    EXPECT_EQ(library.close(stuck), 0);
    codriver_Unload(&library);
}

TEST_F(VirtualBus, TraceFileListsTheFramesSent)
{
    root.write("/run/vcan/0.trace", "");
    BusProbe a;
    BusProbe b;
    a.send(testbus_Frame(0x182, {0x01, 0x02}));
    a.send(testbus_Frame(0x7FF, {}));
    b.until(0x7FF);
    std::string trace = root.read("/run/vcan/0.trace");
    // The leading space and the newline tie the match to the end of a trace line, leaving open
    // what stands before the frame.
    EXPECT_NE(trace.find(" 182 [2] 01 02\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" 7FF [0]\n"), std::string::npos) << trace;
}

TEST_F(VirtualBus, RawFrameHookSeesEveryFrameRead)
{
    // Static, because the hook is a plain function pointer and its lambda can capture nothing. It
    // is cleared since it outlives one run of the test.
    static std::vector<std::string> hooked;
    hooked.clear();
    codriver_Library_t library;
    char error[256];
    ASSERT_EQ(codriver_Load(COCAN_DRIVER_LIBRARY, &library, error, sizeof(error)), 0) << error;
    cocan_Board_t board{"0", "125K"};
    void *handle = library.open(&board, nullptr, [](uint16_t cob, uint8_t flags, const uint8_t *data,
                                                    int len) {
        hooked.push_back(std::to_string(cob) + " " + std::to_string(flags) + " " +
                         std::to_string(len) + " " + std::to_string(len > 0 ? data[0] : 0));
    });
    ASSERT_NE(handle, nullptr);
    BusProbe sender;
    sender.send(testbus_Frame(0x581, {0x43, 0x0A}));
    cocan_Frame_t frame;
    ASSERT_EQ(library.receive(handle, &frame), 0);
    // In decimal: id 0x581 is 1409, the flags are 0, the length is 2 and the first data byte 0x43
    // is 67.
    EXPECT_EQ(hooked, std::vector<std::string>{"1409 0 2 67"});
    library.close(handle);
    codriver_Unload(&library);
}

TEST_F(VirtualBus, FramePendingSaysWhatWaitsInTheSocketAndCountsWhatWasTaken)
{
    codriver_Library_t library;
    char error[256];
    ASSERT_EQ(codriver_Load(COCAN_DRIVER_LIBRARY, &library, error, sizeof(error)), 0) << error;
    ASSERT_NE(library.frame_pending, nullptr);
    cocan_Board_t board{"0", "125K"};
    void *handle = library.open(&board, nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    BusProbe sender;
    // Preset to a value the driver would not report here, so the 0 below proves that the call
    // wrote it.
    uint32_t taken = 99;
    EXPECT_EQ(library.frame_pending(handle, &taken), 0); // a quiet bus
    EXPECT_EQ(taken, 0u);
    ASSERT_EQ(sender.send(testbus_Frame(0x181, {1})), 0);
    ASSERT_EQ(sender.send(testbus_Frame(0x182, {2})), 0);
    // Two frames wait, yet the answer is 1: it says whether something waits, not how much. Waiting
    // frames do not count as taken until receive returns them.
    EXPECT_EQ(library.frame_pending(handle, &taken), 1);
    EXPECT_EQ(taken, 0u);
    cocan_Frame_t frame;
    ASSERT_EQ(library.receive(handle, &frame), 0);
    EXPECT_EQ(library.frame_pending(handle, &taken), 1); // the second still waits
    EXPECT_EQ(taken, 1u);
    ASSERT_EQ(library.receive(handle, &frame), 0);
    EXPECT_EQ(frame.cob_id, 0x182);
    EXPECT_EQ(library.frame_pending(handle, &taken), 0);
    EXPECT_EQ(taken, 2u);
    EXPECT_EQ(library.close(handle), 0);
    // After the close both results are 0, whatever was taken before.
    EXPECT_EQ(library.frame_pending(handle, &taken), 0); // closed
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(library.frame_pending(nullptr, &taken), 0);
    codriver_Unload(&library);
}

// A port's receive thread that has read a frame and waits for the stack mutex (held here, as a
// timer callback holds it) has a frame pending; once it dispatched it, none is.
TEST_F(VirtualBus, APortHasAFramePendingFromItsReadUntilItsDispatch)
{
    auto_start() = false;
    events().clear();
    // Static for the same reason as any state used by a hook without captures. It records the
    // driver's read, which happens in the receive thread before that thread asks for the stack
    // mutex.
    static EventLog reads;
    reads.clear();
    codriver_Library_t library;
    char error[256];
    ASSERT_EQ(codriver_Load(COCAN_DRIVER_LIBRARY, &library, error, sizeof(error)), 0) << error;
    TestNode master{master_config()};
    master.start();
    cocan_Board_t board{"0", "125K"};
    codriver_Port_t *port = codriver_Open(&library, &board, &master.node,
                                          [](uint16_t cob, uint8_t, const uint8_t *, int) {
                                              reads.add("read " + std::to_string(cob));
                                          });
    ASSERT_NE(port, nullptr);
    BusProbe probe;
    events().clear();
    {
        // Holding the mutex stops the receive thread between its read and its dispatch, which
        // makes that short state last long enough to be checked.
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        EXPECT_EQ(codriver_Frame_Pending(port), 0);
        ASSERT_EQ(probe.send(testbus_Frame(0x080, {})), 0);
        ASSERT_TRUE(reads.wait_for("read 128")); // read: the thread now waits for the mutex
        // The socket is empty by now, so the 1 comes from the counts alone: one frame taken, none
        // dispatched.
        EXPECT_EQ(codriver_Frame_Pending(port), 1);
        EXPECT_TRUE(events().events().empty());
    }
    ASSERT_TRUE(events().wait_for("sync 1"));
    {
        // The sync event is logged during the dispatch, before the thread raises its count.
        // Getting the mutex means that the count has been raised as well.
        std::lock_guard<std::mutex> lock(cotimer_Mutex()); // the dispatch has ended
        EXPECT_EQ(codriver_Frame_Pending(port), 0);
    }
    codriver_Close(port);
    EXPECT_EQ(codriver_Frame_Pending(nullptr), 0);
    codriver_Unload(&library);
}

// The master's node on a port whose frames the test reads and dispatches itself, so that it stands
// for a process that was not scheduled: the answer is in the socket, or read and not yet
// dispatched, when the timeout falls due.
// It counts its dispatches as a port's receive thread does.
struct ManualPort {
    codriver_Library_t *library;
    void *handle;
    uint32_t dispatched;
    static uint8_t send(void *port, const cocan_Frame_t *frame)
    {
        ManualPort *p = static_cast<ManualPort *>(port);
        return p->library->send(p->handle, frame);
    }
    // Uses the same rule as codriver_Frame_Pending: a frame in the socket or a difference between
    // the counts means that one is pending.
    static uint8_t frame_pending(void *port)
    {
        ManualPort *p = static_cast<ManualPort *>(port);
        uint32_t taken = 0;
        return p->library->frame_pending(p->handle, &taken) != 0 || taken != p->dispatched;
    }
};

void upload_done(conode_Node_t *node, uint8_t server)
{
    events().add("done " + id(node) + ":" + std::to_string(server));
}

// Runs one upload three times, changing only where the answer is when the timeout falls due. An
// answer already at the port must win over the timeout; one sent afterwards must not revive the
// transfer, which has failed with an abort on the bus.
TEST_F(VirtualBus, AnSdoAnswerAtThePortWhenTheTimeoutFallsDueCompletesTheTransfer)
{
    enum Where { IN_THE_SOCKET, READ, AFTER_THE_DUE_TIME };
    const struct {
        const char *name;
        Where where;
        int state;
        std::vector<std::string> client_sent_after_the_request;
    } cases[] = {
        {"answer in the socket", IN_THE_SOCKET, COSDOC_FINISHED, {}},
        {"answer read, not dispatched", READ, COSDOC_FINISHED, {}},
        {"answer after the due time", AFTER_THE_DUE_TIME, COSDOC_FAILED,
         {"603 [8] 80 00 10 00 00 00 04 05"}},
    };
    FakeClock clock;
    codriver_Library_t library;
    char error[256];
    ASSERT_EQ(codriver_Load(COCAN_DRIVER_LIBRARY, &library, error, sizeof(error)), 0) << error;
    BusProbe server;
    TestNode master{master_config()};
    master.start();
    // Server 3 answers on 0x580 + 3. The data repeats index 0x1000 low byte first and then carries
    // the four value bytes 1 to 4.
    const cocan_Frame_t answer = testbus_Frame(0x583, {0x43, 0x00, 0x10, 0, 1, 2, 3, 4});
    for (const auto &c : cases) {
        events().clear();
        cocan_Board_t board{"0", "125K"};
        // Each case has a new handle and a count of 0, so the driver's count and the port's start
        // out equal.
        ManualPort port{&library, library.open(&board, nullptr, nullptr), 0};
        ASSERT_NE(port.handle, nullptr);
        {
            std::lock_guard<std::mutex> lock(cotimer_Mutex());
            conode_Port_Set(&master.node, ManualPort::send, &port, ManualPort::frame_pending);
            ASSERT_EQ(cosdoc_Upload(&master.node, 3, 0x1000, 0, 0, upload_done), 0) << c.name;
        }
        auto dispatch = [&](const cocan_Frame_t &frame) {
            std::lock_guard<std::mutex> lock(cotimer_Mutex());
            conode_Process_Frame(&master.node, &frame);
            port.dispatched++;
        };
        cocan_Frame_t request;
        ASSERT_TRUE(server.next(&request, 0x603)) << c.name;
        EXPECT_EQ(testbus_Text(request), "603 [8] 40 00 10 00 00 00 00 00") << c.name;
        cocan_Frame_t frame{};
        if (c.where != AFTER_THE_DUE_TIME) {
            ASSERT_EQ(server.send(answer), 0);
        }
        // Here the frame has left the socket but is not dispatched, so only the counts, 1 taken
        // against 0 dispatched, show that it is pending.
        if (c.where == READ) {
            ASSERT_EQ(library.receive(port.handle, &frame), 0);
        }
        advance_ms(nullptr, 100); // the process runs again: the timeout first
        if (c.where == AFTER_THE_DUE_TIME) {
            ASSERT_EQ(server.send(answer), 0);
        }
        if (c.where != READ) {
            ASSERT_EQ(library.receive(port.handle, &frame), 0);
        }
        // In the late case this hands an answer to a transfer that has already failed, which must
        // not report a second completion.
        dispatch(frame);
        // Gives any timer still set the chance to run, so that a second completion would appear in
        // the event list checked next.
        advance_ms(nullptr, 200);
        EXPECT_EQ(events().events(), std::vector<std::string>{"done 1:3"}) << c.name;
        {
            std::lock_guard<std::mutex> lock(cotimer_Mutex());
            uint8_t value[4] = {};
            uint32_t size = sizeof(value);
            // Starts at 1 so that the 0 expected after a finished transfer must have been written
            // by the call.
            uint32_t code = 1;
            EXPECT_EQ(cosdoc_Upload_Result(&master.node, 3, value, &size, &code), c.state) << c.name;
            EXPECT_EQ(code, c.state == COSDOC_FINISHED ? 0u : uint32_t{COSDO_ABORT_TIMEOUT}) << c.name;
            cosdoc_Close(&master.node, 3);
            // Sent through the node itself, the marker follows whatever the client sent before it,
            // so until() below returns the abort frame or nothing.
            cocan_Frame_t marker = testbus_Frame(0x7FF, {});
            conode_Send(&master.node, &marker);
            // The node must let go of the port before the handle is closed and the local
            // ManualPort goes out of scope.
            conode_Port_Set(&master.node, nullptr, nullptr, nullptr);
        }
        EXPECT_EQ(server.until(0x7FF), c.client_sent_after_the_request) << c.name;
        library.close(port.handle);
    }
    codriver_Unload(&library);
}

TEST_F(VirtualBus, PortDispatchesToItsNodeUntilClosed)
{
    auto_start() = false;
    events().clear();
    codriver_Library_t library;
    char error[256];
    ASSERT_EQ(codriver_Load(COCAN_DRIVER_LIBRARY, &library, error, sizeof(error)), 0) << error;
    TestNode master{master_config()};
    cocan_Board_t board{"0", "125K"};
    codriver_Port_t *port = codriver_Open(&library, &board, &master.node, nullptr);
    ASSERT_NE(port, nullptr);
    BusProbe probe;
    // Started after the port is open, so that the boot-up message goes out through it and the
    // probe can see it.
    master.start();
    probe.send(testbus_Frame(0x080, {}));
    EXPECT_TRUE(events().wait_for("sync 1"));
    cocan_Frame_t marker = testbus_Frame(0x7FF, {});
    EXPECT_EQ(conode_Send(&master.node, &marker), 0);
    // The boot-up message of node 1 has id 0x700 + 1 and a single byte 0.
    EXPECT_EQ(probe.until(0x7FF), std::vector<std::string>{"701 [1] 00"}); // its boot-up went out
    codriver_Close(port);
    cocan_Frame_t frame = testbus_Frame(0x100, {});
    EXPECT_EQ(conode_Send(&master.node, &frame), 1); // detached
    codriver_Unload(&library);
}

} // namespace
