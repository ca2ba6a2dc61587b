// Test links of the cloud object shared by the command tests that run it against the fake cloud: a
// registrar that always succeeds and a parameter writer that tells when the device client reports
// itself connected.
#pragma once

#include "interfaces.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

class Accepting_Registrar : public Register_TPM_Iface {
public:
    int run_register(const std::string &) override { return 0; }
};

// Tells when the device client reports itself connected (it is subscribed from then on).
class Connected_Writer : public Settings_Writer_Iface {
public:
    int write(std::string &, const std::string &path, const std::string &value) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        connected = connected || (path == "/parameters/Telemetry/EndpointConnected" && !value.empty());
        changed.notify_all();
        return 0;
    }
    bool wait_connected()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return connected; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
};
