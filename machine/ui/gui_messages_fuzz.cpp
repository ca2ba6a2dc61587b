// Fuzz program for the messages of the colour display's GUI: raw buffers as they come out of the
// "tarvel_IN" channel go through the link's receive step (event decoding, the message checks, the
// INFO and DATA rings) and Tarvel_Task hands the queued messages to the application's handlers
// (commands, the GUI fault flag, log-in with its JSON text, log-out, the user record, the GUI's
// buttons). The link is the real one over the board root's channels, started once as at start-up
// (the engine's restart and version read are stand-in scripts); the engine's end of "tarvel_OUT"
// is read after every dispatch and every answer must be a well-formed message.
//
// Input: steps of one control byte, a little-endian 16-bit length and that many bytes (at most
// what a channel carries; the last step takes what is left). Bit 0 of the control byte runs
// Tarvel_Task after the step's buffer.
#include "composition.h"
#include "gui.h"
#include "keys.h"
#include "tarvel.h"

#include "clock.h"
#include "event.h"
#include "fault.h"
#include "fuzz_support.h"
#include "guiio.h"
#include "log.h"
#include "manual.h"
#include "machine.h"
#include "parameter.h"

#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const uint16_t MARK = 0x7FFF; // an id no handler has: ends the reading of "tarvel_OUT"

guiio_Channel_t *engine_out = nullptr;
std::mutex connected_mutex;
std::condition_variable connected_changed;
bool connected = false;

// The log layer silenced, but for the receive thread's connection, which setup awaits.
void log_sink(int, const char *text)
{
    if (std::strcmp(text, "Connected to tarvel_IN") == 0) {
        std::lock_guard<std::mutex> lock(connected_mutex);
        connected = true;
        connected_changed.notify_all();
    }
}

// The channels are kernel objects that outlive the process: removed at its end (after the
// link's receive thread has stopped), also when a finding ends it.
void remove_channels()
{
    guiio_Remove("tarvel_OUT");
    guiio_Remove("tarvel_IN");
}

void stop_link()
{
    tarvel_Shutdown();
    guiio_Close(engine_out);
    remove_channels();
}

void key_sink(uint32_t code, uint32_t, const void *)
{
    fuzz_Check(code != 0);
}

// Everything the link sent to the engine since the last call: each a well-formed message.
void read_engine_side()
{
    fuzz_Check(tarvel_Send_Value(MARK, 0) == 1);
    for (;;) {
        guiio_Buffer_t *buffer = nullptr;
        fuzz_Check(guiio_Receive(engine_out, &buffer) > 0);
        guiio_Event_t event = {};
        fuzz_Check(guiio_Decode(buffer, &event) == 0);
        fuzz_Check(std::strcmp(event.target, "Application") == 0);
        fuzz_Check(std::strcmp(event.name, "tarvel_message") == 0);
        fuzz_Check(event.data_size >= 4);
        uint16_t id = static_cast<uint16_t>(event.data[0] | event.data[1] << 8);
        size_t len = static_cast<size_t>(event.data[2] | event.data[3] << 8);
        // The user record (start-up's language) has a layout of its own.
        if (id != GUI_MSG_LANGUAGE) {
            fuzz_Check(len == event.data_size - 4 && len <= TARVEL_MAX_DATA);
        }
        guiio_Free(buffer);
        if (id == MARK) {
            return;
        }
    }
}

void dispatch()
{
    fuzz_Check(tarvel_Queued() <= TARVEL_INFO_RING);
    Tarvel_Task();
    fuzz_Check(tarvel_Queued() == 0);
    read_engine_side();
}

void setup_once()
{
    if (engine_out != nullptr) {
        return;
    }
    TempBoardRoot &root = fuzz_Board_Root();
    log_Set_Sink(log_sink);
    for (const char *folder : {"/mnt/data", "/run", "/tmp"}) {
        make_dirs(root.path(folder));
    }
    root.write("/mnt/data/parameters.json", R"({"ColorLCD": {"Installed": true}})");
    fuzz_Check(parameter_Init() == 0);
    for (const char *program : {"/usr/bin/pkill", "/bin/dd", "/opt/vrd/crank.sh"}) {
        root.script(program, "exit 0\n");
    }
    root.script("/usr/bin/env", "echo 'GUI 4.2.1'\n");
    std::atexit(stop_link);
    __sanitizer_set_death_callback(remove_channels);
    engine_out = guiio_Open("tarvel_OUT", GUIIO_RECEIVE);
    fuzz_Check(engine_out != nullptr);
    // Start-up as the application does it, on the fake clock: the wait for the GUI's first message
    // passes at once.
    clock_Fake_Enable(1000000000000ull);
    composition_Hooks_Register(); // the GUI's commands reach machine control
    gui_Events_Init();
    keys_Init(keys_Map_Normal_ColorLCD);
    keys_Set_Sink(key_sink);
    std::unique_lock<std::mutex> lock(connected_mutex);
    connected_changed.wait(lock, [] { return connected; });
    lock.unlock();
    read_engine_side();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    fault_Reset();
    manual_Mode_Request(false);
    machine_Suspend_All(0);
    size_t at = 0;
    while (at < size) {
        uint8_t control = data[at++];
        size_t length = 0;
        if (at + 2 <= size) {
            length = static_cast<size_t>(data[at] | data[at + 1] << 8);
            at += 2;
        } else {
            at = size;
        }
        length = std::min({length, size - at, static_cast<size_t>(GUIIO_MAX_EVENT)});
        guiio_Buffer_t buffer = {const_cast<uint8_t *>(data + at), length};
        tarvel_Receive(&buffer);
        at += length;
        if (control & 1) {
            dispatch();
        }
    }
    dispatch();
    // The operator log's events: gone with the input, as the allocations of one input should be.
    event_Store_Free();
    return 0;
}
