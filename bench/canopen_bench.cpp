// SDO round trips per second between two processes over the virtual CAN bus: this process runs a
// master node, a canopen_sim child process answers as node 2. Each iteration is one complete
// upload: expedited (4 bytes: one request, one answer) or segmented (112 bytes: initiate plus 16
// segments, 17 round trips). items_per_second counts SDO request/answer pairs.
//
// Run: build/release/bench/canopen_bench (the driver library and the simulator are found in the
// build tree; the bus lives in a temporary board root).
#include "bench_gbench.h"
#include "boardroot.h"
#include "codriver.h"
#include "conmt.h"
#include "conode.h"
#include "cosdoc.h"
#include "cosim.h"
#include "cotimer.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Sets up a bus in a temporary board root, times blocking uploads on it and takes it down again.
// set_up builds the master's dictionary, loads the driver, opens the port, starts the timer and
// last spawns the simulator. Each timed iteration goes through round_trips to upload, which starts
// a transfer, sleeps until the done callback sets transfer_done, then collects the result. Two
// locks are kept apart: cotimer_Mutex around the calls on the master's transfers, done_mutex
// around the flag. tear_down runs after a failed set_up as well as after the benchmarks.
extern char **environ;

namespace {

std::mutex done_mutex;
std::condition_variable done_signal;
bool transfer_done;

std::unique_ptr<cosim_Dict_t> master_dict;
conode_Node_t master;
codriver_Library_t library;
codriver_Port_t *port;
// Stays -1 until the spawn; tear_down signals only a value above 0, since kill with -1 would reach
// every process this user may signal.
pid_t simulator = -1;
std::string temporary_root;

void done(conode_Node_t *, uint8_t)
{
    std::lock_guard<std::mutex> lock(done_mutex);
    transfer_done = true;
    done_signal.notify_one();
}

void start_master(void *owner, uint32_t)
{
    conmt_Set_State(static_cast<conode_Node_t *>(owner), CONMT_INITIALISATION);
}

// One upload from node 2; false when it did not finish.
bool upload(uint16_t index, uint32_t size)
{
    {
        // Cleared before the transfer starts: cleared later, it could wipe out a done that had
        // already come, and the wait below would not end.
        std::lock_guard<std::mutex> lock(done_mutex);
        transfer_done = false;
    }
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        if (cosdoc_Upload(&master, 2, index, 0, 0, done) != 0) {
            return false;
        }
    }
    {
        // Waits with cotimer_Mutex released. The predicate covers a done that came before the wait
        // as well as spurious wake-ups. There is no time limit, so only done ends the wait.
        std::unique_lock<std::mutex> lock(done_mutex);
        done_signal.wait(lock, [] { return transfer_done; });
    }
    uint8_t value[COSDO_MAX_SIZE];
    // Goes in as the room in value and is compared with size afterwards, so an answer of another
    // length counts as a failure.
    uint32_t got = sizeof(value);
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    int result = cosdoc_Upload_Result(&master, 2, value, &got, nullptr);
    cosdoc_Close(&master, 2);
    return result == COSDOC_FINISHED && got == size;
}

void round_trips(benchmark::State &state, uint16_t index, uint32_t size, int pairs)
{
    for (auto _ : state) {
        if (!upload(index, size)) {
            state.SkipWithError("the upload failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * pairs);
}

void BM_SdoUploadExpedited(benchmark::State &state)
{
    round_trips(state, 0x2004, 4, 1);
}
// Measured in real time because this thread sleeps while the transfer runs; its CPU time alone
// would make the rate far too high.
BENCHMARK(BM_SdoUploadExpedited)->UseRealTime();

void BM_SdoUploadSegmented112(benchmark::State &state)
{
    // A segment carries at most 7 bytes: 112 / 7 = 16 segments, plus the initiate makes 17 pairs.
    // The size must match entry 0x2070 in start_simulator.
    round_trips(state, 0x2070, 112, 17);
}
BENCHMARK(BM_SdoUploadSegmented112)->UseRealTime();

bool start_simulator()
{
    std::string config = temporary_root + "/node2.json";
    std::ofstream(config) << R"({"node_id": 2, "heartbeat_ms": 1000, "entries": [
        {"index": "0x2004", "type": "u32", "value": 1},
        {"index": "0x2070", "type": "string", "size": 112, "value": "text"}]})";
    int out[2];
    if (pipe(out) != 0) {
        return false;
    }
    std::string program = CANOPEN_SIM_PROGRAM;
    std::string driver = CANOPEN_VCAN_LIBRARY;
    char *argv[] = {&program[0], const_cast<char *>("--config"), &config[0],
                    const_cast<char *>("--driver"), &driver[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int spawned = posix_spawn(&simulator, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that dies early gives end of file: poll returns
    // at once and the short read fails the check, without waiting out the 10 s.
    close(out[1]);
    char ready[16] = "";
    pollfd fd{out[0], POLLIN, 0};
    bool ok = spawned == 0 && poll(&fd, 1, 10000) == 1 && read(out[0], ready, 5) == 5;
    close(out[0]);
    return ok && std::string(ready, 5) == "ready";
}

bool set_up()
{
    char root[] = "/tmp/canopen_bench.XXXXXX";
    if (mkdtemp(root) == nullptr) {
        return false;
    }
    temporary_root = root;
    // Set before the reload and before the spawn, which passes environ on, so that both processes
    // get the same board root.
    setenv("BOARD_ROOT", root, 1);
    boardroot_Reload();

    cosim_Config_t config;
    config.node_id = 1;
    // The SDO client parameters for node 2: requests go out on 0x600 + 2 = 0x602, answers come
    // back on 0x580 + 2 = 0x582, and sub-index 3 names the server node.
    config.entries = {cosim_Entry(0x1280, 1, CODICT_UNSIGNED32, CODICT_RW, 0x602),
                      cosim_Entry(0x1280, 2, CODICT_UNSIGNED32, CODICT_RW, 0x582),
                      cosim_Entry(0x1280, 3, CODICT_UNSIGNED8, CODICT_RW, 2)};
    char error[256] = "";
    master_dict = cosim_Dict_Build(config, error, sizeof(error));
    if (!master_dict || codriver_Load(CANOPEN_VCAN_LIBRARY, &library, error, sizeof(error)) != 0) {
        std::fprintf(stderr, "canopen_bench: %s\n", error);
        return false;
    }
    conode_Init(&master, &master_dict->dict, 1);
    cocan_Board_t board{"0", "125K"};
    port = codriver_Open(&library, &board, &master, nullptr);
    if (port == nullptr) {
        return false;
    }
    cotimer_Start(start_master, &master);
    return start_simulator();
}

void tear_down()
{
    if (simulator > 0) {
        kill(simulator, SIGTERM);
        waitpid(simulator, nullptr, 0);
    }
    cotimer_Stop();
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        conode_Stop(&master);
    }
    codriver_Close(port);
    codriver_Unload(&library);
    if (!temporary_root.empty()) {
        // Contents come before their folders, because remove deletes a folder only when it is
        // empty.
        std::string paths[] = {temporary_root + "/node2.json",
                                              temporary_root + "/run/vcan/0",
                                              temporary_root + "/run/vcan", temporary_root + "/run",
                                              temporary_root};
        for (const std::string &path : paths) {
            remove(path.c_str());
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark_command_line(&argc, argv,
                           "usage: canopen_bench [Google Benchmark options]\n"
                           "  Counts SDO round trips between this process and a simulated node over the\n"
                           "  virtual CAN bus: expedited and segmented uploads.\n");
    if (!set_up()) {
        std::fprintf(stderr, "canopen_bench: could not set up the bus\n");
        tear_down();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tear_down();
    return 0;
}
