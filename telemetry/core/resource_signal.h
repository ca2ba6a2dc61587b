// Change notification: the machine application's notification codes turned into observer updates.
//
// The machine application queues the notification signal (notifysig.h: a real-time signal, so
// every notification arrives with its own code, none merged into another) with an integer to the
// pid in the agent's pid file: 1 parameters saved, 2 image status or version changed, 3 events
// changed; 4 (power loss) and 5 (pipe) are understood too. A plain SIGUSR1 is taken as a code of
// 0. The agent blocks the notification signal, SIGUSR1 and SIGTERM in every thread before it
// becomes a daemon, and sig_hdlr_thread takes the first two synchronously, so no code runs in a
// signal handler; SIGTERM is the stop thread's alone (agent_process.h), so a stop never waits
// behind the observers' reads of the machine application. The thread feeds
// the "sig_hdlr" watchdog flag before every wait of at most 60 s and hands each code to
// Resource_Signal::dispatch, which logs it and notifies the observers registered for that resource
// (on code 3 after re-reading the event list, whose "data" document becomes the payload; a failed
// read keeps the previous document). Observers run one after the other on the signal thread and
// guard their own state.
//
// Locks: the observer map's mutex, held while registering (main thread) and while the signal
// thread copies the observers of a resource; the observers run after it is let go (they read the
// machine application), in the map's order. The payload texts belong to the signal thread alone.
#pragma once

#include "interfaces.h"

#include <map>
#include <mutex>
#include <string>

class Set_Watchdog;

// Resource numbers: the notification codes.
enum Resource_Code : int {
    RESOURCE_PARAMETERS = 1,
    RESOURCE_IMAGES = 2,
    RESOURCE_EVENTS = 3,
    RESOURCE_POWER_LOSS = 4,
    RESOURCE_PIPE = 5,
    RESOURCE_MAX = 5,
};

class Resource_Signal : public Observable_Iface {
public:
    // events_reader: a reader of the machine application's event list (not owned).
    explicit Resource_Signal(Settings_Reader_Iface *events_reader);

    // Nothing calls it; notifications go through dispatch.
    void notify(int code) override;

    // Handles one received code (signal thread).
    void dispatch(int code);
    // Updates every observer registered for the resource with a copy of its payload.
    void notify_observers(int resource);
    // Adds the observer for the resource (an observer keeps its first resource); refused above 5.
    void register_observer(Observer_Iface *observer, int resource);

    // The modem's emergency power-down, set by start-up; nothing here uses it yet.
    Power_Down_Cell_Iface *power_down = nullptr;

private:
    std::mutex observers_mutex;
    std::map<Observer_Iface *, int> observers;
    std::string events_payload;
    std::string parameters_payload;
    std::string images_payload;
    std::map<int, std::string *> payloads;
    Settings_Reader_Iface *events_reader;
};

// Body of the signal thread; never returns. Waits for a notification at most wait_seconds at a time
// (60 on the board).
[[noreturn]] void sig_hdlr_thread(Resource_Signal &signal, Set_Watchdog &watchdog, int wait_seconds = 60);

// One pass of the signal thread: feed, wait at most wait_seconds, dispatch a received code.
// Returns the code dispatched, or -1 when the wait ended without a notification.
int sig_hdlr_pass(Resource_Signal &signal, Set_Watchdog &watchdog, int wait_seconds);
