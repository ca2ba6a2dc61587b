#include "set_watchdog.h"

#include "log.h"

Set_Watchdog::Set_Watchdog(Settings_Writer_Iface *flag_writer, std::string thread_name)
    : writer(flag_writer), name(std::move(thread_name))
{
}

int Set_Watchdog::feed()
{
    std::string err;
    int rc = writer->write(err, "/pipe/telem_watchdog/" + name, "true");
    if (rc != 0) {
        log_Syslog(LOG_ERR, "Write flag failed: <%s>", err.c_str());
        return -1;
    }
    return 0;
}

Watchdog_Feeders::Watchdog_Feeders(const Service_Address &address) : clients(address)
{
}

Watchdog_Feeders::~Watchdog_Feeders() = default;

Set_Watchdog Watchdog_Feeders::make(const char *name)
{
    return Set_Watchdog(clients.make_client(WS_RESOURCE_NONE), name);
}

Set_Watchdog Watchdog_Feeders::make_watchdog_main()
{
    return make("main");
}

Set_Watchdog Watchdog_Feeders::make_watchdog_fota()
{
    return make("fota");
}

Set_Watchdog Watchdog_Feeders::make_watchdog_sig_hdlr()
{
    return make("sig_hdlr");
}

Set_Watchdog Watchdog_Feeders::make_watchdog_net_mgr()
{
    return make("net_mgr");
}

Set_Watchdog Watchdog_Feeders::make_watchdog_worker()
{
    return make("worker");
}

Set_Watchdog Watchdog_Feeders::make_watchdog_azure_sdk()
{
    return make("azure_sdk");
}
