// Throughput of the web service's GET /parameters beside a bare libmicrohttpd server that answers
// the very same bytes (the same daemon options: internal select thread, pedantic checks, at most
// 16 connections, 127.0.0.1, one prepared response), in one run. A few client threads, each with
// one kept-alive libcurl connection, ask as fast as the answers come for a fixed time per server.
// Every option is installed, so the reply is the whole values document. The service's debug lines
// go to a sink that drops them (on the board they go to syslog).
//
// Usage: webservice_bench [seconds per round, default 3] [client threads, default 4]
// The board root is a fresh folder on a tmpfs (/dev/shm).
#include "boardroot.h"
#include "json.h"
#include "log.h"
#include "parameter.h"
#include "webservice.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <ftw.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

void discard(int, const char *) {}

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

// Requests per second that `threads` clients get from the port in `seconds`; every answer must be
// `expected` bytes long.
double measure(uint16_t port, size_t expected, double seconds, int threads, long *bad)
{
    std::atomic<long> done{0};
    std::atomic<long> wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/parameters";
    auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            CURL *curl = curl_easy_init();
            std::string body;
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
            long mine = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                body.clear();
                if (curl_easy_perform(curl) != CURLE_OK || body.size() != expected) {
                    wrong.fetch_add(1);
                    continue;
                }
                ++mine;
            }
            done.fetch_add(mine);
            curl_easy_cleanup(curl);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread &client : clients) {
        client.join();
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    *bad += wrong.load();
    return static_cast<double>(done.load()) / elapsed;
}

// The bare server: one prepared response, queued at the library's second call of each request
// (the first only accepts the request, as the library's own examples do and as the service does).
MHD_Response *g_bare_response = nullptr;
int g_accepted = 0;

enum MHD_Result bare_handler(void *, MHD_Connection *connection, const char *, const char *, const char *,
                             const char *, size_t *, void **context)
{
    if (*context == nullptr) {
        *context = &g_accepted;
        return MHD_YES;
    }
    return MHD_queue_response(connection, MHD_HTTP_OK, g_bare_response);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    if (seconds <= 0 || threads <= 0) {
        std::fprintf(stderr, "usage: webservice_bench [seconds per round] [client threads]\n");
        return 2;
    }
    char pattern[] = "/dev/shm/webservice_bench.XXXXXX";
    char *root = mkdtemp(pattern);
    if (root == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("BOARD_ROOT", root, 1);
    boardroot_Reload();
    for (const char *folder : {"/mnt", "/mnt/data", "/tmp", "/run"}) {
        mkdir((std::string(root) + folder).c_str(), 0755);
    }
    log_Set_Sink(discard);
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
    const std::string reply = fetch(ours, "/parameters");

    g_bare_response = MHD_create_response_from_buffer(reply.size(), const_cast<char *>(reply.data()),
                                                      MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(g_bare_response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon *bare = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_PEDANTIC_CHECKS, 0, nullptr, nullptr,
                                        bare_handler, nullptr, MHD_OPTION_SOCK_ADDR, &address,
                                        MHD_OPTION_CONNECTION_LIMIT, 16u, MHD_OPTION_END);
    if (bare == nullptr) {
        std::fprintf(stderr, "the bare server did not start\n");
        return 1;
    }
    const uint16_t bare_port = MHD_get_daemon_info(bare, MHD_DAEMON_INFO_BIND_PORT)->port;
    if (fetch(bare_port, "/parameters") != reply) {
        std::fprintf(stderr, "the bare server answers other bytes\n");
        return 1;
    }

    std::printf("GET /parameters, %zu-byte reply, %d kept-alive clients, %.1f s per round\n", reply.size(), threads,
                seconds);
    long bad = 0;
    double ours_total = 0;
    double bare_total = 0;
    const int rounds = 2;
    for (int round = 1; round <= rounds; ++round) {
        double ours_rate = measure(ours, reply.size(), seconds, threads, &bad);
        double bare_rate = measure(bare_port, reply.size(), seconds, threads, &bad);
        std::printf("round %d: web service %9.0f req/s   bare libmicrohttpd %9.0f req/s   ratio %.3f\n", round,
                    ours_rate, bare_rate, ours_rate / bare_rate);
        ours_total += ours_rate;
        bare_total += bare_rate;
    }
    std::printf("mean:    web service %9.0f req/s   bare libmicrohttpd %9.0f req/s   ratio %.3f\n",
                ours_total / rounds, bare_total / rounds, ours_total / bare_total);
    if (bad != 0) {
        std::printf("%ld requests failed or came back with other bytes\n", bad);
    }

    MHD_stop_daemon(bare);
    MHD_destroy_response(g_bare_response);
    webservice_Stop();
    parameter_Deinit();
    curl_global_cleanup();
    nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return bad == 0 ? 0 : 1;
}
