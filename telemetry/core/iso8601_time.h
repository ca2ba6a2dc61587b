// The agent's text timestamp for reports, replies, application state and firmware-job documents.
//
// UTC ("%FT%TZ") unless the machine application's parameter Telemetry/EventTimestampFormatUTC reads
// exactly "false", which gives local time with its numeric offset ("%FT%T%z"). The parameter is
// read anew through the reader at every call, so a change takes effect at the next timestamp; a
// failed read is logged and UTC used. The clock (a Linux_Time) and the reader (a WS_Parameters on
// the parameters, given to this instance alone) are not owned.
//
// Calls on one instance must be serialised (the reader's path is set at each call); the time
// conversion itself is re-entrant. Persists nothing.
#pragma once

#include "interfaces.h"

class ISO8601_Time : public Current_Time_Iface {
public:
    ISO8601_Time(Time_Source_Iface *clock, Settings_Reader_Iface *reader);

    // The empty text when the time cannot be converted.
    std::string timestamp() override;

private:
    Time_Source_Iface *clock;
    Settings_Reader_Iface *reader;
};
