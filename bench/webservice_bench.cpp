// The web service beside a bare libmicrohttpd server that answers the very same bytes with the
// same daemon options (the same pool of internal select threads, pedantic checks, the same
// connection limit and time-out, 127.0.0.1, one prepared response per path), in one run. For each
// request (the GET of one parameter, GET /parameters) and each number of clients (1, 8, 32), every
// client holds one kept-alive libcurl connection and asks as fast as the answers come for a fixed
// time; the two servers take turns, twice. Printed: requests per second, the median and 99th
// percentile of the time from sending a request to its whole answer, and the ratio of the rates.
//
// The service's log lines go where the board sends them: to the board root's /dev/log, where the
// host run's syslog stand-in (logsink) writes each into the board's log file as the board's syslog
// daemon does, under the board's log rules. Two rounds of the whole table: with the board's default
// General/LogPriority "Info", whose rules drop the debug lines ("New request"), which the machine
// application then does not send at all; and with "Debug", every line written. Every option is
// installed, so /parameters is the whole values document of a fully equipped machine.
//
// Then the mixed case, at the default rules: one client asks for each of the two requests while 20
// other kept-alive clients write a parameter as fast as their answers come (each write answered
// once its save is in the file), beside the same client alone (at rest), alone on the bare server,
// and on the bare server while 20 other clients ask it for the one parameter as fast as they can
// (what the same pool of select threads does with 21 busy clients), in turns, twice. Printed: the
// GETs' median and 99th percentile in each turn, the writes per second, the 99th percentile with
// writers over the one at rest, and the bare server's with its 20 busy clients over its own at
// rest.
//
// Usage: webservice_bench [seconds per turn, default 2] [folder of the board root, default /var/tmp] [mixed]
// With "mixed" only the mixed case runs.
// The board root is a fresh folder in that folder, removed at the end; the default is on the disk,
// so that a save's syncs cost what they cost on a disk (/dev/shm would make them free).
#include "bench_usage.h"
#include "boardroot.h"
#include "json.h"
#include "log.h"
#include "main_process.h"
#include "parameter.h"
#include "webservice.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <ftw.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char SINGLE_PATH[] = "/parameters/General/Serial";
const char LIST_PATH[] = "/parameters";
// The parameter the writers of the mixed case change (no GET of the bench reads it alone).
const char WRITE_PATH[] = "/parameters/General/FlashTest/update";
const char WRITTEN[] = "{\"error\":null,\"data\":\"OK\"}";
const int WRITERS = 20;

size_t collect(char *data, size_t size, size_t count, void *target)
{
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

std::string fetch(uint16_t port, const char *path)
{
    std::string body;
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, ("http://127.0.0.1:" + std::to_string(port) + path).c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return body;
}

struct Turn {
    long requests = 0;
    long bad = 0;
    double seconds = 0;
    std::vector<double> latencies_us;
};

// `writers` kept-alive clients write the parameter of WRITE_PATH, each a new value every time,
// until told to stop; every answer must be WRITTEN. Adds the writes and the failures.
void write_until(uint16_t port, const std::atomic<bool> &stop, int writers, std::atomic<long> *writes,
                 std::atomic<long> *bad)
{
    std::vector<std::thread> threads;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + WRITE_PATH;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            CURL *curl = curl_easy_init();
            std::string body;
            curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
            for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                const std::string value = "{\"value\":\"w" + std::to_string(w) + "-" + std::to_string(n) + "\"}";
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, value.c_str());
                body.clear();
                if (curl_easy_perform(curl) != CURLE_OK || body != WRITTEN) {
                    ++*bad;
                } else {
                    ++*writes;
                }
            }
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
}

// `clients` kept-alive clients ask the port for the path during `seconds`; every answer must be
// `expected`, or with `any_success` any answer with a null error (the values document while
// writers change it).
void measure(uint16_t port, const char *path, const std::string &expected, double seconds, int clients, Turn *turn,
             bool any_success = false)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<long> bad(static_cast<size_t>(clients), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto started = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            CURL *curl = curl_easy_init();
            std::string body;
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
            std::vector<double> &mine = latencies[static_cast<size_t>(c)];
            mine.reserve(1 << 16);
            while (!stop.load(std::memory_order_relaxed)) {
                body.clear();
                auto sent = std::chrono::steady_clock::now();
                CURLcode result = curl_easy_perform(curl);
                auto answered = std::chrono::steady_clock::now();
                const bool fits = any_success ? body.compare(0, 22, "{\"error\":null,\"data\":{") == 0 : body == expected;
                if (result != CURLE_OK || !fits) {
                    ++bad[static_cast<size_t>(c)];
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(answered - sent).count());
            }
            curl_easy_cleanup(curl);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread &thread : threads) {
        thread.join();
    }
    turn->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (size_t c = 0; c < latencies.size(); ++c) {
        turn->requests += static_cast<long>(latencies[c].size());
        turn->bad += bad[c];
        turn->latencies_us.insert(turn->latencies_us.end(), latencies[c].begin(), latencies[c].end());
    }
}

double percentile(std::vector<double> &values, double share)
{
    if (values.empty()) {
        return 0;
    }
    size_t at = static_cast<size_t>(share * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

// The bare server: one prepared response per path, queued at the library's second call of each
// request (the first only accepts the request, as the library's own examples do and as the
// service does).
MHD_Response *g_single = nullptr;
MHD_Response *g_list = nullptr;
int g_accepted = 0;

enum MHD_Result bare_handler(void *, MHD_Connection *connection, const char *url, const char *, const char *,
                             const char *, size_t *, void **context)
{
    if (*context == nullptr) {
        *context = &g_accepted;
        return MHD_YES;
    }
    return MHD_queue_response(connection, MHD_HTTP_OK, std::strcmp(url, LIST_PATH) == 0 ? g_list : g_single);
}

MHD_Response *prepared(const std::string &body)
{
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    return response;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// The host run's syslog stand-in on the root's /dev/log, writing the board's log file; returns
// its pid once its socket exists, or -1.
pid_t start_log_sink(const std::string &root, const std::string &log_file)
{
    const std::string dev = root + "/dev";
    mkdir(dev.c_str(), 0755);
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, dev.c_str(), IN_CREATE) < 0) {
        return -1;
    }
    const std::string socket_path = dev + "/log";
    pid_t pid = fork();
    if (pid == 0) {
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        execl(LOGSINK_PROGRAM, "logsink", "--file", log_file.c_str(), socket_path.c_str(), nullptr);
        _exit(127);
    }
    struct stat status {};
    while (pid > 0 && stat(socket_path.c_str(), &status) != 0) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 10000) != 1) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
            break;
        }
        char events[4096];
        if (read(watch, events, sizeof events) < 0) {
            break;
        }
    }
    close(watch);
    return pid;
}

// The mixed case (see the top); returns the failed requests.
long mixed_case(uint16_t ours, uint16_t bare_port, double seconds, const char *single_path, const std::string &single,
                const char *list_path, const std::string &list)
{
    log_Set_Priority_Limit(syslog_Priority_Limit());
    std::printf("\none GET client beside %d writers, General/LogPriority \"Info\"; the board root's folder takes the "
                "saves\n",
                WRITERS);
    std::printf("%-30s | %8s %6s | %8s %6s | %9s %6s %8s | %11s %6s | %6s %6s\n", "request", "rest p50", "p99",
                "bare p50", "p99", "mixed p50", "p99", "writes/s", "bare+20 p50", "p99", "p99 x", "bare x");
    long bad = 0;
    const struct {
        const char *path;
        const std::string &reply;
    } requests[] = {{single_path, single}, {list_path, list}};
    for (const auto &request : requests) {
        Turn rest;
        Turn plain;
        Turn mixed;
        Turn plain_busy;
        std::atomic<long> writes{0};
        std::atomic<long> write_bad{0};
        double write_seconds = 0;
        for (int round = 0; round < 2; ++round) {
            measure(ours, request.path, request.reply, seconds, 1, &rest, true);
            measure(bare_port, request.path, request.reply, seconds, 1, &plain);
            std::atomic<bool> stop{false};
            auto started = std::chrono::steady_clock::now();
            std::thread writing([&] { write_until(ours, stop, WRITERS, &writes, &write_bad); });
            measure(ours, request.path, request.reply, seconds, 1, &mixed, true);
            stop.store(true);
            writing.join();
            write_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            Turn others;
            std::thread busy([&] { measure(bare_port, single_path, single, seconds, WRITERS, &others); });
            measure(bare_port, request.path, request.reply, seconds, 1, &plain_busy);
            busy.join();
            bad += others.bad;
        }
        const double rest_p99 = percentile(rest.latencies_us, 0.99);
        const double plain_p99 = percentile(plain.latencies_us, 0.99);
        const double mixed_p99 = percentile(mixed.latencies_us, 0.99);
        const double plain_busy_p99 = percentile(plain_busy.latencies_us, 0.99);
        std::string name = std::string("GET ") + request.path;
        std::printf("%-30s | %8.0f %6.0f | %8.0f %6.0f | %9.0f %6.0f %8.0f | %11.0f %6.0f | %6.2f %6.2f\n",
                    name.c_str(), percentile(rest.latencies_us, 0.5), rest_p99, percentile(plain.latencies_us, 0.5),
                    plain_p99, percentile(mixed.latencies_us, 0.5), mixed_p99,
                    static_cast<double>(writes.load()) / write_seconds, percentile(plain_busy.latencies_us, 0.5),
                    plain_busy_p99, rest_p99 > 0 ? mixed_p99 / rest_p99 : 0,
                    plain_p99 > 0 ? plain_busy_p99 / plain_p99 : 0);
        std::fflush(stdout);
        bad += rest.bad + plain.bad + mixed.bad + plain_busy.bad + write_bad.load();
    }
    std::printf("(p99 x: the service's 99th percentile with writers over its own at rest; bare x: the bare "
                "server's with 20 busy clients over its own at rest)\n");
    return bad;
}

} // namespace

int main(int argc, char **argv)
{
    static const char usage[] =
        "usage: webservice_bench [seconds per turn] [folder of the board root] [mixed]\n"
        "  Measures the web service's GET of one parameter and GET /parameters beside a bare\n"
        "  libmicrohttpd server answering the same bytes (2 s per turn by default, the board root in\n"
        "  /var/tmp by default); mixed runs only the turn of one reader beside 20 writers.\n";
    if (help_asked(argc, argv)) {
        usage_and_exit(usage);
    }
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const bool mixed_only = argc > 3 && std::strcmp(argv[3], "mixed") == 0;
    if (seconds <= 0 || argc > 4 || (argc > 3 && !mixed_only)) {
        usage_error("webservice_bench", "seconds must be over 0, and the third word 'mixed'", usage);
    }
    std::string pattern = std::string(argc > 2 ? argv[2] : "/var/tmp") + "/webservice_bench.XXXXXX";
    char *root = mkdtemp(&pattern[0]);
    if (root == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("BOARD_ROOT", root, 1);
    boardroot_Reload();
    for (const char *folder : {"/mnt", "/mnt/data", "/mnt/media", "/mnt/media/log", "/tmp", "/run"}) {
        mkdir((std::string(root) + folder).c_str(), 0755);
    }
    const std::string log_file = std::string(root) + "/mnt/media/log/kestrin.log";
    pid_t sink = start_log_sink(root, log_file);
    if (sink < 0) {
        std::fprintf(stderr, "the log sink did not start\n");
        return 1;
    }
    log_Open("Kestrin");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (parameter_Init() != 0 || webservice_Start_On_Port(0) != 0) {
        std::fprintf(stderr, "the web service did not start\n");
        return 1;
    }
    // Every option installed: the whole values document, as a fully equipped machine serves it.
    std::vector<std::string> options;
    for (const json_Item_t *option = parameter_Values->child; option != nullptr; option = option->next) {
        options.push_back(option->key);
    }
    json_Item_t *yes = json_Create_Bool(1);
    for (const std::string &option : options) {
        char message[256];
        parameter_Set_By_Name(option.c_str(), "Installed", yes, message, sizeof message);
    }
    json_Delete(yes);
    const uint16_t ours = webservice_Port();
    const std::string single = fetch(ours, SINGLE_PATH);
    const std::string list = fetch(ours, LIST_PATH);

    g_single = prepared(single);
    g_list = prepared(list);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon *bare = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_PEDANTIC_CHECKS, 0, nullptr, nullptr, bare_handler, nullptr,
        MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(WEBSERVICE_THREADS),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(WEBSERVICE_LIBRARY_CONNECTION_LIMIT),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(WEBSERVICE_CONNECTION_TIMEOUT_S), MHD_OPTION_END);
    if (bare == nullptr) {
        std::fprintf(stderr, "the bare server did not start\n");
        return 1;
    }
    const uint16_t bare_port = MHD_get_daemon_info(bare, MHD_DAEMON_INFO_BIND_PORT)->port;
    if (fetch(bare_port, SINGLE_PATH) != single || fetch(bare_port, LIST_PATH) != list) {
        std::fprintf(stderr, "the bare server answers other bytes\n");
        return 1;
    }

    std::printf("kept-alive libcurl clients, %.1f s per turn, two turns each; latencies in microseconds\n", seconds);
    long bad = 0;
    const struct {
        const char *path;
        const std::string &reply;
    } requests[] = {{SINGLE_PATH, single}, {LIST_PATH, list}};
    // The limits the board's start-up takes from its rules (under a board root it keeps every line):
    // the default settings give "Info"'s.
    const struct {
        const char *name;
        int limit;
    } rules[] = {{"Info", syslog_Priority_Limit()}, {"Debug", LOG_DEBUG}};
    for (const auto &rule : rules) {
        if (mixed_only) {
            break;
        }
        log_Set_Priority_Limit(rule.limit);
        std::printf("\nGeneral/LogPriority \"%s\"\n", rule.name);
        std::printf("%-38s %7s | %10s %8s %8s | %10s %8s %8s | %6s\n", "request (reply bytes)", "clients", "service/s",
                    "p50", "p99", "bare/s", "p50", "p99", "ratio");
        for (const auto &request : requests) {
            for (int clients : {1, 8, 32}) {
                Turn service;
                Turn plain;
                for (int round = 0; round < 2; ++round) {
                    measure(ours, request.path, request.reply, seconds, clients, &service);
                    measure(bare_port, request.path, request.reply, seconds, clients, &plain);
                }
                double service_rate = static_cast<double>(service.requests) / service.seconds;
                double plain_rate = static_cast<double>(plain.requests) / plain.seconds;
                std::string name =
                    std::string("GET ") + request.path + " (" + std::to_string(request.reply.size()) + ")";
                std::printf("%-38s %7d | %10.0f %8.0f %8.0f | %10.0f %8.0f %8.0f | %6.3f\n", name.c_str(), clients,
                            service_rate, percentile(service.latencies_us, 0.5),
                            percentile(service.latencies_us, 0.99), plain_rate, percentile(plain.latencies_us, 0.5),
                            percentile(plain.latencies_us, 0.99), service_rate / plain_rate);
                std::fflush(stdout);
                bad += service.bad + plain.bad;
            }
        }
    }
    bad += mixed_case(ours, bare_port, seconds, requests[0].path, requests[0].reply, requests[1].path,
                      requests[1].reply);
    if (bad != 0) {
        std::printf("%ld requests failed or came back with other bytes\n", bad);
    }

    MHD_stop_daemon(bare);
    MHD_destroy_response(g_single);
    MHD_destroy_response(g_list);
    webservice_Stop();
    parameter_Deinit();
    curl_global_cleanup();
    log_Close();
    kill(sink, SIGTERM);
    waitpid(sink, nullptr, 0);
    struct stat logged {};
    if (stat(log_file.c_str(), &logged) == 0) {
        std::printf("the board's log file took %lld bytes\n", static_cast<long long>(logged.st_size));
    }
    nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return bad == 0 ? 0 : 1;
}
