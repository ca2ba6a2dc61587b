// Lays a fake board into a folder for a host run: fakeboard <folder>
#include "fakeboard.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fakeboard <folder>\n");
        return 2;
    }
    make_dirs(argv[1]);
    FakeBoard board(argv[1]);
    board.add_host_run_extras();
    return 0;
}
