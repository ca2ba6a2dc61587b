#include "iothub.h"

#include "clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <openssl/ssl.h>

namespace {

std::atomic<int> init_count{0};
std::once_flag library_once;

// How long the end of the process waits for the threads still at work: a name lookup gives up
// after the resolver's time-out, a TPM signature after the TPM's.
const auto EXIT_WAIT = std::chrono::seconds(5);

struct Workers {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

// Never destroyed: a thread that outlasts the wait at the process's end still counts itself out.
Workers &workers()
{
    static Workers *const all = new Workers;
    return *all;
}

void wait_for_workers_at_exit()
{
    Workers &all = workers();
    std::unique_lock<std::mutex> lock(all.mutex);
    all.ended.wait_for(lock, EXIT_WAIT, [&all] { return all.running == 0; });
}

// 0 until read from the environment or set.
std::atomic<double> time_scale{0.0};

} // namespace

int IoTHub_Init(void)
{
    std::call_once(library_once, [] {
        OPENSSL_init_ssl(0, nullptr);
        // Set up after the TLS library's own exit handler, so it runs before that one.
        workers();
        std::atexit(wait_for_workers_at_exit);
    });
    init_count++;
    return 0;
}

void IoTHub_Deinit(void)
{
    int count = init_count.load();
    while (count > 0 && !init_count.compare_exchange_weak(count, count - 1)) {
    }
}

void hubclient_Worker_Started()
{
    Workers &all = workers();
    std::lock_guard<std::mutex> guard(all.mutex);
    all.running++;
}

void hubclient_Worker_Ended()
{
    Workers &all = workers();
    std::lock_guard<std::mutex> guard(all.mutex);
    all.running--;
    all.ended.notify_all();
}

bool hubclient_Is_Initialised()
{
    return init_count.load() > 0;
}

const char *IoTHubClient_GetVersionString(void)
{
    return "hubclient-1.0.0";
}

double hubclient_Time_Scale()
{
    double scale = time_scale.load();
    if (scale == 0.0) {
        const char *text = std::getenv("HUBCLIENT_TIME_SCALE");
        scale = text != nullptr ? std::strtod(text, nullptr) : 1.0;
        if (!(scale >= 1.0)) {
            scale = 1.0;
        }
        double unset = 0.0;
        if (!time_scale.compare_exchange_strong(unset, scale)) {
            scale = unset;
        }
    }
    return scale;
}

void hubclient_Set_Time_Scale(double scale)
{
    time_scale.store(scale >= 1.0 ? scale : 1.0);
}

int64_t hubclient_Scaled_ms(int64_t milliseconds)
{
    if (milliseconds <= 0) {
        return 0;
    }
    const int64_t scaled = static_cast<int64_t>(static_cast<double>(milliseconds) / hubclient_Time_Scale());
    return scaled > 0 ? scaled : 1;
}

void ThreadAPI_Sleep(unsigned int milliseconds)
{
    clock_Sleep_us(static_cast<uint64_t>(hubclient_Scaled_ms(milliseconds)) * 1000);
}
