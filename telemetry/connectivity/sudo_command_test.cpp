// The agent's root commands on a temporary board root, under a sudo stand-in that does what sudo
// does with its command: runs it as a child and passes a SIGTERM on to it (a SIGKILL, which no
// process can pass on, ends sudo alone).
#include "sudo_command.h"

#include "cmdrun.h"
#include "connectivity_fixtures.h"

#include <gtest/gtest.h>

namespace {

TEST(SudoCommand, ACommandIsRunThroughSudoAndEndedAtItsLimit)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    lay_recorder(root, "/usr/bin/sudo",
                 "trap 'kill -TERM \"$child\"' TERM\n"
                 "\"$BOARD_ROOT$1\" &\n"
                 "child=$!\n"
                 // A wait that the trap cuts short is waited again while the child runs; once it
                 // has ended, wait gives its status (also when the shell reaped it before).
                 "until wait \"$child\"; status=$?; ! kill -0 \"$child\" 2>/dev/null; do :; done\n"
                 "exit \"$status\"\n");
    lay_hang(root, "/bin/hang");
    root.script("/usr/sbin/quick", "exit 3\n");
    root.script("/usr/sbin/hanging", "exec \"$BOARD_ROOT/bin/hang\" 600\n");
    const struct {
        const char *program;
        int status;
        const char *line; // the error line, "" none
    } rows[] = {
        {"/usr/sbin/quick", 3, ""},
        {"/usr/sbin/hanging", CMD_TIMED_OUT, "Command /usr/sbin/hanging did not end within 3000 ms: ended"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.program);
        LogCapture log;
        // The limit leaves the stand-in time to set its trap, also on a loaded machine.
        EXPECT_EQ(sudo_Run({row.program}, 3000), row.status);
        EXPECT_EQ(log.texts(), *row.line ? std::vector<std::string>{row.line} : std::vector<std::string>{});
        // The root command under sudo went too.
        EXPECT_EQ(running(root, "/bin/hang"), 0);
    }
    EXPECT_EQ(root.read("/tmp/argv.log"), "sudo </usr/sbin/quick>\nsudo </usr/sbin/hanging>\n");
}

} // namespace
