// board_fixture_child: a test process's whole board, started through the test fixtures, for the
// test that kills such a process with SIGKILL and then looks for what it left running.
//
//   board_fixture_child
//
// On a fake board of its own it starts, as the process tests do: the software TPM (swtpm, its
// resource manager and the D-Bus session bus), a broker (mosquitto), the colour display's GUI engine
// (fakegui), a simulated node on the virtual bus (canopen_sim), the modem simulator (modem_sim),
// Kestrin, and corvatel, which becomes a daemon that leaves this process's tree. Once each is up it
// prints one line, "ready <board folder> <TPM bus folder>", and waits for the end of its input;
// at that end it ends everything that runs for its board and removes its folders. Test programs
// only.
#include "board_processes.h"
#include "board_sweep.h"
#include "fakeboard.h"
#include "fakegui_process.h"
#include "mqtt_broker.h"
#include "swtpm_fixture.h"
#include "testbus.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

const int WAIT_MS = 60000; // only a broken program reaches this

int fail(const std::string &what)
{
    std::printf("failed: %s\n", what.c_str());
    std::fflush(stdout);
    return 1;
}

std::string node_file(int node)
{
    std::ifstream file(std::string(NODES_DIR) + "/node-" + std::to_string(node) + ".json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

int main()
{
    FakeBoard board;
    board.add_host_run_extras();
    BoardProcesses processes(board.folder(), WAIT_MS);
    if (!processes.open_log() || !processes.hold_key_device()) {
        return fail("the board's log or key device");
    }
    SwtpmProcess tpm(board.folder());
    Mqtt_Broker broker(board.folder() + "/tmp/broker");
    if (!broker.start(WAIT_MS)) {
        return fail("mosquitto: " + broker.log());
    }
    FakeGuiProcess gui(WAIT_MS);
    if (!gui.ready()) {
        return fail("fakegui");
    }
    SimProcess node(node_file(45));
    if (!node.ready()) {
        return fail("canopen_sim");
    }
    processes.keep(spawn_child(MODEM_SIM_PROGRAM, {"modem_sim", board.folder()}, {},
                               board.folder() + "/tmp/modem_sim.out"));
    if (!wait_in_folder(
            board.folder() + "/tmp",
            [&] { return board.get("/tmp/modem_sim.out").find("modem_sim: serving") != std::string::npos; },
            WAIT_MS)) {
        return fail("modem_sim");
    }
    processes.start_kestrin(KESTRIN_PROGRAM);
    if (!gui.say("logout")) { // the GUI's first message ends the start-up's wait for it
        return fail("fakegui's first message");
    }
    const int port = processes.web_port();
    if (port <= 0) {
        return fail("Kestrin's web service");
    }
    const std::string agent = board.folder() + "/usr/sbin/corvatel";
    copy_file(CORVATEL_PROGRAM, agent);
    const Child_Environment environment = {{"KESTRIN_WEB_PORT", std::to_string(port)},
                                           {"ASAN_OPTIONS", "detect_leaks=0"},
                                           {"BOARD_TPM_TCTI", tpm.tcti()},
                                           {"DBUS_SESSION_BUS_ADDRESS", tpm.bus_address()}};
    if (reap_child(spawn_child(agent, {"corvatel"}, environment)) != 0) {
        return fail("corvatel's launcher");
    }
    if (!processes.wait_line([](const std::string &line) {
            return line_contains(line, "corvatel: ") && line_contains(line, "App started.");
        })) {
        return fail("corvatel's start");
    }
    const std::string bus = tpm.bus_address();
    const std::string bus_socket = bus.substr(bus.find('=') + 1, bus.find(',') - bus.find('=') - 1);
    std::printf("ready %s %s\n", board.folder().c_str(), bus_socket.substr(0, bus_socket.rfind('/')).c_str());
    std::fflush(stdout);
    char ignored;
    while (read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    // The daemon too, before the folder goes.
    return sweep_board(board.folder(), {getpid()}, 5000, WAIT_MS).empty() ? 0 : 1;
}
