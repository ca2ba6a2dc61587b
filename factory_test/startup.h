// Start-up of the factory test tool: waits for the machine application's web service and keeps a
// copy of its parameters, then takes the board over from the machine application and the
// telemetry agent, turns the membrane LEDs off and reads the telemetry board's revision inputs.
//
// The web service is asked with curl (GET /parameters on the loopback, port 8888, at most 5 s a
// try) up to 61 times, one second apart through the clock seam, and for at most SERVICE_WAIT_US in
// all: each try's curl is ended at what is left of that time ("/bin/curl: no answer within 6 s").
// The reply's body is written beside "/tmp/fct-shadow.json" (`saved_parameters`, for the revision
// test), as "/tmp/fct-shadow.json.tmp", and renamed over it only when it is a whole reply (a JSON
// object with its "data"). A start whose tries all fail keeps the copy of an earlier start and says
// so (or says that there is none). The board's start-up scripts are stopped with "killall rcS", the
// machine application with SIGTERM to the pid in its pid file (only when that is a board process,
// boardproc.h), the agent with its init script. Every command ends at its time limit (board_io.h);
// a stop that was ended there says so ("/etc/init.d/S70telemetry stop: no answer within 10 s").
// Single-threaded; runs once, before the menu.
#pragma once

#include <cstdint>
#include <string>

// The saved parameters, a board path.
extern const char SAVED_PARAMETERS[];

// The URL curl fetches: the web service's host and port and the path, with no scheme
// ("127.0.0.1:8888/parameters"). Under a board root the environment variable KESTRIN_WEB_PORT
// names another port, as it does for the web service itself.
std::string parameters_url();

// The pid in the machine application's pid file, or 0 when the file is missing or holds no
// process id (nothing at or below 0: those would signal process groups or every process).
int machine_application_pid();

// The longest the start-up waits for the web service, on the clock seam: its 61 tries one second
// apart. Every try's curl gets what is left of it (at most TOOL_LIMIT_S), so a client that hangs
// leaves the start-up after this time too, not after 61 tool limits.
extern const uint64_t SERVICE_WAIT_US;

// Runs the start-up steps in order, waiting at most service_wait_us for the web service; true when
// the telemetry board is fitted (any of its four revision inputs, GPIO 496 to 499, reads non-zero).
bool start_up(uint64_t service_wait_us = SERVICE_WAIT_US);
