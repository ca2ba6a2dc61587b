// The factory of the agent's clients of the machine application's web service.
//
// Every client it makes comes with an HTTP transfer and an exponential back-off of its own (1 s to
// 16 s, capped, with jitter), so a client and its back-off, which keep state between calls (the
// reader's path, the back-off's steps), belong to whoever asked for them and to nobody else. The
// rule of the agent: one client per resource and per thread that uses it; a thread never borrows
// another thread's client. The composition root and the composition objects ask here for each
// thread's clients instead of building transfer, back-off and client by hand.
//
// Service_Clients keeps what it makes until it is destroyed (in reverse order of making), so the
// clients live as long as the composition that owns the factory. Making clients is for the thread
// that builds the graph (main, or a test); the clients are then used by the threads they were made
// for. No lock.
#pragma once

#include "machine_service.h"
#include "ws_images.h"
#include "ws_parameters.h"

#include <memory>
#include <string>
#include <vector>

class Service_Clients {
public:
    explicit Service_Clients(const Service_Address &service = machine_service_address());
    ~Service_Clients();
    Service_Clients(const Service_Clients &) = delete;
    Service_Clients &operator=(const Service_Clients &) = delete;

    // A reader of the resource at the JSON pointer (and a writer of any path), for one thread.
    WS_Parameters *make_client(WS_Resource resource, const std::string &path = "/data", int split_limit = WS_NO_SPLIT);
    // A writer of image requests whose last path segment is the action ("update", "reboot"), for
    // one thread.
    WS_Images *make_images_writer(const std::string &action);

    const Service_Address &address() const { return service; }

private:
    struct Made;

    Service_Address service;
    std::vector<std::unique_ptr<Made>> made;
};
