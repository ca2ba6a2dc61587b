// The board's processes among this host's: real processes running copies of the host's sleep,
// one from inside the board root and ones of the same name from outside it.
#include "boardproc.h"

#include "boardroot.h"
#include "testsupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A process running a copy of the host's sleep at a host path, ended and reaped with the object.
class Sleeper {
public:
    explicit Sleeper(const std::string &program)
    {
        copy_file("/bin/sleep", program);
        pid_ = start_program({program, "1000"});
        EXPECT_GT(pid_, 0) << program;
    }
    ~Sleeper() { end(); }
    int pid() const { return pid_; }
    void end()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    int pid_ = -1;
};

bool has(const std::vector<int> &pids, int pid)
{
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(BoardProcesses, OnlyProcessesRunningAProgramOfTheBoardAreTheBoards)
{
    TempBoardRoot outside; // a host folder of its own, beside the board's
    const std::string host_program = outside.path("/usr/bin/sbengine");
    TempBoardRoot board;
    Sleeper inside(board.path("/opt/vrd/sbengine"));
    Sleeper host(host_program);
    Sleeper other(board.path("/usr/bin/other"));

    std::string name;
    EXPECT_EQ(boardproc_Check(inside.pid(), &name), BOARDPROC_BOARD);
    EXPECT_EQ(name, "sbengine");
    EXPECT_EQ(boardproc_Check(host.pid()), BOARDPROC_FOREIGN);
    EXPECT_EQ(boardproc_Check(getpid()), BOARDPROC_FOREIGN); // this test program
    EXPECT_EQ(boardproc_Check(1), BOARDPROC_FOREIGN);
    const std::vector<int> found = boardproc_Find("sbengine");
    EXPECT_EQ(found, std::vector<int>{inside.pid()});
    EXPECT_EQ(boardproc_Find("other"), std::vector<int>{other.pid()});

    // A process that has ended and been reaped is gone; so are pids no process can have.
    const int ended = inside.pid();
    inside.end();
    for (int pid : {ended, 0, -1}) {
        EXPECT_EQ(boardproc_Check(pid), BOARDPROC_GONE) << pid;
    }
    EXPECT_TRUE(boardproc_Find("sbengine").empty());

    // On the board itself every process is the board's.
    unsetenv("BOARD_ROOT");
    boardroot_Reload();
    EXPECT_EQ(boardproc_Check(host.pid(), &name), BOARDPROC_BOARD);
    EXPECT_EQ(name, "sbengine");
    EXPECT_TRUE(has(boardproc_Find("sbengine"), host.pid()));
    setenv("BOARD_ROOT", board.root().c_str(), 1);
    boardroot_Reload();
}

// A process runs a program file when its executable is that very file: a file put in its place
// since (renamed over it, as an installation does) is another program.
TEST(BoardProcesses, AProcessRunsTheFileItWasStartedFromNotOneOfTheSameName)
{
    TempBoardRoot board;
    const std::string program = board.path("/opt/vrd/corvatel");
    Sleeper running(program);
    std::string named;
    EXPECT_TRUE(boardproc_Runs_File(running.pid(), program, &named));
    EXPECT_EQ(named.substr(named.rfind('/')), "/corvatel");
    copy_file("/bin/sleep", program + ".new");
    ASSERT_EQ(rename((program + ".new").c_str(), program.c_str()), 0);
    EXPECT_FALSE(boardproc_Runs_File(running.pid(), program, &named));
    EXPECT_EQ(named.substr(named.rfind('/')), "/corvatel (deleted)");
    running.end();
    EXPECT_FALSE(boardproc_Runs_File(running.pid(), program, &named));
    EXPECT_EQ(named, "");
}

TEST(BoardProcesses, ABoardRootNamedThroughALinkIsTheSameFolder)
{
    TempBoardRoot board;
    Sleeper inside(board.path("/opt/vrd/corvatel"));
    TempBoardRoot holder;
    const std::string link = holder.path("/board");
    ASSERT_EQ(symlink(board.root().c_str(), link.c_str()), 0);
    setenv("BOARD_ROOT", link.c_str(), 1);
    boardroot_Reload();
    std::string name;
    EXPECT_EQ(boardproc_Check(inside.pid(), &name), BOARDPROC_BOARD);
    EXPECT_EQ(name, "corvatel");
    // A folder whose name only begins like the board root's is not inside it.
    TempBoardRoot neighbour;
    Sleeper beside(neighbour.root() + "x/opt/vrd/corvatel");
    setenv("BOARD_ROOT", neighbour.root().c_str(), 1);
    boardroot_Reload();
    EXPECT_EQ(boardproc_Check(beside.pid()), BOARDPROC_FOREIGN);
    remove_tree(neighbour.root() + "x");
}

} // namespace
