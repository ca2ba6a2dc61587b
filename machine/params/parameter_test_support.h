// Test fixture of the parameter store's tests: a temporary board root with the parameter file
// under it, a log capture, and a way to count saves and notifications without a running agent.
//
// The pid file names this test process, which is not the agent, so every notification shows as
// one "could not signal corvatel" log line; every save renames a new file into place, so the
// file's inode changes.
#pragma once

#include "json_testing.h"
#include "log.h"
#include "parameter.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

class ParameterStoreTest : public ::testing::Test {
protected:
    static constexpr const char *FILE_PATH = "/mnt/data/parameters.json";

    void SetUp() override
    {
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
    void save()
    {
        pthread_mutex_lock(&parameter_Mutex);
        parameter_Save();
        pthread_mutex_unlock(&parameter_Mutex);
    }

    TempBoardRoot board;
    LogCapture log;
};
