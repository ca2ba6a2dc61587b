// The agent's text timestamp for reports, replies, application state and firmware-job documents.
//
// UTC ("%FT%TZ") unless the machine application's parameter Telemetry/EventTimestampFormatUTC reads
// exactly "false", which gives local time with its numeric offset ("%FT%T%z").
//
// Timestamp_Form keeps that choice in memory. refresh reads the parameter through its reader (a
// WS_Parameters on the parameters, given to this instance alone): start-up calls it once, and as an
// observer of the parameters' change notification it reads again on the signal thread whenever
// the machine application saves its parameters, so a change takes effect at the next timestamp
// after the notification. A failed read is logged and gives UTC. utc may be read by any thread.
//
// ISO8601_Time reads the clock (a Linux_Time) and the form and formats; it never waits for the web
// service, takes no lock and may be called by any thread, also under a caller's lock. The clock and
// the form are not owned; without a form the stamp is UTC. Persists nothing.
#pragma once

#include "interfaces.h"

#include <atomic>

class Timestamp_Form : public Observer_Iface {
public:
    explicit Timestamp_Form(Settings_Reader_Iface *reader);

    // 0, or -1 when the parameter did not read ("Failed to get EventTimestampFormatUTC parameter
    // <%s> defaulting to UTC.", UTC from then on).
    int refresh();
    bool utc() const { return utc_.load(); }
    // The parameters changed: refresh.
    void update(Observable_Iface *source, Observer_Arg *arg) override;

private:
    Settings_Reader_Iface *reader;
    std::atomic<bool> utc_{true};
};

class ISO8601_Time : public Current_Time_Iface {
public:
    ISO8601_Time(Time_Source_Iface *clock, const Timestamp_Form *form);

    // The empty text when the time cannot be converted.
    std::string timestamp() override;

private:
    Time_Source_Iface *clock;
    const Timestamp_Form *form;
};
