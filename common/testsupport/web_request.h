// One HTTP request of a process test to a program's web service on the loopback (libcurl), with a
// time limit: the method, the path and, when one is given, a JSON body. Test programs only (the
// testsupport_web target).
#pragma once

#include <string>
#include <utility>

// The answer's status and body; status 0 when no answer came within the limit.
std::pair<long, std::string> web_request(int port, const std::string &method, const std::string &path,
                                         const char *body = nullptr);
