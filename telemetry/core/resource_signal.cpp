#include "resource_signal.h"

#include "notifysig.h"
#include "log.h"
#include "observer_arg.h"
#include "set_watchdog.h"

#include <csignal>
#include <ctime>
#include <vector>

Resource_Signal::Resource_Signal(Settings_Reader_Iface *reader)
    : payloads{{RESOURCE_PARAMETERS, &parameters_payload},
               {RESOURCE_IMAGES, &images_payload},
               {RESOURCE_EVENTS, &events_payload}},
      events_reader(reader)
{
}

void Resource_Signal::notify(int)
{
}

void Resource_Signal::dispatch(int code)
{
    switch (code) {
    case RESOURCE_PARAMETERS:
        log_Syslog(LOG_DEBUG, "Signal rec'd parameter updated");
        notify_observers(RESOURCE_PARAMETERS);
        break;
    case RESOURCE_IMAGES:
        log_Syslog(LOG_DEBUG, "Signal rec'd image updated");
        notify_observers(RESOURCE_IMAGES);
        break;
    case RESOURCE_EVENTS: {
        log_Syslog(LOG_DEBUG, "Signal rec'd event updated");
        events_reader->set_path("/data");
        std::string document;
        if (events_reader->read(document) == 0) {
            events_payload = document;
        }
        notify_observers(RESOURCE_EVENTS);
        break;
    }
    case RESOURCE_POWER_LOSS:
        log_Syslog(LOG_EMERG, "Power loss");
        break;
    case RESOURCE_PIPE:
        log_Syslog(LOG_DEBUG, "Signal rec'd pipe updated");
        notify_observers(RESOURCE_PIPE);
        break;
    default:
        log_Syslog(LOG_DEBUG, "Signal rec'd other updated: %d", code);
        break;
    }
}

void Resource_Signal::notify_observers(int resource)
{
    auto payload = payloads.find(resource);
    // The observers read the machine application while they run: the list is copied and the lock
    // let go first.
    std::vector<Observer_Iface *> chosen;
    {
        std::lock_guard<std::mutex> guard(observers_mutex);
        for (const auto &entry : observers) {
            if (entry.second == resource) {
                chosen.push_back(entry.first);
            }
        }
    }
    for (Observer_Iface *observer : chosen) {
        Observer_Arg arg;
        // Resources without a payload (power loss, pipe, 0) hand over an empty value.
        if (payload != payloads.end()) {
            arg.value = *payload->second;
        }
        observer->update(nullptr, &arg);
    }
}

void Resource_Signal::register_observer(Observer_Iface *observer, int resource)
{
    if (resource > RESOURCE_MAX) {
        log_Syslog(LOG_ERR, "Tried to register observer for resource <%d> max resource <%d>", resource, RESOURCE_MAX);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(observers_mutex);
        observers.emplace(observer, resource);
    }
    log_Syslog(LOG_DEBUG, "Registered observer for resource <%d>", resource);
}

int sig_hdlr_pass(Resource_Signal &signal, Set_Watchdog &watchdog, int wait_seconds)
{
    watchdog.feed();
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, notifysig_Number());
    sigaddset(&wanted, SIGUSR1);
    timespec limit{wait_seconds, 0};
    siginfo_t info{};
    const int taken = sigtimedwait(&wanted, &info, &limit);
    if (taken != SIGUSR1 && taken != notifysig_Number()) {
        return -1; // the limit passed, or another signal interrupted the wait
    }
    // A plain kill carries no value: the field then reads 0.
    int code = info.si_code == SI_QUEUE ? info.si_value.sival_int : 0;
    signal.dispatch(code);
    return code;
}

void sig_hdlr_thread(Resource_Signal &signal, Set_Watchdog &watchdog, int wait_seconds)
{
    for (;;) {
        sig_hdlr_pass(signal, watchdog, wait_seconds);
    }
}
