// libFuzzer programs over the modem's answers: every modem query's answer parser, from a scripted
// port that hands the answers over as they are (fuzz_at_answers), and the same queries through the
// AT port's line reader over a real pseudo-terminal (fuzz_at_port, built with AT_THROUGH_PORT;
// slower, as an answer without its final line waits for the port's silence time).
//
// Input: byte 0 picks the query; the rest is the modem's answers in order, one for each command
// the query sends, separated by NUL bytes. An answer's first byte says how it comes: 'f' the
// exchange fails, 'h' the port is held for a modem reset (scripted port), 's' the modem stays
// silent, 'e' the command is echoed before the answer; any other byte is the answer's first byte.
// Through the AT port an answer goes out in separate writes at every 0x01 byte. When the answers
// run out the exchange fails (from the scripted port; the modem behind the AT port answers
// "ERROR", as a modem does to a command it will not run, as it does for 'f' and an empty answer).
// The AT port gives up on a silent modem only after its answer time and a reopening of the line,
// which is what made that program slow when every exchange past the input's answers was silent:
// only 's' costs that now.
//
// The queries must not crash and must keep their documents valid JSON; the AT port never gives
// more than its reply limit.
#include "at_command.h"
#include "cellular_network_time.h"
#include "clock.h"
#include "emergency_powd_cell.h"
#include "fuzz_support.h"
#include "modem_id.h"
#include "modem_reg.h"
#include "regulatory_clues.h"
#include "report_entity.h"
#include "scan_cell.h"
#include "signal_strength_cell.h"
#include "webservice_fuzz_support.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t REPLY_LIMIT = 1023;

// Answers in order from the input; each send takes the next one.
struct Answer_Script {
    std::vector<std::string> answers;
    size_t next = 0;

    bool take(std::string &answer)
    {
        if (next >= answers.size()) {
            return false;
        }
        answer = answers[next++];
        return true;
    }
};

class Scripted_Port : public AT_Drv_Iface {
public:
    explicit Scripted_Port(Answer_Script &answers) : script(answers) {}

    int send(const std::string &command, std::string &reply) override
    {
        std::string answer;
        if (!script.take(answer) || answer.empty()) {
            return -1;
        }
        switch (answer[0]) {
        case 'f': return -1;
        case 'h': return AT_HOLD;
        case 'e': reply = command + answer.substr(1); return 0;
        default: reply = answer; return 0;
        }
    }
    void set_hold(bool) override {}

private:
    Answer_Script &script;
};

// The last lines the port logged (at any priority), kept to explain a finding; the program's log
// layer is silenced otherwise. Fixed buffers: a line kept allocates nothing.
std::mutex port_log_mutex;
char port_log_lines[16][200];
size_t port_log_count = 0;

[[maybe_unused]] void port_log_keep(int, const char *text)
{
    std::lock_guard<std::mutex> guard(port_log_mutex);
    std::snprintf(port_log_lines[port_log_count++ % 16], sizeof port_log_lines[0], "%s", text);
}

void port_log_print()
{
    std::lock_guard<std::mutex> guard(port_log_mutex);
    for (size_t i = port_log_count > 16 ? port_log_count - 16 : 0; i < port_log_count; ++i) {
        std::fprintf(stderr, "  %s\n", port_log_lines[i % 16]);
    }
}

// The modem's end of a pseudo-terminal linked at the board's AT channel: a thread reads each
// command line and writes the next answer of the script. It keeps the terminal side open itself,
// so that the port's closing and reopening never hangs the line up.
class Pty_Modem {
public:
    Pty_Modem()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        fuzz_Check(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
        const std::string terminal = ptsname(master);
        terminal_held = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        fuzz_Check(terminal_held >= 0);
        make_dirs(fuzz_Board_Root().path("/dev/chn"));
        fuzz_Check(symlink(terminal.c_str(), fuzz_Board_Root().path("/dev/chn/2").c_str()) == 0);
        thread = std::thread([this] { serve(); });
    }

    // The answers for the next query.
    void start(std::vector<std::string> &&answers)
    {
        std::lock_guard<std::mutex> guard(mutex);
        script.answers = std::move(answers);
        script.next = 0;
        commands_read = 0;
    }

    // Waits until the modem has read and answered as many command lines as the port wrote for
    // this query (an answer is done with before the line counts), then frees the
    // query's answers: what an input allocates is freed within it, or libFuzzer takes the
    // difference for a possible leak and scans the whole heap. A modem that has not caught up
    // within 10 s is a finding, told with what the modem and the port were doing.
    void settle(size_t commands)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return commands_read >= commands; })) {
            std::fprintf(stderr, "at_port: the modem read %zu of the %zu commands the port was given in 10 s; "
                                 "its thread is %s; the last log lines:\n",
                         commands_read, commands, doing.load());
            port_log_print();
            std::abort();
        }
        std::vector<std::string>().swap(script.answers);
    }

private:
    void serve()
    {
        // libFuzzer's timer signal (its handler does not restart calls) is left to the threads
        // under test, where it found a write cut short; the modem's own calls are not cut.
        sigset_t timer;
        sigemptyset(&timer);
        sigaddset(&timer, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &timer, nullptr);
        // Room for any command line and any read up front: the modem allocates nothing that
        // outlives the exchange it serves (see settle).
        std::string line;
        line.reserve(8192);
        std::string pending; // read from the terminal, not yet looked at
        pending.reserve(256);
        for (;;) {
            if (pending.empty()) {
                char chunk[256];
                doing = "reading the terminal";
                const ssize_t got = read(master, chunk, sizeof chunk);
                doing = "looking at what it read";
                if (got <= 0) {
                    continue;
                }
                pending.assign(chunk, static_cast<size_t>(got));
            }
            const char c = pending[0];
            pending.erase(0, 1);
            if (c != '\r') {
                line += c;
                continue;
            }
            reply_to(line);
            line.clear();
            std::lock_guard<std::mutex> guard(mutex);
            ++commands_read;
            changed.notify_all();
        }
    }

    // Writes the script's next answer to the command line.
    void reply_to(const std::string &line)
    {
        std::string answer;
        bool have;
        {
            std::lock_guard<std::mutex> guard(mutex);
            have = script.take(answer);
        }
        if (!have || answer.empty() || answer[0] == 'f') {
            answer = "ERROR\r\n";
        }
        if (answer[0] == 's') {
            return;
        }
        if (answer[0] == 'e') {
            answer = line + "\r" + answer.substr(1);
        }
        doing = "writing an answer";
        size_t start = 0;
        for (size_t cut = answer.find('\x01'); start <= answer.size(); start = cut + 1, cut = answer.find('\x01', start)) {
            const std::string piece = answer.substr(start, cut == std::string::npos ? cut : cut - start);
            fuzz_Check(write(master, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()));
            if (cut == std::string::npos) {
                break;
            }
        }
        doing = "looking at what it read";
    }

    int master = -1;
    int terminal_held = -1;
    std::mutex mutex;
    std::condition_variable changed;
    Answer_Script script;
    size_t commands_read = 0; // of the running query
    std::atomic<const char *> doing{"starting"}; // what the modem's thread is at, for a finding's text
    std::thread thread;
};

// The real port, counting the commands it wrote and checking its reply limit.
class Counting_Port : public AT_Drv_Iface {
public:
    explicit Counting_Port(At_Command &real) : port(real) {}

    int send(const std::string &command, std::string &reply) override
    {
        ++sent;
        const int rc = port.send(command, reply);
        fuzz_Check(reply.size() <= REPLY_LIMIT);
        return rc;
    }
    void set_hold(bool held) override { port.set_hold(held); }

    size_t sent = 0;

private:
    At_Command &port;
};

class No_Country : public Iw_Scrape_Country_Iface {
public:
    int scrape_country(Report_Entity &) override { return -1; }
};

// The machine application's real web service: the queries write what they read from the modem
// into the real parameter store.
Service_Address machine_service()
{
    return Service_Address{"127.0.0.1", fuzz_Machine_Service_Port()};
}

void check_document(const std::string &text)
{
    if (!text.empty()) {
        fuzz_Check(nlohmann::json::accept(text));
    }
}

void run_query(unsigned which, AT_Drv_Iface *at)
{
    static No_Country no_country;
    Report_Entity out;
    std::string text;
    switch (which % 8) {
    case 0: Modem_Id(at, machine_service()).identify(out); break;
    case 1: Modem_Reg::forget_last_written(); Modem_Reg(at, machine_service()).registration(text); break;
    case 2: Signal_Strength_Cell(at, machine_service()).strength(out); break;
    case 3: Cellular_Network_Time(at).now(); break;
    case 4: Scan_Cell(at).scan(out); break;
    case 5: Regulatory_Clues(&no_country, at).cell_country(text); break;
    case 6: Emergency_Powd_Cell(at).power_down(); break;
    default: {
        std::string reply;
        at->send("AT\r", reply);
    }
    }
    check_document(out.payload());
    if (which % 8 == 1) {
        check_document(text);
    }
}

void setup_once()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    // The port's waits are a few tens of microseconds: without the default slack of 50 us on this
    // thread's timers (the port runs on it), each would last up to twice as long.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    TempBoardRoot &root = fuzz_Board_Root();
    clock_Fake_Enable(1000000000000ull);
    root.write("/opt/vrd/cellDB.json",
               R"([{"mcc":"310","mnc":"410","iso":"us"},{"mcc":"262","mnc":"01","iso":"de"},{"mcc":"234","mnc":"15","iso":"gb"}])");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    if (size < 1) {
        return 0;
    }
    const unsigned which = data[0];
    std::vector<std::string> answers = fuzz_Pieces(data + 1, size - 1, '\0');
#ifndef AT_THROUGH_PORT
    Answer_Script script{answers};
    Scripted_Port port(script);
    run_query(which, &port);
#else
    static Pty_Modem *modem = [] {
        log_Set_Sink(port_log_keep);
        return new Pty_Modem();
    }();
    // Short waits, the first-byte wait apart from the silence: an answer without its final line
    // ends 50 us after its last byte (a wait for silence was most of an input's time), a silent
    // modem fails the exchange after 2 ms. A command and its answer cross the terminal in about
    // 0.1 ms, several on a loaded machine: the first-byte wait is not cut with the silence, so that
    // a late answer is not taken for a silent modem (a failed exchange and a reopened line).
    static At_Command *at = new At_Command("/dev/chn/2", std::chrono::microseconds(50), std::chrono::microseconds(2000));
    modem->start(std::move(answers));
    Counting_Port port(*at);
    run_query(which, &port);
    modem->settle(port.sent);
#endif
    // The service's thread done with the queries' requests within the input (see settle).
    webservice_Wait_Idle();
    return 0;
}
