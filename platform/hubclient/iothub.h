// Life cycle, version, sleep and time scale of our hub device client.
//
// IoTHub_Init and IoTHub_Deinit are counted: clients and provisioning clients can be created only
// while the count is above 0 (each Init is balanced by one Deinit; a Deinit at 0 does nothing).
// The MQTT library is set up once per process on the first Init and never torn down, so later
// Inits and the TLS library stay usable; clients alive at the last Deinit keep working until they
// are destroyed.
//
// Threads that outlive their client: a connection attempt's name lookup and login run on a thread
// of their own that a stopped client leaves behind rather than wait for it. Each is counted while
// it runs, and the end of the process (an exit handler set up at the first Init) waits for them,
// at most a few seconds, before the process's globals, the board root and the TLS library that
// they use are torn down.
//
// Time scale: tests run the client's waits faster. HUBCLIENT_TIME_SCALE in the environment (read
// on first use) or hubclient_Set_Time_Scale sets a factor (100: a 120 s message time-out takes
// 1.2 s). It divides ThreadAPI_Sleep (which sleeps through the clock seam) and every timer of the
// clients: message and request time-outs, reconnection delays, token renewals and the provisioning
// service's retry-after. The MQTT keep-alive and the wait for the broker's answer to a CONNECT are
// the broker's and the network's and stay in real seconds. On the board the factor is 1.
//
// Threads: any; the count and the scale are atomic. Nothing is persisted.
#pragma once

#include <cstdint>

int IoTHub_Init(void);
void IoTHub_Deinit(void);

// The client's version text.
const char *IoTHubClient_GetVersionString(void);

// Sleeps the calling thread for the milliseconds, divided by the time scale.
void ThreadAPI_Sleep(unsigned int milliseconds);

// True between an IoTHub_Init and its balancing IoTHub_Deinit.
bool hubclient_Is_Initialised();
// A text a client is created from is given: neither null nor empty.
inline bool hubclient_Text_Given(const char *text)
{
    return text != nullptr && *text != '\0';
}

// A thread of the library that may outlive its client starts and ends (see above).
void hubclient_Worker_Started();
void hubclient_Worker_Ended();

// The time scale (at least 1; HUBCLIENT_TIME_SCALE, or 1); a value below 1 sets 1.
double hubclient_Time_Scale();
void hubclient_Set_Time_Scale(double scale);
// A duration of the client's own, scaled: milliseconds of real time (at least 1 for a duration
// above 0).
int64_t hubclient_Scaled_ms(int64_t milliseconds);
