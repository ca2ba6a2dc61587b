// The web room (machine/service/web): the machine's data for the board's other programs over HTTP.
// Below it: the update room (the images) and the supervision (the agent's thread flags). Only main
// calls it.
//
// Web service: the machine's data for the other programs of the board, as HTTP/JSON on
// 127.0.0.1:8888 (libmicrohttpd). The telemetry agent is its main client; the factory test tool
// saves GET /parameters. It owns no data but a 64-integer id store: each route reads or writes a
// resource of another module (parameter store, image manager, event log, histograms, thread flags
// of the agent supervision). The routes are one table, webservice_routes.def.
//
// Every reply is the envelope {"error": null or text, "data": null or value}, printed compact
// (always UTF-8); clients judge success by a null "error". A handler answers 200 on success, 404
// on failure, and every refusal of the service itself is a 404 too. A request with no route, or a
// POST whose Content-Type names anything but JSON ("application/json" in any letter case, with
// parameters or without, a charset only UTF-8; header names are compared without regard to
// case), is answered 404 at once; a POST body that is empty, does not parse, holds a NUL or has
// anything but whitespace after its JSON value is answered "error parsing request", 404; a body
// over 1 MiB is answered "request too large", 404. A POST body is spooled to a file
// "/tmp/ws.XXXXXX", removed once the body has been read back (or refused), and at the latest when
// its request ends. "New request <method> <path>" is logged once per request, at debug.
//
// Connections: at most 64 at once. One that is silent for 5 s, also in the middle of a request,
// is closed; so is one whose request (headers and body) is not whole 10 s after the connection was
// ready for it (opened, or its previous reply sent), so a client that sends a byte now and then
// cannot keep its place. A client that comes while 64 are open makes room: the connection that
// has waited longest without a complete request is closed ("Connection closed: ..." at debug).
// Only when every other connection holds a complete request, being answered, is the new one
// closed instead.
//
// The service listens on the loopback interface only: its routes write parameters and queue images
// for a process running as root, and it has no caller check, so nothing outside the board may
// reach it, whatever the firewall says.
//
// Threads: the library runs a pool of WEBSERVICE_THREADS threads; each polls the listening socket
// and the connections it accepted, which stay with it, so the requests of different connections
// run at the same time, and one handler may run on several threads at once. Everything a handler
// touches is locked or never changes: the parameter store's mutex, the image-list mutex, the event
// lists' mutexes, the histogram mutex, the thread-flag mutex and the id store's own mutex (each
// taken by the resource's own functions); the route patterns are compiled before the library
// starts and only read afterwards (regexec); a node reset goes out through the CAN driver, which
// any thread may use. A parameter write is answered once its save is in the file, but the
// library's threads do not wait for the disk: the write goes into the values tree, its connection
// is suspended, and the service's helper thread "web_helper" (all signals blocked) waits for the
// save, writing the file itself when no other thread is, and resumes the connection, whose reply
// the connection's own library thread then sends; writes that come meanwhile, on any of the
// library's threads, share the next save. A write whose save failed (a full data partition) is
// undone by the store and answered {"error":"parameters not saved: <cause>","data":null}, never OK. The helper thread also closes the connections whose
// request is overdue. The connection lock guards the connection records (one per open connection,
// made and freed by the library's connection hook on the connection's thread), which the
// connection limit and the request time limit count across all the library's threads, and the
// suspended writes; under it nothing waits (the shutdown of a socket, the library's suspension of
// a connection of the caller's own thread), and neither the save nor the library's resume is made
// under it. A connection made room for may belong to another library thread: it is only shut
// down, and its own thread finds the end of file and closes it. The library closes a socket only
// after its hook has dropped the record, so no thread shuts down a socket number that was reused.
// webservice_Start and webservice_Stop run on one thread (main at start-up; tests);
// webservice_Stop finishes the suspended writes first.
// Persists nothing.
//
// The request handling is split from the library (webservice_Request_*), so that a test or a fuzz
// program can drive it without a socket; the library's access handler only adds the headers and the
// reply.
#pragma once

#include "json.h"

#include <cstddef>
#include <cstdint>

enum : uint16_t { WEBSERVICE_PORT = 8888 };
enum : unsigned {
    // Room for every client of the board at once (the agent's threads, the factory test tool, a
    // service technician's curl) several times over; a connection that stays silent, or stops in
    // the middle of a request, is closed after the time-out, so idle sockets cannot keep the
    // others out for longer than that.
    WEBSERVICE_CONNECTION_LIMIT = 64,
    WEBSERVICE_CONNECTION_TIMEOUT_S = 5,
    // A request must be whole this long after its connection was ready for it: with the silence
    // limit above, at least 5 s after its first byte, at most 10 s.
    WEBSERVICE_REQUEST_TIME_S = 10,
    // The library's own limit, shared out among its threads: room beyond the service's for the
    // connections shut down to make room, until the library has closed them.
    WEBSERVICE_LIBRARY_CONNECTION_LIMIT = 2 * WEBSERVICE_CONNECTION_LIMIT,
    // The library's threads (see Threads): a request does not wait behind the requests of all the
    // other connections, only behind those of its own thread's share.
    WEBSERVICE_THREADS = 4,
    WEBSERVICE_ROUTE_COUNT = 15,
    WEBSERVICE_SEGMENT_MAX = 255, // characters kept of each path segment
    WEBSERVICE_SARNITH_COUNT = 64,
};
// Largest POST body taken.
constexpr size_t WEBSERVICE_BODY_MAX = 1024 * 1024;

// A handler: (method, URL path, parsed request body or null for GET, reply envelope) -> HTTP status
// (200 or 404). It writes its result into the envelope's "error" and "data".
typedef int (*webservice_Handler_t)(const char *method, const char *url, const json_Item_t *request,
                                    json_Item_t *reply);

struct webservice_Route_t {
    const char *method;  // exact, case-sensitive
    const char *pattern; // POSIX extended expression, anchored when used
    webservice_Handler_t handler;
};
// The 15 rows in order, then an end row with no method.
extern const webservice_Route_t webservice_Routes[WEBSERVICE_ROUTE_COUNT + 1];

// One HTTP request, from the library's first call for it to its completion.
struct webservice_Request_t {
    json_Item_t *request; // the parsed POST body; null for GET
    char *spool_path;     // owned; null when no spool file exists (any more)
    int spool_fd;
    json_Item_t *reply;   // the envelope
    char *content_type;   // owned copy of the "Content-Type" header; null when absent
    size_t received;      // body bytes spooled
    bool too_large;       // the body passed the limit: nothing more is spooled
    bool replied;
    webservice_Handler_t handler; // the route found at the first call; null when none
    uint64_t save;                // the parameter save the reply waits for (0: none, or done)
    int status;                   // the reply's status while it waits for the save
};

// Starts the server on 127.0.0.1:8888 and the helper thread: the pool of internal select threads,
// pedantic protocol checks, suspension of the connections whose write waits for its save, the
// connection limits above. Logs "web service running on port %d" (info) and returns 0, or logs "could not
// start web service" (error) and returns 1. Test seam: under a board root, the environment
// variable KESTRIN_WEB_PORT names another port (0: any free one), so that programs started by
// tests in parallel never share a port; the board itself always uses 8888.
int webservice_Start();
// Tests: the same on another port; 0 lets the system choose (webservice_Port tells which).
int webservice_Start_On_Port(uint16_t port);
// The port the running server listens on; 0 when it does not run.
uint16_t webservice_Port();
// Tests and fuzz programs: blocks until the server holds no open connection, so that it is done
// with every request made so far (the library frees a connection right after its close).
void webservice_Wait_Idle();
// Tests: blocks until the server holds at least `count` open connections (its connection hook has
// taken them), so that a test knows the order in which the library's threads took its clients.
void webservice_Wait_Accepted(size_t count);
// Stops the server when it runs: the writes that wait for their save are finished and their
// connections resumed, the helper thread ends, then the library stops.
void webservice_Stop();

// The first route whose method equals the method and whose pattern matches the whole URL path;
// null when none does.
webservice_Handler_t webservice_Route_Find(const char *method, const char *url);

// What the library is to do after a call for a request.
enum webservice_Action_t {
    WEBSERVICE_WAIT,   // accepted; the library calls again
    WEBSERVICE_REPLY,  // send the envelope with the status given
    WEBSERVICE_REFUSE, // close the connection without a reply
    WEBSERVICE_SAVE,   // send the envelope with the status given once parameter_Await_Save(save) returned
};

// A new request with the envelope {"error": null, "data": null} and a copy of the Content-Type
// header (null: none was sent). Null without memory.
webservice_Request_t *webservice_Request_Create(const char *content_type);
// One call of the library for the request: first is true for the call that created it; upload
// points at *upload_size bytes of the body (consumed: *upload_size becomes 0); a call without data
// after the first is the last one. Sets *status with WEBSERVICE_REPLY and WEBSERVICE_SAVE (a
// parameter write: request->save names its save, the caller sends the reply once it is done).
webservice_Action_t webservice_Request_Handle(webservice_Request_t *request, bool first, const char *method,
                                              const char *url, const char *upload, size_t *upload_size,
                                              int *status);
// The envelope printed compact, owned by the caller (json_Free); null without memory.
char *webservice_Reply_Text(const webservice_Request_t *request);
// The end of a request however it ended: frees the body tree, removes the spool file, frees the
// envelope, the header copy and the request itself.
void webservice_Request_Free(webservice_Request_t *request);

// The id store, copied out (nothing in the system reads it; tests do).
void webservice_Sarnith_Ids_Copy(int32_t ids[WEBSERVICE_SARNITH_COUNT]);

// Handlers, in route order.
int webservice_Get_Parameter_Definitions(const char *method, const char *url, const json_Item_t *request,
                                         json_Item_t *reply);
int webservice_Get_Parameters(const char *method, const char *url, const json_Item_t *request, json_Item_t *reply);
int webservice_Get_Parameter(const char *method, const char *url, const json_Item_t *request, json_Item_t *reply);
int webservice_Post_Parameter_Update(const char *method, const char *url, const json_Item_t *request,
                                     json_Item_t *reply);
int webservice_Get_Images(const char *method, const char *url, const json_Item_t *request, json_Item_t *reply);
int webservice_Post_Image_Update(const char *method, const char *url, const json_Item_t *request,
                                 json_Item_t *reply);
int webservice_Post_Image_Reboot(const char *method, const char *url, const json_Item_t *request,
                                 json_Item_t *reply);
int webservice_Get_Events(const char *method, const char *url, const json_Item_t *request, json_Item_t *reply);
int webservice_Post_Event_Update(const char *method, const char *url, const json_Item_t *request,
                                 json_Item_t *reply);
int webservice_Post_Sarnith(const char *method, const char *url, const json_Item_t *request, json_Item_t *reply);
int webservice_Get_Histograms(const char *method, const char *url, const json_Item_t *request, json_Item_t *reply);
int webservice_Post_Histograms_Reset(const char *method, const char *url, const json_Item_t *request,
                                     json_Item_t *reply);
int webservice_Get_Pipe(const char *method, const char *url, const json_Item_t *request, json_Item_t *reply);
int webservice_Get_Pipe_Item(const char *method, const char *url, const json_Item_t *request, json_Item_t *reply);
int webservice_Post_Pipe_Update(const char *method, const char *url, const json_Item_t *request,
                                json_Item_t *reply);
