// Fixture of the GUI link's tests: a temporary board root with the parameter store, recording
// scripts for the engine's start and the version read, and the engine's side of both channels
// played through the IO library (receiving on "tarvel_OUT", sending on "tarvel_IN").
#pragma once

#include "fakegui.h"
#include "guiio.h"
#include "log.h"
#include "parameter.h"
#include "tarvel.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

inline std::string hex(const uint8_t *data, size_t size)
{
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", data[i]);
        out += byte;
    }
    return out;
}

// Stops the link, closes the engine's end of "tarvel_OUT" (when open) and removes both channels of
// the board root; call it while the board root still exists.
inline void gui_link_remove(guiio_Channel_t *engine_out)
{
    tarvel_Shutdown();
    if (engine_out) {
        guiio_Close(engine_out);
    }
    guiio_Remove("tarvel_OUT");
    guiio_Remove("tarvel_IN");
}

// Plays the GUI engine: opens the engine's end of "tarvel_OUT" and starts the link, which
// connects to it on its own. Returns the channel (null, after a failure, when it cannot be opened).
inline guiio_Channel_t *gui_engine_open()
{
    guiio_Channel_t *engine_out = guiio_Open("tarvel_OUT", GUIIO_RECEIVE);
    EXPECT_NE(engine_out, nullptr);
    tarvel_Init();
    return engine_out;
}

// One message the link sent to the GUI engine: its id and the data after the 4-byte header.
struct GuiMessage {
    uint16_t id;
    std::vector<uint8_t> data;
};

// The id of the marker message that ends a collection.
constexpr uint16_t GUI_SENT_MARK = 0x7FFF;

// Every message the link has sent on the engine's end of "tarvel_OUT" since the last call, in
// order. Sends a marker message and collects everything up to it, so that "nothing was sent"
// shows as an empty list instead of a wait.
inline std::vector<GuiMessage> gui_sent_messages(guiio_Channel_t *engine_out)
{
    EXPECT_EQ(tarvel_Send_Value(GUI_SENT_MARK, 0), 1);
    std::vector<GuiMessage> messages;
    for (;;) {
        guiio_Buffer_t *buffer = nullptr;
        if (guiio_Receive(engine_out, &buffer) <= 0) {
            ADD_FAILURE() << "receive failed";
            return messages;
        }
        guiio_Event_t event = {};
        EXPECT_EQ(guiio_Decode(buffer, &event), 0);
        EXPECT_GE(event.data_size, 4u);
        GuiMessage message{static_cast<uint16_t>(event.data[0] | event.data[1] << 8),
                           std::vector<uint8_t>(event.data + 4, event.data + event.data_size)};
        guiio_Free(buffer);
        if (message.id == GUI_SENT_MARK) {
            return messages;
        }
        messages.push_back(message);
    }
}

class GuiLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/mnt/data"));
        make_dirs(root.path("/run"));
        make_dirs(root.path("/tmp"));
        ASSERT_EQ(parameter_Init(), 0);
        const char *recorder = "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n";
        root.script("/opt/vrd/crank.sh", recorder);
        root.script("/usr/bin/env", std::string(recorder) + "echo 'GUI 4.2.1'\n");
    }
    void TearDown() override
    {
        gui_link_remove(gui_out);
        parameter_Deinit();
    }

    // Plays the engine's side: creates "tarvel_OUT" so that the link connects at once.
    void start_link()
    {
        gui_out = guiio_Open("tarvel_OUT", GUIIO_RECEIVE);
        ASSERT_NE(gui_out, nullptr);
        tarvel_Init();
        for (int i = 0; i < 100000 && !tarvel_Is_Ready(); ++i) {
            usleep(100); // the receive thread connects on its own
        }
        ASSERT_EQ(tarvel_Is_Ready(), 1);
    }

    // The next event the link sent to the GUI.
    guiio_Event_t next_out(guiio_Buffer_t **keep)
    {
        guiio_Event_t event = {};
        EXPECT_GT(guiio_Receive(gui_out, keep), 0);
        EXPECT_EQ(guiio_Decode(*keep, &event), 0);
        return event;
    }

    // Sends raw event data on "tarvel_IN" as the GUI would.
    void gui_send(const std::vector<uint8_t> &data, const char *name = "tarvel_message")
    {
        guiio_Channel_t *in = guiio_Open("tarvel_IN", GUIIO_SEND_NONBLOCK);
        ASSERT_NE(in, nullptr);
        guiio_Buffer_t *buffer = guiio_Encode("Application", name, "", data.data(), data.size());
        ASSERT_EQ(guiio_Send(in, buffer), 0);
        guiio_Free(buffer);
        guiio_Close(in);
    }

    // Waits until the receive thread has queued n messages.
    static void wait_queued(int n)
    {
        for (int i = 0; i < 10000000 && tarvel_Queued() < n; ++i) {
            std::this_thread::yield();
        }
        ASSERT_EQ(tarvel_Queued(), n);
    }

    TempBoardRoot root;
    LogCapture log;
    guiio_Channel_t *gui_out = nullptr;
};
