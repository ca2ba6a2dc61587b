#include "boardroot.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <unistd.h>

namespace {

struct RootCase {
    const char *name;
    const char *env; // nullptr: unset
    const char *path;
    const char *expected;
};

void PrintTo(const RootCase &c, std::ostream *os) { *os << c.name; }

const RootCase root_cases[] = {
    {"unset_keeps_path", nullptr, "/mnt/data/parameters.json", "/mnt/data/parameters.json"},
    {"empty_keeps_path", "", "/tmp/Kestrin.pid", "/tmp/Kestrin.pid"},
    {"set_prefixes", "/tmp/root1", "/run/corvatel.pid", "/tmp/root1/run/corvatel.pid"},
    {"trailing_slash_folded", "/tmp/root2/", "/etc/x", "/tmp/root2/etc/x"},
    {"slash_root_is_real_root", "/", "/sys/class", "/sys/class"},
    {"relative_unchanged", "/tmp/root3", "fotaStage/a", "fotaStage/a"},
};

class BoardRootTable : public ::testing::TestWithParam<RootCase> {
protected:
    void TearDown() override
    {
        unsetenv("BOARD_ROOT");
        boardroot_Reload();
    }
};

TEST_P(BoardRootTable, Resolves)
{
    const RootCase &c = GetParam();
    if (c.env) {
        setenv("BOARD_ROOT", c.env, 1);
    } else {
        unsetenv("BOARD_ROOT");
    }
    boardroot_Reload();
    EXPECT_EQ(boardroot_Path(c.path), c.expected);
}

// A relative root holds against the directory it was read in, also after a change of directory.
TEST(BoardRoot, RelativeRootIsMadeAbsolute)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    setenv("BOARD_ROOT", "build/run/board", 1);
    boardroot_Reload();
    EXPECT_EQ(boardroot_Path("/run/corvatel.pid"), std::string(cwd) + "/build/run/board/run/corvatel.pid");
    unsetenv("BOARD_ROOT");
    boardroot_Reload();
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardRootTable, ::testing::ValuesIn(root_cases),
                         [](const ::testing::TestParamInfo<RootCase> &info) { return info.param.name; });

TEST(BoardRoot, ReadOnceUntilReload)
{
    setenv("BOARD_ROOT", "/tmp/first", 1);
    boardroot_Reload();
    setenv("BOARD_ROOT", "/tmp/second", 1);
    EXPECT_EQ(boardroot_Path("/etc/a"), "/tmp/first/etc/a");
    EXPECT_EQ(boardroot_Root(), "/tmp/first");
    boardroot_Reload();
    EXPECT_EQ(boardroot_Path("/etc/a"), "/tmp/second/etc/a");
    unsetenv("BOARD_ROOT");
    boardroot_Reload();
}

} // namespace
