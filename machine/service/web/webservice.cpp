#include "webservice.h"

#include "boardroot.h"
#include "eventmgr.h"
#include "histomgr.h"
#include "imgmgr.h"
#include "log.h"
#include "parameter.h"
#include "wd_telem.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <pthread.h>
#include <regex.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

const webservice_Route_t webservice_Routes[WEBSERVICE_ROUTE_COUNT + 1] = {
#define WEBSERVICE_ROUTE(method, pattern, handler) {method, pattern, handler},
#include "webservice_routes.def"
#undef WEBSERVICE_ROUTE
    {nullptr, nullptr, nullptr},
};

namespace {

const char SCHEMA_DRAFT_04[] = "http://json-schema.org/draft-04/schema#";
const char SPOOL_TEMPLATE[] = "/tmp/ws.XXXXXX";
const char JSON_CONTENT_TYPE[] = "application/json";

enum : int { STATUS_OK = 200, STATUS_FAILED = 404 };

std::atomic<MHD_Daemon *> g_daemon{nullptr};

std::mutex g_sarnith_mutex;
int32_t g_sarnith_ids[WEBSERVICE_SARNITH_COUNT];

// The patterns compiled once, anchored at both ends. Kept for the life of the process: the
// server's threads may still look a route up while the process ends.
struct Compiled_Routes {
    regex_t expression[WEBSERVICE_ROUTE_COUNT];
    bool usable[WEBSERVICE_ROUTE_COUNT];

    Compiled_Routes()
    {
        for (unsigned i = 0; i < WEBSERVICE_ROUTE_COUNT; ++i) {
            std::string anchored = std::string("^") + webservice_Routes[i].pattern + "$";
            usable[i] = regcomp(&expression[i], anchored.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
        }
    }
};

const Compiled_Routes &compiled_routes()
{
    static const Compiled_Routes *routes = new Compiled_Routes();
    return *routes;
}

// The n-th segment of the URL path (1 = the first after the leading "/"), at most 255 characters.
std::string segment(const char *url, unsigned n)
{
    const char *at = url;
    for (unsigned i = 0; i < n; ++i) {
        at = std::strchr(at, '/');
        if (at == nullptr) {
            return "";
        }
        ++at;
    }
    size_t length = std::strcspn(at, "/");
    const size_t longest = WEBSERVICE_SEGMENT_MAX;
    return std::string(at, length < longest ? length : longest);
}

void set_member(json_Item_t *reply, const char *key, json_Item_t *item)
{
    if (item != nullptr) {
        json_Replace_Item_In_Object_Case_Sensitive(reply, key, item);
        if (json_Get_Object_Item_Case_Sensitive(reply, key) != item) {
            json_Delete(item);
        }
    }
}

int fail(json_Item_t *reply, const char *text)
{
    set_member(reply, "error", json_Create_String(text));
    return STATUS_FAILED;
}

int succeed(json_Item_t *reply, json_Item_t *data)
{
    if (data == nullptr) {
        return fail(reply, "internal error");
    }
    set_member(reply, "data", data);
    return STATUS_OK;
}

int succeed_ok(json_Item_t *reply)
{
    return succeed(reply, json_Create_String("OK"));
}

// {key: item}; null (the item released) without memory.
json_Item_t *wrap(const char *key, json_Item_t *item)
{
    if (item == nullptr) {
        return nullptr;
    }
    json_Item_t *object = json_Create_Object();
    if (object == nullptr) {
        json_Delete(item);
        return nullptr;
    }
    json_Add_Item_To_Object(object, key, item);
    return object;
}

// A member of a request body (letter case ignored); null when the body is no object.
const json_Item_t *body_member(const json_Item_t *request, const char *key)
{
    return request != nullptr && request->type == JSON_TYPE_OBJECT ? json_Get_Object_Item(request, key) : nullptr;
}

const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    return p;
}

bool token_char(char c)
{
    return c > ' ' && c < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// A Content-Type that names JSON: "application/json" in any letter case, with parameters or
// without; a charset among them must be UTF-8, the one encoding JSON has.
bool names_json(const char *value)
{
    const char *p = skip_blanks(value);
    const size_t length = sizeof JSON_CONTENT_TYPE - 1;
    if (strncasecmp(p, JSON_CONTENT_TYPE, length) != 0) {
        return false;
    }
    p += length;
    for (;;) {
        p = skip_blanks(p);
        if (*p == '\0') {
            return true;
        }
        if (*p != ';') {
            return false;
        }
        p = skip_blanks(p + 1);
        const char *name = p;
        while (token_char(*p)) {
            ++p;
        }
        size_t name_length = static_cast<size_t>(p - name);
        if (name_length == 0 || *p != '=') {
            return false;
        }
        ++p;
        std::string parameter;
        if (*p == '"') {
            for (++p; *p != '"'; ++p) {
                if (*p == '\0') {
                    return false;
                }
                if (*p == '\\' && p[1] != '\0') {
                    ++p;
                }
                parameter += *p;
            }
            ++p;
        } else {
            while (token_char(*p)) {
                parameter += *p++;
            }
            if (parameter.empty()) {
                return false;
            }
        }
        if (name_length == 7 && strncasecmp(name, "charset", 7) == 0 && strcasecmp(parameter.c_str(), "utf-8") != 0) {
            return false;
        }
    }
}

webservice_Action_t reply_error(webservice_Request_t *request, const char *text, int code, int *status)
{
    fail(request->reply, text);
    *status = code;
    request->replied = true;
    return WEBSERVICE_REPLY;
}

// The spool file goes at once; its name is forgotten, so no later removal can hit a file that
// another request made under the same name.
void drop_spool(webservice_Request_t *request)
{
    if (request->spool_fd >= 0) {
        close(request->spool_fd);
        request->spool_fd = -1;
    }
    if (request->spool_path != nullptr) {
        unlink(request->spool_path);
        std::free(request->spool_path);
        request->spool_path = nullptr;
    }
}

bool open_spool(webservice_Request_t *request)
{
    std::string path = boardroot_Path(SPOOL_TEMPLATE);
    char *name = strdup(path.c_str());
    if (name == nullptr) {
        return false;
    }
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        std::free(name);
        return false;
    }
    request->spool_path = name;
    request->spool_fd = fd;
    return true;
}

bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The whole spooled body, parsed; null when it is empty, cannot be read, does not parse, holds a
// NUL or has anything but whitespace after its value. The spool file goes once it has been read.
json_Item_t *parse_spool(webservice_Request_t *request)
{
    int fd = request->spool_fd;
    if (fd < 0) {
        return nullptr;
    }
    json_Item_t *tree = nullptr;
    char *text = static_cast<char *>(std::malloc(request->received + 1));
    if (text != nullptr && lseek(fd, 0, SEEK_SET) == 0) {
        size_t got = 0;
        while (got < request->received) {
            ssize_t n = read(fd, text + got, request->received - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        text[got] = '\0';
        if (got == request->received) {
            tree = json_Parse_Whole(text, got);
        }
    }
    std::free(text);
    drop_spool(request);
    return tree;
}

enum MHD_Result keep_content_type(void *cls, enum MHD_ValueKind, const char *key, const char *value)
{
    // Header names are compared without regard to case; with several such headers the last counts.
    if (key != nullptr && strcasecmp(key, "Content-Type") == 0) {
        *static_cast<const char **>(cls) = value;
    }
    return MHD_YES;
}

enum MHD_Result webservice_Reply_Send(MHD_Connection *connection, int status, const webservice_Request_t *request)
{
    char *text = webservice_Reply_Text(request);
    if (text == nullptr) {
        return MHD_NO;
    }
    MHD_Response *response = MHD_create_response_from_buffer(std::strlen(text), text, MHD_RESPMEM_MUST_COPY);
    json_Free(text);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, JSON_CONTENT_TYPE);
    enum MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return queued;
}

// Connections and the helper thread (the header's Connections and Threads say what they do).

using Clock = std::chrono::steady_clock;

// One open connection, from the connection hook's start to its close.
struct Connection_Record {
    int fd;
    Clock::time_point ready; // since then the connection waits for its (next) request
    bool waiting;            // no complete request since `ready`
    bool closing;            // shut down by the service: the library closes it at its next look
};

// A write whose connection is suspended until its save is done. The request lives while its
// connection is suspended (the library ends no suspended connection).
struct Suspended_Write {
    MHD_Connection *connection;
    webservice_Request_t *request;
};

struct Connections {
    std::mutex mutex; // the connection lock: everything below
    std::condition_variable changed; // work for the helper thread: a write, an earlier deadline, the stop
    std::condition_variable resumed; // `suspended` went down
    std::condition_variable counted; // `open` grew, or became empty
    std::vector<Connection_Record *> open; // in the order they were opened
    std::vector<Suspended_Write> writes;   // suspended, not yet taken by the helper thread
    unsigned suspended = 0; // suspended connections that their library thread has not taken back yet
    bool helper_running = false; // writes are suspended only then
    bool stopping = false;
    // When the helper thread wakes by itself: max while it sleeps until told, min while it is awake.
    Clock::time_point helper_wakes = Clock::time_point::min();
    pthread_t helper{};
};

// Never destroyed: the library's threads may still call the hooks while the program ends.
Connections &connections = *new Connections;

// Set by webservice_Request_Handle while a handler runs on this thread: the save that the reply
// waits for, left to the caller.
thread_local uint64_t *t_reply_save = nullptr;

// A handler's write whose save the reply must wait for: left to webservice_Request_Handle's
// caller (0), or made here when the handler was called by anything else (0, or the cause of the
// failed write: the change was undone).
int reply_after_save(uint64_t save)
{
    if (t_reply_save == nullptr) {
        return parameter_Await_Save(save);
    }
    if (save > *t_reply_save) {
        *t_reply_save = save;
    }
    return 0;
}

// The reply to a change that could not be stored (undone by the store).
int fail_not_saved(json_Item_t *reply, int error)
{
    char text[160];
    std::snprintf(text, sizeof text, "parameters not saved: %s", std::strerror(error));
    set_member(reply, "data", json_Create_Null());
    return fail(reply, text);
}

// Waits for the save of a write whose reply was left to the caller; a reply of success becomes
// the error when its change could not be stored. Called before the reply is sent.
void settle_reply(webservice_Request_t *request)
{
    const int error = parameter_Await_Save(request->save);
    if (error != 0 && json_Is_Null(json_Get_Object_Item_Case_Sensitive(request->reply, "error"))) {
        request->status = fail_not_saved(request->reply, error);
    }
}

Clock::time_point request_deadline(const Connection_Record *record)
{
    return record->ready + std::chrono::seconds(WEBSERVICE_REQUEST_TIME_S);
}

// The caller holds the connection lock. The library finds the end of file of a socket shut down
// and closes the connection (its request ends as any abandoned one does).
void shut(Connection_Record *record)
{
    if (record->fd >= 0) {
        shutdown(record->fd, SHUT_RDWR);
    }
    record->closing = true;
}

// The caller holds the connection lock. A deadline earlier than the helper thread's own wake-up
// wakes it.
void tell_helper(Clock::time_point deadline)
{
    if (deadline < connections.helper_wakes) {
        connections.changed.notify_one();
    }
}

// The caller holds the connection lock. Beyond the limit, the connection that has waited longest
// without a complete request is shut down (the newest one itself when no other waits). Returns
// how long it waited in ms, or -1 when the limit is kept.
long make_room(Clock::time_point now)
{
    unsigned counted = 0;
    Connection_Record *oldest = nullptr;
    for (Connection_Record *record : connections.open) {
        if (record->closing) {
            continue;
        }
        ++counted;
        if (record->waiting && (oldest == nullptr || record->ready < oldest->ready)) {
            oldest = record;
        }
    }
    if (counted <= WEBSERVICE_CONNECTION_LIMIT || oldest == nullptr) {
        return -1;
    }
    shut(oldest);
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest->ready).count());
}

// The caller holds the connection lock. Shuts down every connection whose request is overdue;
// returns how many, and the next deadline in *next (max: none).
unsigned close_overdue(Clock::time_point now, Clock::time_point *next)
{
    unsigned closed = 0;
    *next = Clock::time_point::max();
    for (Connection_Record *record : connections.open) {
        if (!record->waiting || record->closing) {
            continue;
        }
        const Clock::time_point deadline = request_deadline(record);
        if (deadline <= now) {
            shut(record);
            ++closed;
        } else if (deadline < *next) {
            *next = deadline;
        }
    }
    return closed;
}

// The library's connection hook, on the connection's thread (any of the pool's).
void connection_Notify(void *, MHD_Connection *connection, void **socket_context,
                       enum MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        Connection_Record *record = static_cast<Connection_Record *>(*socket_context);
        if (record != nullptr) {
            {
                std::lock_guard<std::mutex> lock(connections.mutex);
                std::vector<Connection_Record *> &open = connections.open;
                for (size_t i = 0; i < open.size(); ++i) {
                    if (open[i] == record) {
                        open.erase(open.begin() + static_cast<long>(i));
                        break;
                    }
                }
                if (open.empty()) {
                    connections.counted.notify_all();
                }
            }
            delete record;
            *socket_context = nullptr;
        }
        return;
    }
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const int fd = info != nullptr ? info->connect_fd : -1;
    const Clock::time_point now = Clock::now();
    Connection_Record *record = new (std::nothrow) Connection_Record{fd, now, true, false};
    *socket_context = record;
    if (record == nullptr) {
        // A connection the service cannot keep an eye on is not taken.
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
        }
        return;
    }
    long waited_ms;
    {
        std::lock_guard<std::mutex> lock(connections.mutex);
        connections.open.push_back(record);
        connections.counted.notify_all();
        waited_ms = make_room(now);
        tell_helper(request_deadline(record));
    }
    if (waited_ms >= 0) {
        log_Syslog(LOG_DEBUG, "Connection closed: room for a new client, it waited %ld ms for its request",
                   waited_ms);
    }
}

Connection_Record *record_of(MHD_Connection *connection)
{
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Connection_Record *>(info->socket_context) : nullptr;
}

// The connection's request is whole (being answered), or its reply is sent and it waits for the
// next one.
void connection_Set_Waiting(MHD_Connection *connection, bool waiting)
{
    Connection_Record *record = record_of(connection);
    if (record == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(connections.mutex);
    record->waiting = waiting;
    if (waiting) {
        record->ready = Clock::now();
        tell_helper(request_deadline(record));
    }
}

// Hands a write's connection to the helper thread, suspended until its save is done; false when
// the helper thread does not run (or stops), and the caller waits for the save itself. The
// suspension is made under the connection lock, so the helper thread cannot resume the
// connection before it is suspended.
bool write_Suspend(MHD_Connection *connection, webservice_Request_t *request)
{
    std::lock_guard<std::mutex> lock(connections.mutex);
    if (!connections.helper_running || connections.stopping) {
        return false;
    }
    MHD_suspend_connection(connection);
    connections.writes.push_back(Suspended_Write{connection, request});
    ++connections.suspended;
    connections.changed.notify_one();
    return true;
}

// A library thread has taken a resumed connection of its own back.
void write_Resumed()
{
    std::lock_guard<std::mutex> lock(connections.mutex);
    --connections.suspended;
    connections.resumed.notify_all();
}

// The helper thread: the saves of the suspended writes (all the writes taken at once share one
// write of the file, made for the first; each is then settled: a change that could not be stored
// is answered as an error), then the connections whose request is overdue; it ends once stopping
// with no write left.
void *helper_Main(void *)
{
    std::unique_lock<std::mutex> lock(connections.mutex);
    for (;;) {
        connections.helper_wakes = Clock::time_point::min();
        if (!connections.writes.empty()) {
            std::vector<Suspended_Write> taken;
            taken.swap(connections.writes);
            lock.unlock();
            for (const Suspended_Write &write : taken) {
                settle_reply(write.request);
            }
            for (const Suspended_Write &write : taken) {
                MHD_resume_connection(write.connection);
            }
            lock.lock();
            continue;
        }
        Clock::time_point next;
        const unsigned closed = close_overdue(Clock::now(), &next);
        if (closed > 0) {
            lock.unlock();
            log_Syslog(LOG_DEBUG, "Connection closed: %u requests not whole within %d s", closed,
                       static_cast<int>(WEBSERVICE_REQUEST_TIME_S));
            lock.lock();
            continue;
        }
        if (connections.stopping) {
            return nullptr;
        }
        connections.helper_wakes = next;
        if (next == Clock::time_point::max()) {
            connections.changed.wait(lock);
        } else {
            connections.changed.wait_until(lock, next);
        }
    }
}

void helper_Start()
{
    {
        std::lock_guard<std::mutex> lock(connections.mutex);
        connections.stopping = false;
        connections.open.reserve(2 * WEBSERVICE_CONNECTION_LIMIT);
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int error = pthread_create(&connections.helper, nullptr, helper_Main, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) {
        // Writes then wait for their save on the library's threads; overdue requests stay open
        // until they are silent for the time-out.
        log_Syslog(LOG_ERR, "Could not start the web service's helper thread");
        return;
    }
    pthread_setname_np(connections.helper, "web_helper");
    std::lock_guard<std::mutex> lock(connections.mutex);
    connections.helper_running = true;
}

// Ends the helper thread once every suspended write is saved and resumed, and waits until the
// library's threads have taken those connections back (the library must not stop with a suspended
// connection).
void helper_Stop()
{
    {
        std::lock_guard<std::mutex> lock(connections.mutex);
        if (!connections.helper_running) {
            return;
        }
        connections.stopping = true;
        connections.changed.notify_all();
    }
    pthread_join(connections.helper, nullptr);
    std::unique_lock<std::mutex> lock(connections.mutex);
    connections.helper_running = false;
    // A library thread takes a resumed connection back at once; the bound only keeps a stop
    // from hanging should it not.
    if (!connections.resumed.wait_for(lock, std::chrono::seconds(WEBSERVICE_CONNECTION_TIMEOUT_S),
                                      [] { return connections.suspended == 0; })) {
        const unsigned left = connections.suspended;
        lock.unlock();
        log_Syslog(LOG_ERR, "web service stops with %u suspended connections", left);
    }
}

enum MHD_Result webservice_Access_Handler(void *, MHD_Connection *connection, const char *url, const char *method,
                                          const char *, const char *upload_data, size_t *upload_data_size,
                                          void **context)
{
    webservice_Request_t *request = static_cast<webservice_Request_t *>(*context);
    bool first = request == nullptr;
    if (first) {
        log_Syslog(LOG_DEBUG, "New request %s %s\n", method, url);
        const char *content_type = nullptr;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, keep_content_type, &content_type);
        request = webservice_Request_Create(content_type);
        if (request == nullptr) {
            return MHD_NO;
        }
        *context = request;
    } else if (request->save != 0) {
        // Resumed by the helper thread: the write's save is done.
        write_Resumed();
        request->save = 0;
        return webservice_Reply_Send(connection, request->status, request);
    }
    int status = 0;
    switch (webservice_Request_Handle(request, first, method, url, upload_data, upload_data_size, &status)) {
    case WEBSERVICE_WAIT:
        return MHD_YES;
    case WEBSERVICE_REPLY:
        connection_Set_Waiting(connection, false);
        return webservice_Reply_Send(connection, status, request);
    case WEBSERVICE_SAVE:
        connection_Set_Waiting(connection, false);
        if (write_Suspend(connection, request)) {
            return MHD_YES;
        }
        settle_reply(request);
        request->save = 0;
        return webservice_Reply_Send(connection, request->status, request);
    case WEBSERVICE_REFUSE:
        break;
    }
    return MHD_NO;
}

void webservice_Request_Completed(void *, MHD_Connection *connection, void **context,
                                  enum MHD_RequestTerminationCode)
{
    webservice_Request_t *request = static_cast<webservice_Request_t *>(*context);
    if (request != nullptr && request->save != 0) {
        write_Resumed(); // ended before its reply
    }
    webservice_Request_Free(request);
    *context = nullptr;
    connection_Set_Waiting(connection, true);
}

// The URL's %HH escapes decoded, except in a URL that holds %00: a NUL would cut the path that
// the routes and handlers see ("/parameters/General/Serial%00x" read as .../Serial). Such a URL
// stays escaped, and no route takes a "%", so it is refused as an unsupported request.
size_t unescape_without_nul(void *, MHD_Connection *, char *text)
{
    if (std::strstr(text, "%00") != nullptr) {
        return std::strlen(text);
    }
    return MHD_http_unescape(text);
}

// 8888. Under a board root (tests and host runs, never on the board) the environment variable
// KESTRIN_WEB_PORT may name another port, 0 for one the system chooses: programs started by tests
// in parallel must not share one.
uint16_t start_port()
{
    const char *text = std::getenv("KESTRIN_WEB_PORT");
    if (boardroot_Root().empty() || text == nullptr || *text == '\0') {
        return WEBSERVICE_PORT;
    }
    char *end = nullptr;
    long port = std::strtol(text, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) {
        return WEBSERVICE_PORT;
    }
    return static_cast<uint16_t>(port);
}

} // namespace

int webservice_Start()
{
    return webservice_Start_On_Port(start_port());
}

int webservice_Start_On_Port(uint16_t port)
{
    compiled_routes();
    webservice_Stop();
    helper_Start();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A pool of the library's threads, each polling the listening socket and its own connections.
    MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_PEDANTIC_CHECKS | MHD_ALLOW_SUSPEND_RESUME, port, nullptr, nullptr,
        webservice_Access_Handler, nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&address),
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(WEBSERVICE_THREADS), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(WEBSERVICE_LIBRARY_CONNECTION_LIMIT),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(WEBSERVICE_CONNECTION_TIMEOUT_S),
        MHD_OPTION_NOTIFY_COMPLETED, webservice_Request_Completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
        connection_Notify, nullptr, MHD_OPTION_UNESCAPE_CALLBACK, unescape_without_nul, nullptr, MHD_OPTION_END);
    if (daemon == nullptr) {
        helper_Stop();
        log_Syslog(LOG_ERR, "could not start web service");
        return 1;
    }
    g_daemon.store(daemon);
    log_Syslog(LOG_INFO, "web service running on port %d", webservice_Port());
    return 0;
}

void webservice_Wait_Idle()
{
    std::unique_lock<std::mutex> lock(connections.mutex);
    connections.counted.wait(lock, [] { return connections.open.empty(); });
}

void webservice_Wait_Accepted(size_t count)
{
    std::unique_lock<std::mutex> lock(connections.mutex);
    connections.counted.wait(lock, [count] { return connections.open.size() >= count; });
}

uint16_t webservice_Port()
{
    MHD_Daemon *daemon = g_daemon.load();
    if (daemon == nullptr) {
        return 0;
    }
    const union MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info != nullptr ? info->port : 0;
}

void webservice_Stop()
{
    MHD_Daemon *daemon = g_daemon.exchange(nullptr);
    if (daemon != nullptr) {
        helper_Stop();
        MHD_stop_daemon(daemon);
    }
}

webservice_Handler_t webservice_Route_Find(const char *method, const char *url)
{
    if (method == nullptr || url == nullptr) {
        return nullptr;
    }
    const Compiled_Routes &routes = compiled_routes();
    for (unsigned i = 0; webservice_Routes[i].method != nullptr; ++i) {
        if (std::strcmp(method, webservice_Routes[i].method) == 0 && routes.usable[i] &&
            regexec(&routes.expression[i], url, 0, nullptr, 0) == 0) {
            return webservice_Routes[i].handler;
        }
    }
    return nullptr;
}

webservice_Request_t *webservice_Request_Create(const char *content_type)
{
    webservice_Request_t *request = static_cast<webservice_Request_t *>(std::calloc(1, sizeof *request));
    if (request == nullptr) {
        return nullptr;
    }
    request->spool_fd = -1;
    request->reply = json_Create_Object();
    bool complete = request->reply != nullptr && json_Add_Null_To_Object(request->reply, "error") != nullptr &&
                    json_Add_Null_To_Object(request->reply, "data") != nullptr;
    if (complete && content_type != nullptr) {
        request->content_type = strdup(content_type);
        complete = request->content_type != nullptr;
    }
    if (!complete) {
        webservice_Request_Free(request);
        return nullptr;
    }
    return request;
}

webservice_Action_t webservice_Request_Handle(webservice_Request_t *request, bool first, const char *method,
                                              const char *url, const char *upload, size_t *upload_size,
                                              int *status)
{
    size_t size = upload_size != nullptr ? *upload_size : 0;
    if (upload_size != nullptr) {
        *upload_size = 0; // every chunk is taken, whatever happens to it
    }
    if (request->replied) {
        return WEBSERVICE_WAIT;
    }
    bool post = std::strcmp(method, "POST") == 0;
    if (first) {
        if (post && request->content_type != nullptr && !names_json(request->content_type)) {
            return reply_error(request, "unsupported content type", STATUS_FAILED, status);
        }
        request->handler = webservice_Route_Find(method, url);
        if (request->handler == nullptr) {
            return reply_error(request, "unsupported request", STATUS_FAILED, status);
        }
        if (post && !open_spool(request)) {
            return WEBSERVICE_REFUSE;
        }
        if (size == 0) {
            return WEBSERVICE_WAIT;
        }
    }
    if (size > 0) {
        if (!post || request->too_large) {
            return WEBSERVICE_WAIT; // a GET's body is ignored; so is the rest of a refused one
        }
        if (size > WEBSERVICE_BODY_MAX - request->received) {
            request->too_large = true;
            drop_spool(request);
            return WEBSERVICE_WAIT;
        }
        if (!write_all(request->spool_fd, upload, size)) {
            return WEBSERVICE_REFUSE;
        }
        request->received += size;
        return WEBSERVICE_WAIT;
    }
    if (post) {
        if (request->too_large) {
            return reply_error(request, "request too large", STATUS_FAILED, status);
        }
        request->request = parse_spool(request);
        if (request->request == nullptr) {
            return reply_error(request, "error parsing request", STATUS_FAILED, status);
        }
    }
    if (request->handler == nullptr) {
        return reply_error(request, "unsupported request", STATUS_FAILED, status);
    }
    uint64_t save = 0;
    t_reply_save = &save;
    *status = request->handler(method, url, request->request, request->reply);
    t_reply_save = nullptr;
    request->replied = true;
    if (save != 0) {
        request->save = save;
        request->status = *status;
        return WEBSERVICE_SAVE;
    }
    return WEBSERVICE_REPLY;
}

char *webservice_Reply_Text(const webservice_Request_t *request)
{
    return json_Print_Unformatted(request->reply);
}

void webservice_Request_Free(webservice_Request_t *request)
{
    if (request == nullptr) {
        return;
    }
    json_Delete(request->request);
    drop_spool(request);
    json_Delete(request->reply);
    std::free(request->content_type);
    std::free(request);
}

void webservice_Sarnith_Ids_Copy(int32_t ids[WEBSERVICE_SARNITH_COUNT])
{
    std::lock_guard<std::mutex> guard(g_sarnith_mutex);
    std::memcpy(ids, g_sarnith_ids, sizeof g_sarnith_ids);
}

// Routes.

int webservice_Get_Parameter_Definitions(const char *, const char *, const json_Item_t *, json_Item_t *reply)
{
    json_Item_t *definitions = parameter_Get_Definitions_Copy();
    if (definitions == nullptr) {
        return fail(reply, "internal error");
    }
    json_Item_t *document = json_Create_Object();
    if (document == nullptr) {
        json_Delete(definitions);
        return fail(reply, "internal error");
    }
    json_Add_String_To_Object(document, "$schema", SCHEMA_DRAFT_04);
    json_Add_String_To_Object(document, "type", "object");
    json_Add_Item_To_Object(document, "properties", definitions);
    return succeed(reply, document);
}

int webservice_Get_Parameters(const char *, const char *, const json_Item_t *, json_Item_t *reply)
{
    std::string values;
    if (!parameter_Values_Text(&values)) {
        return fail(reply, "internal error");
    }
    return succeed(reply, json_Create_Raw(values.c_str()));
}

int webservice_Get_Parameter(const char *, const char *url, const json_Item_t *, json_Item_t *reply)
{
    json_Item_t *value = nullptr;
    switch (parameter_Get_Value_Copy(segment(url, 2).c_str(), segment(url, 3).c_str(), &value)) {
    case 0:
        return succeed(reply, wrap("value", value));
    case 1:
        return fail(reply, "parameter not found");
    default:
        return fail(reply, "internal error");
    }
}

int webservice_Post_Parameter_Update(const char *, const char *url, const json_Item_t *request, json_Item_t *reply)
{
    const json_Item_t *value = body_member(request, "value");
    if (value == nullptr) {
        return fail(reply, "'value' field missing from request");
    }
    char message[512] = {};
    uint64_t save = 0;
    const parameter_Result_t result = parameter_Set_By_Name_Unsaved(segment(url, 2).c_str(), segment(url, 3).c_str(),
                                                                    value, message, sizeof message, &save);
    const int error = reply_after_save(save); // a rejected write of a changed value is saved too
    if (result != PARAMETER_OK) {
        return fail(reply, message);
    }
    if (error != 0) {
        return fail_not_saved(reply, error);
    }
    return succeed_ok(reply);
}

int webservice_Get_Images(const char *, const char *, const json_Item_t *, json_Item_t *reply)
{
    return succeed(reply, wrap("image", imgmgr_Images_Json()));
}

int webservice_Post_Image_Update(const char *, const char *url, const json_Item_t *request, json_Item_t *reply)
{
    std::string name = segment(url, 2);
    if (!imgmgr_Find(name.c_str())) {
        return fail(reply, "image not found");
    }
    if (imgmgr_Get_Status(name.c_str()) != IMG_STATUS_OK) {
        return fail(reply, "cannot queue update");
    }
    const char *filename = json_Get_String_Value(body_member(request, "filename"));
    if (filename == nullptr) {
        return fail(reply, "'filename' field missing from request");
    }
    switch (imgmgr_Queue_Update(name.c_str(), filename)) {
    case IMGMGR_UPDATE_QUEUED:
        return succeed_ok(reply);
    case IMGMGR_UPDATE_NOT_FOUND:
        return fail(reply, "image not found");
    case IMGMGR_UPDATE_NOT_OK:
        return fail(reply, "cannot queue update");
    case IMGMGR_UPDATE_REBOOTING:
        // Not the text of an image that is not ready: the agent logs this reason, and a person
        // reading it must know the update was lost to the reboot, not to the image.
        return fail(reply, "the board is rebooting");
    case IMGMGR_UPDATE_BAD_FILE:
        break;
    }
    return fail(reply, "invalid image file");
}

int webservice_Post_Image_Reboot(const char *, const char *url, const json_Item_t *, json_Item_t *reply)
{
    std::string name = segment(url, 2);
    if (!imgmgr_Find(name.c_str())) {
        return fail(reply, "image not found");
    }
    if (imgmgr_Get_Status(name.c_str()) == IMG_STATUS_APPLYING) {
        return fail(reply, "could not reboot image, update currently applying");
    }
    if (imgmgr_Reboot(name.c_str()) != 0) {
        return fail(reply, "could not reboot image");
    }
    return succeed_ok(reply);
}

int webservice_Get_Events(const char *, const char *, const json_Item_t *, json_Item_t *reply)
{
    return succeed(reply, wrap("RecordedEvents", eventmgr_Get_Recorded_Events()));
}

int webservice_Post_Event_Update(const char *, const char *url, const json_Item_t *, json_Item_t *reply)
{
    if (!eventmgr_Delete_Event(segment(url, 2).c_str())) {
        return fail(reply, "could not delete event");
    }
    return succeed_ok(reply);
}

int webservice_Post_Sarnith(const char *, const char *, const json_Item_t *request, json_Item_t *reply)
{
    const json_Item_t *data = body_member(request, "data");
    if (data == nullptr || data->type != JSON_TYPE_ARRAY ||
        json_Get_Array_Size(data) != static_cast<int>(WEBSERVICE_SARNITH_COUNT)) {
        // A null error would read as success to a client.
        return fail(reply, "expected 64 integers");
    }
    for (const json_Item_t *element = data->child; element != nullptr; element = element->next) {
        if (!json_Is_Number(element) || (element->marks & JSON_MARK_ROUNDED) != 0) {
            return fail(reply, "expected 64 integers");
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_sarnith_mutex);
        unsigned i = 0;
        for (const json_Item_t *element = data->child; element != nullptr; element = element->next) {
            g_sarnith_ids[i++] = element->int_value;
        }
    }
    return succeed(reply, json_Create_Array());
}

int webservice_Get_Histograms(const char *, const char *, const json_Item_t *, json_Item_t *reply)
{
    return succeed(reply, histomgr_Export());
}

int webservice_Post_Histograms_Reset(const char *, const char *, const json_Item_t *, json_Item_t *reply)
{
    return succeed(reply, histomgr_Reset());
}

int webservice_Get_Pipe(const char *, const char *, const json_Item_t *, json_Item_t *reply)
{
    return succeed(reply, wrap("pipe", wd_telem_Pipe_Json()));
}

int webservice_Get_Pipe_Item(const char *, const char *url, const json_Item_t *, json_Item_t *reply)
{
    json_Item_t *pipe = wd_telem_Pipe_Json();
    if (pipe == nullptr) {
        return fail(reply, "internal error");
    }
    const json_Item_t *group = json_Get_Object_Item(pipe, segment(url, 2).c_str());
    const json_Item_t *flag = json_Get_Object_Item(group, segment(url, 3).c_str());
    int status;
    if (flag == nullptr) {
        status = fail(reply, "item not found");
    } else {
        status = succeed(reply, wrap("value", json_Duplicate(flag, 1)));
    }
    json_Delete(pipe);
    return status;
}

int webservice_Post_Pipe_Update(const char *, const char *url, const json_Item_t *request, json_Item_t *reply)
{
    const json_Item_t *value = body_member(request, "value");
    if (value == nullptr) {
        return fail(reply, "'value' field missing from request");
    }
    bool flag = false;
    if (!parameter_Value_Boolean(value, &flag)) {
        return fail(reply, "expected boolean");
    }
    // The group is the one GET /pipe shows; the thread is named exactly.
    if (strcasecmp(segment(url, 2).c_str(), WD_TELEM_GROUP) != 0 || wd_telem_Set(segment(url, 3).c_str(), flag) != 0) {
        return fail(reply, "item not found");
    }
    return succeed_ok(reply);
}
