// The console machinery: typed text through the console channel's real receive hook, lines run by
// Monitor_Task's pass, and everything the console prints read back from the USB link's transmit
// ring as the service tool gets it. The paged help runs on the fake clock.
#include "monitor.h"
#include "monitor_pages.h"

#include "usb.h"
#include "usb_console.h"
#include "usb_test_support.h"

#include "clock.h"
#include "fakeboard.h"
#include "parameter_accessors.h"
#include "parameter_test_support.h"
#include "rtos.h"
#include "tarvel_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the console from typed characters to transmitted records and compares the exact text.
// Input goes in through type(), which returns the echo; run_all() then takes one completed line
// per pass, and sent() empties the transmit ring after each, so the echo and every answer can be
// checked apart. The formatting tests skip the input side and call the print functions through
// printed(). MonitorCommands adds the board and version values that the help header shows. Time
// comes from a fake clock starting at this value, 1000 seconds in nanoseconds, so the pauses in
// paged help can be measured exactly.
const uint64_t START_NS = 1000000000000ull;

// Everything the console sent since the last call, as the service tool shows it.
std::string sent()
{
    std::string text;
    // The first byte of a record is its channel. A record on another channel fails the test with
    // its text shown, yet its text is still added, so the comparison that follows shows where it
    // landed.
    for (const Record &r : usb_test_Sent()) {
        EXPECT_EQ(r[0], USB_CHANNEL_CONSOLE) << usb_test_Text(r);
        text += UsbHost::console_text(r);
    }
    return text;
}

// What a format operation prints.
std::string printed(const std::function<void()> &print)
{
    // Text without a line end stays in the console's buffer, so without the flush a format such as
    // "007" would not reach the ring and sent() would return an empty string.
    print();
    mon_Flush();
    return sent();
}

// Fixture for a console on a fake clock. A test types with type(), runs the waiting lines with
// run_all(), or does both for a single line with command(). All three read the same ring, so text
// fetched by one is gone for the next.
class Monitor : public ParameterStoreTest {
protected:
    // The store and the clock come first, then the link and the console's own state are cleared,
    // and mon_Init() starts the console last, on state that is already reset. A new module with
    // state that commands change needs its reset before mon_Init().
    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        init();
        clock_Fake_Enable(START_NS);
        usb_Reset();
        mon_Reset();
        mon_Pages_Reset();
        mon_Init();
    }
    void TearDown() override
    {
        // Undone in reverse order: the clock was switched on after the base fixture was set up, so
        // it is switched off before that fixture goes.
        clock_Fake_Disable();
        ParameterStoreTest::TearDown();
    }

    // Hands text to the console channel as the service tool sends it (at most 58 characters a
    // record); returns the echo.
    std::string type(const std::string &text)
    {
        // Cuts the text into records of at most USB_CONSOLE_TEXT_MAX characters; substr() shortens
        // the last part by itself. 83 characters go as 58 and 25, and an empty text sends nothing.
        for (size_t at = 0; at < text.size(); at += USB_CONSOLE_TEXT_MAX) {
            std::string part = text.substr(at, USB_CONSOLE_TEXT_MAX);
            // The second byte counts what follows it, the zero byte and the text: "scratch\r" has
            // 8 characters and gives 9. The largest part gives 59, so the cast to one byte loses
            // nothing.
            std::vector<uint8_t> payload = {1, static_cast<uint8_t>(part.size() + 1), 0};
            payload.insert(payload.end(), part.begin(), part.end());
            usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONSOLE, payload));
        }
        return sent();
    }

    // Runs every completed line, one Monitor_Task pass each: what each pass printed.
    std::vector<std::string> run_all()
    {
        std::vector<std::string> passes;
        // A pass returns 1 when it took a line. Reading the ring after each pass keeps the answers
        // apart, so a test can tell two answers from two passes from both in one.
        while (mon_Task_Pass() == 1) {
            passes.push_back(sent());
        }
        // The pass that ended the loop found no line, and such a pass must print nothing, not even
        // a prompt.
        EXPECT_EQ(sent(), "");
        return passes;
    }

    // Types a line and runs it: what the console printed after the echo.
    std::string command(const std::string &line)
    {
        // The echo that type() returns is dropped here, but fetching it matters: left in the ring,
        // it would stand in front of the first pass's answer.
        type(line + "\r");
        std::vector<std::string> passes = run_all();
        EXPECT_EQ(passes.size(), 1u) << line;
        // The expectation above does not stop the test, so a line that was never run gives an
        // empty string here instead of reading the first element of an empty vector.
        return passes.empty() ? "" : passes[0];
    }
};

// Line input --------------------------------------------------------------------------------------

TEST_F(Monitor, TypedTextIsEchoedAndACarriageReturnCompletesTheLine)
{
    // Together these make 83 characters, one more than a line may hold. The 58 fill one record and
    // the 25 go in a second, so the limit is crossed in the middle of a record.
    const std::string x58(58, 'x');
    const std::string x25(25, 'x');
    // An answer is the pass's own "\r\n", the command's text, then "\r\n>" as the prompt. For an
    // empty line the command's text is missing, which leaves the two line ends of the prompt
    // string below.
    const std::string answer = "\r\nNothing to see here.\r\n\r\n>";
    const std::string prompt = "\r\n\r\n>";
    const std::string too_long = "\r\nLine too long, not run: 82 characters at most\r\n\r\n>";
    // Each row gives the records as they arrive, the whole echo, and one entry in passes for every
    // completed line. An empty passes list means that the text was echoed but no line was
    // finished.
    const struct {
        const char *name;
        std::vector<std::string> records;
        std::string echo;
        std::vector<std::string> passes;
    } rows[] = {
        {"a carriage return ends the line", {"scratch\r"}, "scratch\r", {answer}},
        {"backspace erases itself and the character before", {"scratchx\b\r"}, "scratchx\b\r", {answer}},
        {"delete erases the same way", {"scratchx\x7f\r"}, "scratchx\x7f\r", {answer}},
        {"backspace after vac leaves va", {"vac\b\r"}, "vac\b\r", {"\r\nUnknown command ->va<-\r\n\r\n>"}},
        {"backspace first leaves the line empty", {"\bscratch\r"}, "\bscratch\r", {answer}},
        {"backspace alone", {"\b\r"}, "\b\r", {prompt}},
        {"a line feed is an ordinary character", {"\nscratch\r"}, "\nscratch\r",
         {"\r\nUnknown command ->\nscratch<-\r\n\r\n>"}},
        {"a line feed does not end a line", {"scratch\n"}, "scratch\n", {}},
        {"NUL characters are skipped", {std::string("scr\0atch\r", 9)}, "scratch\r", {answer}},
        {"a line over two records", {"scr", "atch\r"}, "scratch\r", {answer}},
        {"upper case is lowered", {"SCRATCH\r"}, "SCRATCH\r", {answer}},
        {"an empty line: a blank line and the prompt", {"\r"}, "\r", {prompt}},
        {"82 characters and the carriage return",
         {"scratch" + std::string(75, ' ') + "\r"}, "scratch" + std::string(75, ' ') + "\r", {answer}},
        {"an 83rd character: the line is not run, and says so", {x58, x25, "\r"}, x58 + x25 + "\r", {too_long}},
        {"a carriage return after the 83rd character in its record", {x58, x25 + "\r"}, x58 + x25 + "\r", {too_long}},
        {"the line after a long one runs", {x58, x25 + "\rscratch\r"}, x58 + x25 + "\rscratch\r", {too_long, answer}},
        {"two lines in one record both run", {"scratch\rfoo\r"}, "scratch\rfoo\r",
         {answer, "\r\nUnknown command ->foo<-\r\n\r\n>"}},
        {"a line typed while the last one waits runs next", {"scratch\r", "foo\r"}, "scratch\rfoo\r",
         {answer, "\r\nUnknown command ->foo<-\r\n\r\n>"}},
        {"characters after a waiting line start the next", {"scratch\rscr", "atch\r"}, "scratch\rscratch\r",
         {answer, answer}},
        {"erasing stops at a completed line", {"scratch\r\b\r"}, "scratch\r\b\r", {answer, prompt}},
        {"a word that names no command", {"foo bar\r"}, "foo bar\r", {"\r\nUnknown command ->foo<-\r\n\r\n>"}},
        {"a line that starts with a blank names nothing", {" scratch\r"}, " scratch\r", {prompt}},
    };
    for (const auto &row : rows) {
        // Drops what the row before left behind. The row "scratch\n" ends without a carriage
        // return, and its unfinished text would otherwise become the start of the next row's line.
        mon_Reset();
        std::string echo;
        // All records of a row arrive before a pass runs, so the rows with two carriage returns
        // also show that a second line waits its turn and does not overwrite the first.
        for (const std::string &record : row.records) {
            echo += type(record);
        }
        EXPECT_EQ(echo, row.echo) << row.name;
        EXPECT_EQ(run_all(), row.passes) << row.name;
    }
}

// Lines sent at once, as a pipe sends them: each is answered in order, up to the queue's 16; the
// lines beyond them are dropped and said so right after the last kept answer, and nothing of them
// leaks into a later line.
TEST_F(Monitor, LinesSentAtOnceAreAnsweredInOrder)
{
    const std::string answer = "\r\nNothing to see here.\r\n\r\n>";
    const std::string unknown = "\r\nUnknown command ->foo<-\r\n\r\n>";
    const struct {
        const char *name;
        // Thirty lines are 15 of 8 characters and 15 of 4, 180 in all. They travel as three
        // records of 58 and one of 6, so lines are also split between records.
        int lines; // "scratch" and "foo" in turn, all in one go
    } rows[] = {{"sixteen lines", MON_LINE_QUEUE}, {"thirty lines", 30}};
    for (const auto &row : rows) {
        mon_Reset();
        std::string all;
        for (int i = 0; i < row.lines; ++i) {
            // Alternating two commands with different answers makes the order visible: a swapped,
            // doubled or skipped line would put the wrong answer at its index.
            all += i % 2 == 0 ? "scratch\r" : "foo\r";
        }
        type(all);
        std::vector<std::string> expected;
        // Just the first MON_LINE_QUEUE lines are expected to be answered, the oldest ones: a full
        // queue refuses new lines and keeps those already waiting.
        for (int i = 0; i < MON_LINE_QUEUE; ++i) {
            expected.push_back(i % 2 == 0 ? answer : unknown);
        }
        // For thirty lines the notice counts 30 - 16 = 14. It is added to the last entry and is
        // not an entry of its own, because the pass that answers the sixteenth line prints it
        // after that line's prompt.
        if (row.lines > MON_LINE_QUEUE) {
            expected.back() += "\r\n" + std::to_string(row.lines - MON_LINE_QUEUE) +
                               " line(s) dropped: the console was busy; send each after the prompt\r\n>";
        }
        EXPECT_EQ(run_all(), expected) << row.name;
        // The next line stands alone.
        EXPECT_EQ(command("scratch"), answer) << row.name;
    }
}

// The receive side writes the next line while Monitor_Task takes the last: every line arrives
// whole, none torn or lost.
TEST_F(Monitor, LinesTypedWhileTheConsoleRunsArriveWhole)
{
    // The counters are atomic because both threads read the transmit ring and count what they find
    // there; either may pick up an answer to a line that the other handled.
    const int LINES = 300;
    std::atomic<int> typed{0};
    std::atomic<int> answers{0};
    std::atomic<int> unknown{0};
    // One fetch can hold several answers, so every occurrence is counted. The echo cannot be
    // mistaken for one, since it holds "scratch" and not the answer's words. A torn line would
    // name no command and show up as unknown.
    auto count = [&](const std::string &text) {
        for (size_t at = text.find("Nothing to see here."); at != std::string::npos;
             at = text.find("Nothing to see here.", at + 1)) {
            answers++;
        }
        if (text.find("Unknown command") != std::string::npos) {
            unknown++;
        }
    };
    // Ends the test after 30 seconds of real time, so a lost line gives a failure and not an
    // endless wait. The first unknown command also ends it, as the result is then settled.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto in_time = [&] { return unknown == 0 && std::chrono::steady_clock::now() < deadline; };
    // Each line in two records, cut at a different place each time; the typist stays at most a
    // few lines ahead so that nothing is dropped for want of room.
    std::thread typist([&] {
        for (int i = 0; i < LINES; i++) {
            const std::string line = "scratch\r";
            // The line has 8 characters, so the cut runs from 0 to 7 and starts over. At 3 the
            // parts are "scr" and "atch\r"; at 7 the carriage return comes alone.
            size_t cut = static_cast<size_t>(i) % line.size();
            for (const std::string &part : {line.substr(0, cut), line.substr(cut)}) {
                // With a cut at 0 the first part is empty and is skipped; the line then arrives in
                // one piece.
                if (part.empty()) {
                    continue;
                }
                mon_Line_Receive(part.data(), static_cast<uint16_t>(part.size()));
            }
            // Takes the echo out of the ring while typing goes on, and counts any answers that
            // were lying with it, since they can be read just once.
            count(sent());
            typed++;
            // Goes on when four or fewer lines are unanswered, so at most five are ever open, well
            // below the queue's 16. in_time() is part of the condition so that this thread also
            // ends when an answer never comes and join() can return.
            while (typed - answers > 4 && in_time()) {
                std::this_thread::yield();
            }
        }
    });
    // This thread plays Monitor_Task. It goes on until all lines are both typed and answered, and
    // gives up the processor when a pass finds nothing to do.
    while ((answers < LINES || typed < LINES) && in_time()) {
        if (mon_Task_Pass() == 0) {
            std::this_thread::yield();
        }
        count(sent());
    }
    // The typist may still be counting text it has fetched, so the totals are compared after it
    // has ended and the ring has been read one last time.
    typist.join();
    count(sent());
    EXPECT_EQ(unknown, 0);
    EXPECT_EQ(answers, LINES);
}

// Argument syntax ---------------------------------------------------------------------------------

TEST_F(Monitor, ArgumentsParseToAnOptionAndAValue)
{
    // An argument is one character, alone or followed by "=" and a value. An op of 0 marks text
    // that does not fit, such as "vv", "c=" or a leading blank; a value of -1 goes with an option
    // given without one. Numbers may have blanks and a sign in front, stop at the first other
    // character ("12ab" gives 12, "x" gives 0), and are held at the int32_t limits when too large.
    const struct {
        const char *text;
        uint8_t op;
        int32_t value;
    } rows[] = {
        {"v=1200", 'v', 1200},
        {"v", 'v', -1},
        {"?", '?', -1},
        {"vv", 0, -1},
        {"c=", 0, -1},
        {"", 0, -1},
        {" ?", 0, -1},
        {"v=-5", 'v', -5},
        {"v=+7", 'v', 7},
        {"v=  42", 'v', 42},
        {"v=12ab", 'v', 12},
        {"v=x", 'v', 0},
        {"v=99999999999", 'v', 2147483647},
        {"v=-99999999999", 'v', -2147483647 - 1},
        {"%=1099", '%', 1099},
    };
    for (const auto &row : rows) {
        mon_Arg_t arg = mon_Parse_Arg(row.text);
        EXPECT_EQ(arg.op, row.op) << row.text;
        EXPECT_EQ(arg.value, row.value) << row.text;
    }
}

// A list goes on only while a comma directly follows a number. Blanks before a number are skipped,
// but one after it ends the list: "1, 2" would give two values, "1 ,2" gives one. What was read
// before the stop is kept and counted, so a handler must compare the count with the number of
// values it needs.
TEST_F(Monitor, ListsReadUpToTheirMostNumbers)
{
    const struct {
        const char *text;
        int max;
        std::vector<int32_t> values;
    } rows[] = {
        {"1,2,3", 3, {1, 2, 3}},
        {"1,2,3", 2, {1, 2}},
        {"31", 3, {31}},
        {"", 3, {}},
        {"x", 3, {}},
        {"-1,+2, 3", 3, {-1, 2, 3}},
        {"1,,2", 3, {1}},
        {"5,x", 3, {5}},
        {"1 ,2", 3, {1}},
        {"12:30", 3, {12}},
    };
    for (const auto &row : rows) {
        // One slot more than the largest max of 3, so values[row.max] exists for every row. With
        // max 2, "1,2,3" must leave the third slot at -99.
        int32_t values[4] = {-99, -99, -99, -99};
        int count = mon_Parse_List(row.text, values, row.max);
        EXPECT_EQ(std::vector<int32_t>(values, values + count), row.values) << row.text;
        EXPECT_EQ(values[row.max], -99) << row.text; // nothing written past max
    }
}

// Output formats ------------------------------------------------------------------------------------

TEST_F(Monitor, NumbersPrintInTheirFormats)
{
    // mon_Print_Fixed takes a scaled integer and its divisor, and the divisor's zeros set the
    // decimals: -234 by 100 gives -2.34 and 5 by 1000 gives 0.005. The small negative row matters
    // because its whole part is 0 and carries no sign, so the minus must be printed separately.
    // The most negative value has no positive counterpart in int32_t, so simply negating it would
    // overflow.
    const struct {
        const char *name;
        std::function<void()> print;
        std::string text;
    } rows[] = {
        {"decimal zero", [] { mon_Print_Dec(0, 0); }, "0"},
        {"decimal padded", [] { mon_Print_Dec(7, 3); }, "007"},
        {"decimal wider than its minimum", [] { mon_Print_Dec(468, 3); }, "468"},
        {"decimal of a negative as unsigned", [] { mon_Print_Dec(static_cast<uint32_t>(-1), 0); }, "4294967295"},
        {"decimal padding stops at 10 digits", [] { mon_Print_Dec(5, 12); }, "0000000005"},
        {"hexadecimal upper case", [] { mon_Print_Hex(0xABC, 0); }, "ABC"},
        {"hexadecimal zero", [] { mon_Print_Hex(0, 0); }, "0"},
        {"hexadecimal padded", [] { mon_Print_Hex(0xFF, 4); }, "00FF"},
        {"hexadecimal with 0x", [] { mon_Print_Hex_0x(0x2000, 8); }, "0x00002000"},
        {"fixed, hundredths, negative", [] { mon_Print_Fixed(-234, 100); }, "-2.34"},
        {"fixed, thousandths", [] { mon_Print_Fixed(5, 1000); }, "0.005"},
        {"fixed, tenths", [] { mon_Print_Fixed(250, 10); }, "25.0"},
        {"fixed, whole", [] { mon_Print_Fixed(7, 1); }, "7"},
        {"fixed, zero in hundredths", [] { mon_Print_Fixed(0, 100); }, "0.00"},
        {"fixed, small negative", [] { mon_Print_Fixed(-5, 1000); }, "-0.005"},
        {"fixed, the most negative value", [] { mon_Print_Fixed(-2147483647 - 1, 1); }, "-2147483648"},
        {"fixed, the most negative value in hundredths", [] { mon_Print_Fixed(-2147483647 - 1, 100); },
         "-21474836.48"},
        {"fixed, a divisor below 1 counts as 1", [] { mon_Print_Fixed(5, 0); }, "5"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(printed(row.print), row.text) << row.name;
    }
}

// These helpers print a line as if a function had been called, with the value scaled by the
// divisor passed beside it. In the pair, each value has its own divisor: 30 by 10 gives 3.0 and
// 1200 by 100 gives 12.00. A boolean is reduced to 0 or 1, so 0x80 prints as True:1.
TEST_F(Monitor, LineFormatsPrintWholeLines)
{
    // The flag lines follow the order of this array. The test word 0x8010 is 32768 + 16 = 32784
    // and has both flags set. The number printed is the first half of the fault word, whether or
    // not the family names its bits.
    const mon_Fault_Flag_t two[] = {{OVER_CURRENT_1, "OVER_CURRENT_1"}, {STALLING, "STALLING"}};
    const mon_Fault_Family_t family = {two, 2};
    const struct {
        const char *name;
        std::function<void()> print;
        std::string text;
    } rows[] = {
        {"get bool true", [] { mon_Print_Get_Bool("IL_Vac_Running", 1); }, "IL_Vac_Running() = True:1\r\n"},
        {"get bool any non-zero", [] { mon_Print_Get_Bool("x", 0x80); }, "x() = True:1\r\n"},
        {"get bool false", [] { mon_Print_Get_Bool("x", 0); }, "x() = False:0\r\n"},
        {"get value", [] { mon_Print_Get_Value("IL_Vac_Current", 1234, 100); }, "IL_Vac_Current() = 12.34\r\n"},
        {"get enum", [] { mon_Print_Get_Enum("IL_Vac_State", 2, "VS_RUNNING"); }, "IL_Vac_State() = VS_RUNNING:2\r\n"},
        {"set bool", [] { mon_Print_Set_Bool("IL_Valve_Open", 0); }, "IL_Valve_Open( False )\r\n"},
        {"set value", [] { mon_Print_Set_Value("IL_Vac_Turn_On", 2400, 100); }, "IL_Vac_Turn_On( 24.00 )\r\n"},
        {"set pair", [] { mon_Print_Set_Pair("IL_Vac_Turn_Off", 30, 10, 1200, 100); },
         "IL_Vac_Turn_Off( 3.0, 12.00 )\r\n"},
        {"set result", [] { mon_Print_Set_Result("x_Set", 15, 10, 1); }, "x_Set( 1.5 ) = True:1\r\n"},
        {"variable", [] { mon_Print_Variable("mon_can_index", 8192, 1); }, "  mon_can_index = 8192 : 0x00002000\r\n"},
        {"variable, negative", [] { mon_Print_Variable("v", -1, 1); }, "  v = -1 : 0xFFFFFFFF\r\n"},
        {"call", [] { mon_Print_Call("IL_Actuator_Stop"); }, "IL_Actuator_Stop()\r\n"},
        {"fault word with two flags, in the family's order",
         [&] { mon_Print_Fault_Flags("f", IL_Fault_Flags_t{0x8010, 0}, family); },
         "f() = 32784\r\n    Fault: OVER_CURRENT_1 \r\n    Fault: STALLING \r\n"},
        {"a clear fault word", [&] { mon_Print_Fault_Flags("f", IL_Fault_Flags_t{0, 0}, family); }, "f() = 0\r\n"},
        {"only the high half set: the value 0 and no flag line",
         [&] { mon_Print_Fault_Flags("f", IL_Fault_Flags_t{0, 0x10}, family); }, "f() = 0\r\n"},
        {"a set bit the family does not name",
         [&] { mon_Print_Fault_Flags("f", IL_Fault_Flags_t{0x1, 0}, family); }, "f() = 1\r\n"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(printed(row.print), row.text) << row.name;
    }
}

// Commands of the console itself ------------------------------------------------------------------

const std::string HEADER = "\r\n\r\nR640 QX5 SW Rev: 1.9.0.251 HW Rev:3.00\r\n"
                           "+----------------------------------------------------------------------+\r\n"
                           "|            Test Monitor: R640 QX5\r\n"
                           "+ command -----------------+ function ---------------------------------+\r\n";
// Closes the table after the last page and after the help of one command. A page with more to come
// ends in the Enter line instead and prints no prompt.
const std::string BOTTOM = "+--------------------------+-------------------------------------------+\r\n";

// Adds what the version line and the help header read: the board revision from two GPIO inputs and
// the application version from the parameters. HEADER holds the same values as literal text, so a
// change in SetUp() needs the same change there.
class MonitorCommands : public Monitor {
protected:
    void SetUp() override
    {
        Monitor::SetUp();
        // Needs board.root(), so the base SetUp() runs first; TearDown() lets go of the fake board
        // before the base fixture ends for the same reason.
        fake = std::make_unique<FakeBoard>(board.root());
        fake->set_gpio_value(500, "1"); // board revision 3
        fake->set_gpio_value(501, "1");
        parameter_Set_MachineAppVersion("1.9.0.251");
    }
    void TearDown() override
    {
        fake.reset();
        Monitor::TearDown();
    }
    std::unique_ptr<FakeBoard> fake;
};

// Output travels in as few records as it fits, and nothing waits past the end of a pass.
TEST_F(MonitorCommands, OutputIsSentInWholeRecordsAtTheEndOfEachPass)
{
    type("help vac\r");
    // The pass is run directly and not through command(), because this test needs the separate
    // records and command() would return them joined into one text.
    ASSERT_EQ(mon_Task_Pass(), 1);
    std::vector<Record> records = usb_test_Sent();
    ASSERT_FALSE(records.empty());
    std::string text;
    for (const Record &r : records) {
        text += UsbHost::console_text(r);
    }
    EXPECT_EQ(text.substr(text.size() - 3), "\r\n>");
    // Full records but at the six points where the text is sent: before the pause after the
    // header, before the pause after each of the four help segments, and at the end of the pass.
    EXPECT_LE(records.size(), text.size() / USB_CONSOLE_CHUNK + 6) << text;
    // Text alone does not cause a send: it waits until the flush. At the end of a pass the same
    // must happen without a line end, since the prompt's ">" has none.
    mon_Puts("no line end");
    EXPECT_EQ(usb_Tx_Count(), 0u);
    mon_Flush();
    EXPECT_EQ(sent(), "no line end");
}

// The listing keeps its place from one pass to the next. An empty line shows the next page while a
// listing is open and prints a bare prompt when none is; another command closes it. The order of
// the commands below is therefore part of the test.
TEST_F(MonitorCommands, HelpListsFifteenCommandsAPageAndEnterShowsTheNext)
{
    // A row shows the first line of the help text, cut at 41 characters. The text of scratch has
    // 42, so the cut falls back to the blank before "code" and the word is left out of the
    // listing.
    const std::string page_1 = "| version                  | Displays local software version.\r\n"
                               "| clear                    | Clears the screen.\r\n"
                               "| help [cmd]               | Displays help text.\r\n"
                               "| scratch                  | Command for developers to execute new\r\n"
                               "| led o,p,i,e,d            | LED Module Control\r\n"
                               "| lsd ?,e,a,b,c,x,y,a,s,n,f| Low Side Driver IL Commands\r\n"
                               "| inputs ?                 | Digital Inputs\r\n"
                               "| lpbms ?,a,c,f,m,n,p,v,w  | Lion Pack BMS Commands \r\n"
                               "| spe ?,c,a,p,o            | SPE Charger Commands \r\n"
                               "| ppi ?,e                  | Propel Interface Commands \r\n"
                               "| propel ?,i,b,e           | Propel Module Commands \r\n"
                               "| txi ?                    | Traxo_Interface Module Commands\r\n"
                               "| traxo ?,t,a              | Traxo Module Commands\r\n"
                               "| vac ?,v,i                | Vacuum IL Commands \r\n"
                               "| motor ?,v,i              | Motor IL Test \r\n";
    const std::string page_2 = "| machine ?,s,t            | Machine Control \r\n"
                               "| sctrl ?,e                | Solution Control \r\n"
                               "| actrl ?,c,%              | Actuator Control IL Commands \r\n"
                               "| act ?,m,e,r,s,h,j        | Actuator IL Commands \r\n"
                               "| dpump ?,v,b              | Detergent Pump IL Commands \r\n"
                               "| ionyx ?,a,w,r,x          | Ionyx IL Commands\r\n"
                               "| ionyxpump ?,v            | IONYX Pump IL Commands \r\n"
                               "| cell ?,c,t               | Cell IL Commands \r\n"
                               "| sol ?,e,d,p              | Solution Flow IL Commands \r\n"
                               "| valve ?,o                | Valve IL Commands \r\n"
                               "| det ?,f,e,t,m            | Detergent Peripherals IL Commands \r\n"
                               "| detp ?                   | Detergent Peripherals IL Commands \r\n"
                               "| system ?,r,n,o,0,s,f,h   | System Information \r\n"
                               "| time ?,d,c,t             | Time IL Commands \r\n"
                               "| power ?,b                | Power IL Status.\r\n";
    const std::string page_3 = "| fault ?, s, c            | Application Fault Information\r\n"
                               "| bwpump ?,v,b             | Battery Water Pump IL Commands \r\n"
                               "| mach ?                   | Machine Info IL Commands \r\n"
                               "| hdctrl ?,c               | Head Control IL Commands \r\n"
                               "| ppctrl ?,s               | Propel Control IL Commands \r\n"
                               "| h2opump ?,v,b            | H2O Pump IL Commands \r\n"
                               "| bw ?,e                   | Water Battery IL Test \r\n"
                               "| can ?,c,i,s,n,b,w,p,r,l,x,f| Can Module\r\n"
                               "| touch c,v                | Touch Panel Control\r\n";
    const std::string more = "<Enter> to Continue...\r\n";

    // Paced 50 ms after the header and after every row, with a check-in each time.
    rtos_Task_Table()[RTOS_SLOT_MONITOR].checkin = 0;
    // Read from the fake clock, so the difference below is made up of the console's own pauses and
    // not of the time the test takes to run.
    uint64_t before = clock_Monotonic_ns();
    EXPECT_EQ(command("help"), "\r\n" + HEADER + page_1 + more);
    // One pause after the header and one after each of the 15 rows: 16 times 50 ms, or 800 ms.
    EXPECT_EQ(clock_Monotonic_ns() - before, 16 * 50000000ull);
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_MONITOR].checkin, 1u);
    // Later pages start directly with their rows; the header belongs to the first page.
    EXPECT_EQ(command(""), "\r\n" + page_2 + more);
    EXPECT_EQ(command(""), "\r\n" + page_3 + BOTTOM + "\r\n>");
    // The listing has ended: Enter is an empty line again.
    EXPECT_EQ(command(""), "\r\n\r\n>");

    // A name that is no command lists from the first page; a typed line ends a listing.
    EXPECT_EQ(command("help nosuch"), "\r\n" + HEADER + page_1 + more);
    EXPECT_EQ(command("scratch"), "\r\nNothing to see here.\r\n\r\n>");
    EXPECT_EQ(command(""), "\r\n\r\n>");
    // A listing started anew begins at the first page.
    EXPECT_EQ(command("help"), "\r\n" + HEADER + page_1 + more);
    // The listing opened by the line before is still waiting for Enter, so this shows that a
    // second help starts over and does not carry on with page two.
    EXPECT_EQ(command("help"), "\r\n" + HEADER + page_1 + more);
}

// With a name, help prints the command's whole text, one table row for each line. The name and
// arguments stand in the first row, and the left column stays blank in the rest, also where a long
// line was wrapped.
TEST_F(MonitorCommands, HelpOfOneCommandShowsItsWholeText)
{
    EXPECT_EQ(command("help vac"), "\r\n" + HEADER +
                                       "| vac ?,v,i                | Vacuum IL Commands \r\n"
                                       "|                          |   ?   Status\r\n"
                                       "|                          |   v = Operating Voltage (x100)\r\n"
                                       "|                          |   i = Current Limit Threshold (x100)\r\n" +
                                       BOTTOM + "\r\n>");
    // Long lines are cut at their last blank within 41 characters.
    EXPECT_EQ(command("help scratch"), "\r\n" + HEADER +
                                           "| scratch                  | Command for developers to execute new\r\n"
                                           "|                          | code\r\n" +
                                           BOTTOM + "\r\n>");
    // The lines up to "in ms" take 317 of the 320 characters, line ends included. Three are left,
    // which is just "  h" from the last line. Lengthening an earlier line of this help text would
    // push the end out of view.
    EXPECT_EQ(command("help system"),
              "\r\n" + HEADER +
                  "| system ?,r,n,o,0,s,f,h   | System Information \r\n"
                  "|                          |   ?   Firmware Versions  \r\n"
                  "|                          |   r   CAN broadcast NMT System reset\r\n"
                  "|                          |   n   CAN node NMT reset n=xx decimal\r\n"
                  "|                          |   o   CAN node NMT operational 0=xx\r\n"
                  "|                          | decimal\r\n"
                  "|                          |   0   Reset all hour meters\r\n"
                  "|                          |   s   Set machine meter\r\n"
                  "|                          |   c = read CPU register\r\n"
                  "|                          |   w   force a watchdog reset\r\n"
                  "|                          |   f   Lists all tasks and last loop time\r\n"
                  "|                          | in ms\r\n"
                  "|                          |   h\r\n" + // a help text is cut at 320 characters
                  BOTTOM + "\r\n>");
}

TEST_F(MonitorCommands, TheConsolesOwnCommandsAnswer)
{
    // Rows run one after another without a reset, so every command must also leave the console
    // ready for the next. The rejection texts differ slightly between handlers, down to a blank
    // before the line end, and must match exactly. "versions" shows that a longer word is not
    // taken for the command it begins with.
    const struct {
        const char *line;
        std::string answer; // between the pass's "\r\n" and the prompt
    } rows[] = {
        {"version", "R640 QX5 SW Rev: 1.9.0.251 HW Rev:3.00\r\n"},
        {"VERSION", "R640 QX5 SW Rev: 1.9.0.251 HW Rev:3.00\r\n"},
        {"clear", "\x1b[H\x1b[2J"},
        {"scratch", "Nothing to see here.\r\n"},
        {"scratch anything", "Nothing to see here.\r\n"},
        // Without the colour display nothing is sent, whatever the argument.
        {"touch c", "Only pro panel configurations are supported.\r\n"},
        {"touch x", "Only pro panel configurations are supported.\r\n"},
        {"foo bar", "Unknown command ->foo<-\r\n"},
        {"versions", "Unknown command ->versions<-\r\n"},
        // Every row of the table reaches its own handler, with its own rejection text.
        {"system x", "Invalid Parameter.\r\n"},
        {"can", "Invalid Parameter.\r\n"},
        {"traxo x", "Invalid Parameter. \r\n"},
        {"propel x", "Invalid Parameter. Valid input is 'e=' 0 or 1.\r\n"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(command(row.line), "\r\n" + row.answer + "\r\n>") << row.line;
    }
}

TEST_F(MonitorCommands, TouchRunsTheCalibrationAndVerificationOnTheColourDisplay)
{
    // Without this flag the handler answers that the panel is not supported, before it looks at
    // the argument.
    parameter_Set_ColorLCD_Installed(true);
    make_dirs(board.path("/tmp"));
    // Stands in for the programs that the link starts: it appends its own name and arguments to a
    // log below the board's root, which is why the tmp directory is made first. The second script
    // also prints a GUI version line.
    const char *recorder = "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n";
    board.script("/opt/vrd/crank.sh", recorder);
    board.script("/usr/bin/env", std::string(recorder) + "echo 'GUI 4.2.1'\n");
    guiio_Channel_t *engine = gui_engine_open();
    ASSERT_NE(engine, nullptr);
    // Waits in real time, at most 100000 tries of 100 microseconds, about 10 seconds or a little
    // more. The limit is counted in tries because the console's clock is faked here. The assertion
    // after the loop tells a connection from a timeout.
    for (int i = 0; i < 100000 && !tarvel_Is_Ready(); ++i) {
        usleep(100); // the link's receive thread connects on its own
    }
    ASSERT_EQ(tarvel_Is_Ready(), 1);
    // Reading the messages removes them, so the list fetched at the end holds what the touch
    // commands sent and nothing from the start-up.
    gui_sent_messages(engine); // what the link's start-up sent

    EXPECT_EQ(command("touch c"), "\r\n\r\n>");
    EXPECT_EQ(command("touch v"), "\r\n\r\n>");
    // An unknown option and a missing one are both refused in the same words. Neither may send
    // anything, which the count of exactly two messages below confirms.
    EXPECT_EQ(command("touch x"), "\r\nInvalid Parameter.\r\n\r\n>");
    EXPECT_EQ(command("touch"), "\r\nInvalid Parameter.\r\n\r\n>");
    std::vector<GuiMessage> messages = gui_sent_messages(engine);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].id, MON_GUI_TOUCH_MESSAGE);
    // Both commands use the same message and differ in its four data bytes: the first is 6 for
    // calibration and 7 for verification, the others are 0.
    EXPECT_EQ(messages[0].data, (std::vector<uint8_t>{6, 0, 0, 0}));
    EXPECT_EQ(messages[1].id, MON_GUI_TOUCH_MESSAGE);
    EXPECT_EQ(messages[1].data, (std::vector<uint8_t>{7, 0, 0, 0}));
    gui_link_remove(engine);
}

} // namespace
