#include "candriver.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex; // load and open come from start-up, but keep them whole against each other
codriver_Library_t g_library = {};
bool g_loaded = false;

} // namespace

const codriver_Library_t *canDriver_Load(const char *path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_loaded)
        return &g_library;
    char error[512] = "";
    if (codriver_Load(path, &g_library, error, sizeof error) != 0) {
        std::fprintf(stderr, "%s\n", error);
        g_library = codriver_Library_t{};
        return nullptr;
    }
    g_loaded = true;
    return &g_library;
}

canDriver_Port_t *canDriver_Open(cocan_Board_t *board, conode_Node_t *node, cocan_Raw_Frame_Hook_t hook) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_loaded || !g_library.open) {
        std::fputs("CanOpen : Can Driver dll not loaded\n", stderr);
        return nullptr;
    }
    canDriver_Port_t *port = codriver_Open(&g_library, board, node, hook);
    if (!port) {
        std::printf("CanOpen : Cannot open board {busname='%s',baudrate='%s'}\n", board->busname, board->baudrate);
        std::fflush(stdout);
    }
    return port;
}

uint8_t canDriver_Send(canDriver_Port_t *port, const cocan_Frame_t *frame) {
    return codriver_Send(port, frame);
}
