// Test fixture of the parameter store's tests: a temporary board root with the parameter file
// under it, a log capture, and a way to count saves and notifications without a running agent.
//
// The pid file names this test process, which is not the agent, so every notification shows as
// one "could not signal corvatel" log line; every save renames a new file into place, so the
// file's inode changes. SaveHold stops the thread that writes the file just before it writes, as
// a slow disk would, until the test lets it go.
#pragma once

#include "composition.h"
#include "json_testing.h"
#include "log.h"
#include "parameter.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// While one lives, every save of the parameter file stops before its write until release(); each
// stopped write counts as entered. The destructor lets every write go. One at a time; its state is
// static, so a writer that leaves the hook late never touches a destroyed object.
class SaveHold {
public:
    SaveHold()
    {
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().active = true;
            state().released = false;
            state().entered = 0;
        }
        parameter_Save_Hook_Set(&SaveHold::hook);
    }
    ~SaveHold()
    {
        parameter_Save_Hook_Set(nullptr);
        std::lock_guard<std::mutex> lock(state().mutex);
        state().active = false;
        state().changed.notify_all();
    }
    SaveHold(const SaveHold &) = delete;
    SaveHold &operator=(const SaveHold &) = delete;

    // Waits until `count` writes have come to the hold (false after 30 s: a failure, not a wait).
    bool wait_entered(int count)
    {
        std::unique_lock<std::mutex> lock(state().mutex);
        return state().changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return state().entered >= count; });
    }
    int entered()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().entered;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().released = true;
        state().changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int entered = 0;
        bool released = false;
        bool active = false;
    };
    static State &state()
    {
        static State held;
        return held;
    }
    static void hook()
    {
        std::unique_lock<std::mutex> lock(state().mutex);
        if (!state().active) {
            return;
        }
        ++state().entered;
        state().changed.notify_all();
        state().changed.wait(lock, [] { return state().released || !state().active; });
    }
};

class ParameterStoreTest : public ::testing::Test {
protected:
    static constexpr const char *FILE_PATH = "/mnt/data/parameters.json";

    void SetUp() override
    {
        composition_Hooks_Register(); // the service rooms' functions behind the hooks
        make_dirs(board.path("/mnt/data"));
        board.write("/run/corvatel.pid", std::to_string(getpid()) + "\n");
    }

    void TearDown() override { parameter_Deinit(); }

    // Starts the store, with a parameter file of the given content when one is given.
    void init(const char *file = nullptr)
    {
        if (file != nullptr) {
            board.write(FILE_PATH, file);
        }
        ASSERT_EQ(parameter_Init(), 0);
    }

    std::string file() const { return board.read(FILE_PATH); }

    // Inode of the parameter file, 0 when there is none: it changes with every save.
    ino_t file_inode() const
    {
        struct stat info;
        return stat(board.path(FILE_PATH).c_str(), &info) == 0 ? info.st_ino : 0;
    }

    int notifications() const
    {
        int count = 0;
        for (const std::string &text : log.texts()) {
            count += text.rfind("could not signal corvatel", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    // Saves the whole store now, as a setter does.
    void save() { parameter_Save(); }

    TempBoardRoot board;
    LogCapture log;
};
