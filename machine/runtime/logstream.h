// Syslog streams: the process's standard output and error streams turned into syslog lines.
//
// Process start-up replaces both standard streams; every flush of the line-buffered stream becomes
// one syslog message at debug priority holding exactly the flushed bytes (never used as a format).
// Any thread may write to the streams; the C library's stream lock serialises them.
#pragma once

#include <cstdio>

// Replaces *stream (stdout or stderr) by a new write-only, line-buffered syslog stream.
void log_Stream_Redirect(FILE **stream);

// The write function behind the stream: one debug message with the bytes; reports all as written.
ssize_t log_Stream_Write(void *cookie, const char *bytes, size_t size);
