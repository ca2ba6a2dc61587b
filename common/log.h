// Log layer: the one way the programs write syslog.
//
// Both daemons log with facility local0 (log_Open). Every message goes through log_Syslog, which
// formats it once and hands the text to the current sink: syslog(3) on the board; under a board
// root (BOARD_ROOT set: host runs and tests) the root's own /dev/log socket, so nothing reaches the
// host's syslog; a capture in tests (testsupport's LogCapture) so that exact texts and priorities
// can be checked.
// Callable from any thread; the sink pointer is swapped atomically.
#pragma once

#include <cstdarg>
#include <syslog.h>

// Opens the syslog connection with the given identity (null: the program's name), LOG_NDELAY and
// facility local0.
void log_Open(const char *ident);

// Closes the syslog connection (and a board root's log socket) before a daemon closes its
// descriptors; the next message opens it again.
void log_Close();

// Formats and logs one message at the given priority (LOG_ERR, LOG_INFO ...).
void log_Syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_VSyslog(int priority, const char *format, va_list args);

// The lowest priority the default delivery sends (LOG_DEBUG, the start: every line; -1: none), as
// the board's syslog rules for the program keep them: a line they would drop is neither formatted
// nor sent. A sink set with log_Set_Sink still receives every line.
void log_Set_Priority_Limit(int limit);
int log_Priority_Limit();

// A sink receives each formatted message. nullptr restores the default delivery.
typedef void (*log_Sink_t)(int priority, const char *text);
void log_Set_Sink(log_Sink_t sink);
