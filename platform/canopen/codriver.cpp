/*
 * Connects CANopen nodes to a CAN driver library found at run time, through a fixed table of port
 * records that each pair a driver handle with a node and a thread. Incoming frames pass from the
 * driver through receive_loop into the node, and outgoing ones from the node through codriver_Send
 * to the driver. ports_mutex covers the search for a free record, the stack mutex covers the node.
 * Load precedes open, and close precedes unload.
 */
#include "codriver.h"

#include "conode.h"
#include "cotimer.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>

namespace {

std::mutex ports_mutex;
codriver_Port_t ports[CODRIVER_PORTS];

void receive_loop(codriver_Port_t *port)
{
    cocan_Frame_t frame;
    while (port->used.load()) {
        std::memset(&frame, 0, sizeof(frame));
        if (port->library->receive(port->handle, &frame) != 0) {
            break;
        }
        // The lock is taken after receive returns, so a thread blocked on a quiet bus keeps nobody
        // else out. The count rises under the same lock as the dispatch, so another thread holding
        // the mutex never sees a frame half dispatched.
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        conode_Process_Frame(port->node, &frame);
        port->dispatched.fetch_add(1);
    }
}

void *symbol(void *dl, const char *name, char *error, size_t error_size)
{
    // Clears any older loader error, so that the text read below belongs to this lookup.
    dlerror();
    void *found = dlsym(dl, name);
    if (found == nullptr) {
        const char *text = dlerror();
        std::snprintf(error, error_size, "%s", text != nullptr ? text : name);
    }
    return found;
}

} // namespace

int codriver_Load(const char *path, codriver_Library_t *library, char *error, size_t error_size)
{
    std::memset(library, 0, sizeof(*library));
    void *dl = dlopen(path, RTLD_LAZY);
    if (dl == nullptr) {
        const char *text = dlerror();
        std::snprintf(error, error_size, "%s", text != nullptr ? text : path);
        return -1;
    }
    void *receive = symbol(dl, COCAN_RECEIVE_NAME, error, error_size);
    // Each lookup runs only if the one before succeeded, so error keeps the first missing name and
    // a non-null close proves that all five were found.
    void *send = receive ? symbol(dl, COCAN_SEND_NAME, error, error_size) : nullptr;
    void *open = send ? symbol(dl, COCAN_OPEN_NAME, error, error_size) : nullptr;
    void *baud = open ? symbol(dl, COCAN_CHANGE_BAUD_RATE_NAME, error, error_size) : nullptr;
    void *close = baud ? symbol(dl, COCAN_CLOSE_NAME, error, error_size) : nullptr;
    if (close == nullptr) {
        dlclose(dl);
        return -1;
    }
    library->dl = dl;
    library->receive = reinterpret_cast<cocan_Receive_t>(receive);
    library->send = reinterpret_cast<cocan_Send_t>(send);
    library->open = reinterpret_cast<cocan_Open_t>(open);
    library->change_baud_rate = reinterpret_cast<cocan_Change_Baud_Rate_t>(baud);
    library->close = reinterpret_cast<cocan_Close_t>(close);
    dlerror();
    library->frame_pending = reinterpret_cast<cocan_Frame_Pending_t>(dlsym(dl, COCAN_FRAME_PENDING_NAME));
    return 0;
}

void codriver_Unload(codriver_Library_t *library)
{
    if (library->dl != nullptr) {
        dlclose(library->dl);
    }
    std::memset(library, 0, sizeof(*library));
}

codriver_Port_t *codriver_Open(const codriver_Library_t *library, cocan_Board_t *board,
                               conode_Node_t *node, cocan_Raw_Frame_Hook_t hook)
{
    if (library == nullptr || library->open == nullptr) {
        return nullptr;
    }
    codriver_Port_t *port = nullptr;
    {
        std::lock_guard<std::mutex> lock(ports_mutex);
        for (codriver_Port_t &candidate : ports) {
            // A record being closed has used at 0 but keeps its thread pointer until the join is
            // done, so both must be clear before it is taken again.
            if (!candidate.used.load() && candidate.receive_thread == nullptr) {
                port = &candidate;
                port->used.store(1);
                break;
            }
        }
    }
    if (port == nullptr) {
        return nullptr;
    }
    void *handle = library->open(board, node, hook);
    if (handle == nullptr) {
        port->used.store(0);
        return nullptr;
    }
    // The record is filled before the node is attached and the thread started, because both use
    // these fields from then on. The count restarts at 0 to match a new handle's count of taken
    // frames.
    port->dispatched.store(0);
    port->handle = handle;
    port->node = node;
    port->library = library;
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        conode_Port_Set(node, codriver_Send, port, codriver_Frame_Pending);
    }
    port->receive_thread = new std::thread(receive_loop, port);
    pthread_setname_np(port->receive_thread->native_handle(), "can_receive");
    return port;
}

uint8_t codriver_Send(void *port, const cocan_Frame_t *frame)
{
    codriver_Port_t *p = static_cast<codriver_Port_t *>(port);
    if (p == nullptr || p->handle == nullptr) {
        return 1;
    }
    return p->library->send(p->handle, frame);
}

uint8_t codriver_Frame_Pending(void *port)
{
    codriver_Port_t *p = static_cast<codriver_Port_t *>(port);
    if (p == nullptr || p->handle == nullptr || p->library->frame_pending == nullptr) {
        return 0;
    }
    uint32_t taken = 0;
    uint8_t waiting = p->library->frame_pending(p->handle, &taken);
    // With nothing waiting in the driver, taken 5 against dispatched 4 still gives 1: the fifth
    // frame is read but its dispatch has not been counted.
    return waiting != 0 || taken != p->dispatched.load() ? 1 : 0;
}

void codriver_Close(codriver_Port_t *port)
{
    if (port == nullptr || !port->used.load()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        conode_Port_Set(port->node, nullptr, nullptr, nullptr);
    }
    // Clearing used ends the loop at its next test, and closing the handle wakes a receive that is
    // blocked; without that the join could wait forever. The stack mutex is already released here,
    // since the thread may need it to finish its last dispatch.
    port->used.store(0);
    port->library->close(port->handle);
    port->receive_thread->join();
    delete port->receive_thread;
    std::lock_guard<std::mutex> lock(ports_mutex);
    port->handle = nullptr;
    port->node = nullptr;
    port->library = nullptr;
    port->receive_thread = nullptr; // the record is free again
}
