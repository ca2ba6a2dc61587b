// Board files and outside programs of the factory test tool, on a temporary board root.
#include "board_io.h"

#include "fakeboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(BoardFiles, OnlyExistingFilesAreWrittenAndNumbersRead)
{
    TempBoardRoot root;
    root.write("/sys/attr", "old text that is longer\n");
    EXPECT_TRUE(write_board_file("/sys/attr", "42"));
    EXPECT_EQ(root.read("/sys/attr"), "42");
    EXPECT_FALSE(write_board_file("/sys/missing", "1"));
    EXPECT_FALSE(root.exists("/sys/missing"));

    const struct {
        const char *content;
        bool read;
        long value;
    } cases[] = {{"1400\n", true, 1400}, {"  -3 x", true, -3}, {"", false, 0}, {"x1", false, 0}};
    for (const auto &c : cases) {
        root.write("/sys/value", c.content);
        long value = 0;
        EXPECT_EQ(read_board_int("/sys/value", &value), c.read) << c.content;
        EXPECT_EQ(value, c.value) << c.content;
    }
    long untouched = 5;
    EXPECT_FALSE(read_board_int("/sys/none", &untouched));
}

TEST(BoardFiles, ReadGpioMakesTheLineAnInput)
{
    FakeBoard board;
    board.add_factory_test_extras();
    board.add_gpio(497, "out", "1");
    EXPECT_EQ(read_gpio(497), 1);
    EXPECT_EQ(board.gpio_direction(497), "in");
    EXPECT_EQ(board.get("/sys/class/gpio/unexport"), "497");
    EXPECT_EQ(board.get("/sys/class/gpio/export"), "497");
    board.remove_gpio(497);
    EXPECT_EQ(read_gpio(497), 0);
}

// Points descriptor fd at a file while it lives.
class Redirect {
public:
    Redirect(int fd, const std::string &path) : fd_(fd), saved_(dup(fd))
    {
        int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(file, fd);
        close(file);
    }
    ~Redirect()
    {
        dup2(saved_, fd_);
        close(saved_);
    }

private:
    int fd_;
    int saved_;
};

TEST(Commands, AQuietCommandsOutputIsThrownAwayAndTheToolsOwnComesBack)
{
    TempBoardRoot root;
    root.script("/bin/noisy", "echo out; echo err >&2; echo \"$1\" > \"$BOARD_ROOT/ran\"");
    {
        Redirect out(STDOUT_FILENO, root.path("/stdout"));
        Redirect err(STDERR_FILENO, root.path("/stderr"));
        run_command_quietly({"noisy", "quietly"});
        ASSERT_EQ(write(STDOUT_FILENO, "mine\n", 5), 5);
        ASSERT_EQ(write(STDERR_FILENO, "mine too\n", 9), 9);
        run_command({"noisy", "aloud"});
    }
    EXPECT_EQ(root.read("/stdout"), "mine\nout\n");
    EXPECT_EQ(root.read("/stderr"), "mine too\nerr\n");
    EXPECT_EQ(root.read("/ran"), "aloud\n");
}

} // namespace
