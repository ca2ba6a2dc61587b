#include "set_watchdog.h"

#include "log.h"

namespace {

enum { MAIN, FOTA, SIG_HDLR, NET_MGR, WORKER, AZURE_SDK, FEEDER_COUNT };

} // namespace

Set_Watchdog::Set_Watchdog(Settings_Writer_Iface *flag_writer, std::string thread_name, std::mutex *lock)
    : writer(flag_writer), name(std::move(thread_name)), serialise(lock)
{
}

int Set_Watchdog::feed()
{
    std::unique_lock<std::mutex> guard;
    if (serialise) {
        guard = std::unique_lock<std::mutex>(*serialise);
    }
    std::string err;
    int rc = writer->write(err, "/pipe/telem_watchdog/" + name, "true");
    if (rc != 0) {
        log_Syslog(LOG_ERR, "Write flag failed: <%s>", err.c_str());
        return -1;
    }
    return 0;
}

// One name's writer: its own transport and back-off, the writer on them, and the lock of its feeds.
struct Watchdog_Feeders::Writer {
    explicit Writer(const Service_Address &address)
        : backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER),
          writer(address.host, address.port, &transfer, WS_RESOURCE_NONE, "/data", &backoff, WS_NO_SPLIT)
    {
    }

    Curl_Data_Transfer transfer;
    Exp_Backoff backoff;
    WS_Parameters writer;
    std::mutex lock;
};

Watchdog_Feeders::Watchdog_Feeders(const Service_Address &address)
{
    for (auto &writer : writers) {
        writer = std::make_unique<Writer>(address);
    }
}

Watchdog_Feeders::~Watchdog_Feeders() = default;

Set_Watchdog Watchdog_Feeders::make(int which, const char *name)
{
    return Set_Watchdog(&writers[which]->writer, name, &writers[which]->lock);
}

Set_Watchdog Watchdog_Feeders::make_watchdog_main()
{
    return make(MAIN, "main");
}

Set_Watchdog Watchdog_Feeders::make_watchdog_fota()
{
    return make(FOTA, "fota");
}

Set_Watchdog Watchdog_Feeders::make_watchdog_sig_hdlr()
{
    return make(SIG_HDLR, "sig_hdlr");
}

Set_Watchdog Watchdog_Feeders::make_watchdog_net_mgr()
{
    return make(NET_MGR, "net_mgr");
}

Set_Watchdog Watchdog_Feeders::make_watchdog_worker()
{
    return make(WORKER, "worker");
}

Set_Watchdog Watchdog_Feeders::make_watchdog_azure_sdk()
{
    return make(AZURE_SDK, "azure_sdk");
}

static_assert(FEEDER_COUNT == 6, "one writer per feeder name");
