// Simulated cellular modem: the far end of the agent's AT channel, a Quectel BG96-like modem behind
// a pseudo-terminal that stands in for the multiplexer channel "/dev/chn/2" of a board root.
//
// It answers, from a description (ModemDescription, readable from a small JSON file), the commands
// the agent sends: identity (AT+GSN, AT+QCCID, AT+GMM, AT+QGMR), registration (AT+CREG?), signal
// (AT+QCSQ, AT+CSQ), network time (AT+QLTS=1), the serving cell (AT+QENG="servingcell"), radio
// function (AT+CFUN) and power down (AT+QPOWD), plus AT and ATE0/ATE1; anything else is answered
// "ERROR". A raw answer set for a command replaces the built one. Replies are framed as the modem
// frames them without echo: "\r\n<line>\r\n" per line and a final "\r\nOK\r\n".
//
// Switches, set by control lines (command(), the program's terminal and fifo):
//   silent on|off        commands are received and recorded but never answered
//   echo on|off          each command line is sent back before its answer (also ATE1/ATE0)
//   split <ms>|off       every answer goes out in two writes, <ms> apart
//   slow <ms>|off        every answer waits <ms> before it goes out
//   reset <ms>           the modem restarts: deaf for <ms>, then the unsolicited "RDY"
// and lines that change the answers:
//   signal <dBm> [mode]  the received signal (and the AT+QCSQ system mode: CAT-M1, CAT-NB1, eMTC, GSM)
//   signal none          no service ("NOSERVICE"; AT+CSQ answers 99)
//   creg <stat>          the registration state after "+CREG: 0," (any text)
//   cell <technology>    the serving cell's access technology (CAT-M, CAT-NB, eMTC, GSM, SEARCH)
//   time <text>|now      the network time text of AT+QLTS ("2021/03/04,05:06:07+00,0")
//   answer <command> [text]   a raw answer for the command (\r, \n and \\ escapes); without a
//                        text the built answer again
// AT+QPOWD powers the modem down: it answers OK and "POWERED DOWN" and is deaf until a reset.
//
// The simulator keeps its own descriptor of the terminal side open, so the agent may close and
// reopen the channel (the line keeps its settings) without the simulator seeing a hang-up; a
// reply the agent does not read stays queued on the line, as on the board. Writes never block:
// what the line cannot take is dropped, as a modem drops it.
//
// Threads: one serving thread per simulator, started by the constructor and stopped and joined by
// the destructor, which also removes the link. Every other call takes the simulator's mutex; the
// exchange log callback runs on the serving thread. Time is the host's real time: the simulator is
// the world outside the agent, not part of the agent's fake clock. Nothing is persisted.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ModemDescription {
    std::string imei = "866425041234567";
    std::string iccid = "89014103211118510720";
    std::string model = "BG96";
    std::string firmware = "BG96MAR02A07M1G";
    std::string registration = "1";
    std::string signal_mode = "CAT-M1"; // or "NOSERVICE"
    int signal_dbm = -65;
    std::string network_time;           // empty: the host's current UTC time
    std::string cell_technology = "CAT-M";
    int cell_mcc = 310;
    int cell_mnc = 410;
    std::string cell_id = "2CB7A0B";    // hexadecimal, as the modem prints it
    std::string cell_area = "2CB7";     // tracking or location area code, hexadecimal
    int cell_dbm = -94;
    std::map<std::string, std::string> answers; // raw answers by command line (without "\r")

    // Reads a JSON description; members left out keep their defaults. "" or the reason it failed.
    static std::string parse(const std::string &json_text, ModemDescription &out);
};

class ModemSim {
public:
    // Makes the pseudo-terminal and links board_folder + board_path (its folders created) to its
    // terminal side. Throws std::runtime_error when that cannot be done, or when the link's folder
    // would lie outside board_folder (a folder of the board that is a link to the host's files).
    ModemSim(const std::string &board_folder, const std::string &board_path = "/dev/chn/2",
             const ModemDescription &description = ModemDescription());
    ~ModemSim();
    ModemSim(const ModemSim &) = delete;
    ModemSim &operator=(const ModemSim &) = delete;

    // One control line (see above): "" when taken, else a short reason.
    std::string command(const std::string &line);

    // Every command line received, oldest first (answered or not).
    std::vector<std::string> received() const;
    // Waits (at most wait_ms of real time) until n command lines have been received.
    bool wait_received(size_t n, int wait_ms) const;

    // The exchange log: "> <command>" for each command received, "< <answer>" for each answer
    // sent, with \r and \n written as escapes. Called on the serving thread. Once set_log
    // returns, the sink it replaced is no longer running and will not be called again, so the
    // caller may destroy what that sink uses.
    void set_log(std::function<void(const std::string &)> sink);

    const std::string &link_path() const { return link_; }
    const std::string &terminal_path() const { return terminal_; }

private:
    void serve();
    void handle(const std::string &line);
    std::string build_answer(const std::string &line, bool &power_down, int &reset_ms);
    void send(const std::string &text, int split_ms);
    bool pause_ms(int ms); // false when the simulator stops meanwhile
    void log_line(const std::string &text);

    std::string link_;
    std::string terminal_;
    int master_ = -1;
    int terminal_held_ = -1;
    int wake_[2] = {-1, -1};

    mutable std::mutex mutex_;
    mutable std::condition_variable received_changed_;
    ModemDescription description_;
    bool silent_ = false;
    bool echo_ = false;
    int split_ms_ = 0;
    int slow_ms_ = 0;
    int cfun_ = 1;
    bool powered_down_ = false;
    long long deaf_until_ms_ = 0; // real monotonic time; 0 when listening
    std::vector<std::string> received_;
    std::function<void(const std::string &)> log_;
    std::mutex log_call_mutex_; // held while a sink runs; taken before mutex_

    std::thread thread_;
};
