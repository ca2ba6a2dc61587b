// Lays a fake board into a folder for a host run: fakeboard <folder>
#include "fakeboard.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fakeboard <folder>\n");
        return 2;
    }
    make_dirs(argv[1]);
    FakeBoard board(argv[1]);
    board.add_host_run_extras();
    board.add_factory_test_extras();
    board.add_host_run_settings();
    board.add_host_run_process_files();
    // The key device of a host run is a fifo: the run holds it open, and key records written to
    // it reach the application.
    std::string keys = std::string(argv[1]) + "/dev/input/event0";
    unlink(keys.c_str());
    if (mkfifo(keys.c_str(), 0600) != 0) {
        std::perror("fakeboard: key fifo");
        return 1;
    }
    return 0;
}
