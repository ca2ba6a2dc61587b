// The fake GUI program as a test's child on the test's board root, standing in for the colour
// display's GUI engine: it must listen before Kestrin starts, which connects to it at start-up; it
// takes action lines ("login Ann 42", "logout", "command 13") and ends, removing its channel, at the
// end of its input. What it prints is read and dropped. The machine's end of the link outlives the
// processes, so both queues are removed once the program has ended. Test programs only (the
// fakegui_process target names the program).
#pragma once

#include "board_processes.h"
#include "guiio.h"

#include <memory>
#include <string>

class FakeGuiProcess {
public:
    explicit FakeGuiProcess(int wait_ms) : child_(new Ready_Child({FAKEGUI_PROGRAM}, wait_ms)) {}
    ~FakeGuiProcess()
    {
        child_.reset();
        guiio_Remove("tarvel_OUT");
        guiio_Remove("tarvel_IN");
    }
    FakeGuiProcess(const FakeGuiProcess &) = delete;
    FakeGuiProcess &operator=(const FakeGuiProcess &) = delete;

    bool ready() const { return child_->ready(); }
    // One action line, as typed into the fake GUI.
    bool say(const std::string &action) { return child_->say(action); }

private:
    std::unique_ptr<Ready_Child> child_;
};
