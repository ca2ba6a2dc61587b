// Fixture of the GUI link's tests: a temporary board root with the parameter store, recording
// scripts for the engine restart and the version read, and the engine's side of both channels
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

class GuiLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/mnt/data"));
        make_dirs(root.path("/run"));
        make_dirs(root.path("/tmp"));
        ASSERT_EQ(parameter_Init(), 0);
        const char *recorder = "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n";
        root.script("/usr/bin/pkill", recorder);
        root.script("/bin/dd", recorder);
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
