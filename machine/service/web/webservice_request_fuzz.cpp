// Fuzz program for the web service's request handling, driven as the HTTP library drives it but
// without a socket: a method, a URL path, a Content-Type header (or none) and a body handed over in
// chunks, over the real parameter store, image manager, event log, histograms and thread flags in
// a board root of its own. Whatever comes in, the request ends with a reply or a refusal, a reply
// is a JSON object with "error" then "data", its status is 200 or 404, and no spool file is left.
//
// Input: byte 0 picks the method, byte 1 the Content-Type, byte 2 the chunk size; then the path up
// to a NUL byte (a "/" is put in front when missing), then, when byte 1 asks for a header of the
// input's own, its text up to a NUL byte; the rest is the body (no body for an empty rest).
#include "boardroot.h"
#include "histomgr.h"
#include "json.h"
#include "log.h"
#include "parameter.h"
#include "webservice.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string board_root;

void discard(int, const char *) {}

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_board_root()
{
    nftw(board_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void setup_once()
{
    if (!board_root.empty()) {
        return;
    }
    char pattern[] = "/dev/shm/webservice_fuzz.XXXXXX";
    char *root = mkdtemp(pattern);
    check(root != nullptr);
    board_root = root;
    setenv("BOARD_ROOT", root, 1);
    boardroot_Reload();
    for (const char *folder : {"/mnt", "/mnt/data", "/mnt/data/histograms", "/tmp", "/tmp/fotaStage", "/run"}) {
        mkdir((board_root + folder).c_str(), 0755);
    }
    atexit(remove_board_root);
    log_Set_Sink(discard);
    check(parameter_Init() == 0);
    histomgr_Load();
}

// Takes bytes up to a NUL (or the end) and moves past the NUL.
std::string take_text(const uint8_t *&data, size_t &size)
{
    const uint8_t *end = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    size_t length = end ? static_cast<size_t>(end - data) : size;
    std::string text(reinterpret_cast<const char *>(data), length);
    size_t used = end ? length + 1 : length;
    data += used;
    size -= used;
    return text;
}

bool spool_left()
{
    DIR *folder = opendir((board_root + "/tmp").c_str());
    check(folder != nullptr);
    bool found = false;
    while (dirent *entry = readdir(folder)) {
        found = found || std::strncmp(entry->d_name, "ws.", 3) == 0;
    }
    closedir(folder);
    return found;
}

void check_reply(const webservice_Request_t *request, int status)
{
    check(status == 200 || status == 404);
    char *text = webservice_Reply_Text(request);
    check(text != nullptr);
    json_Item_t *reply = json_Parse(text);
    check(reply != nullptr && reply->type == JSON_TYPE_OBJECT && reply->child != nullptr);
    check(std::strcmp(reply->child->key, "error") == 0);
    check(reply->child->next != nullptr && std::strcmp(reply->child->next->key, "data") == 0);
    check(reply->child->next->next == nullptr);
    json_Delete(reply);
    json_Free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    if (size < 3) {
        return 0;
    }
    static const char *const methods[] = {"GET", "POST", "PUT", "DELETE", "post"};
    const char *method = methods[data[0] % 5];
    const unsigned header = data[1] % 4;
    const size_t chunk = static_cast<size_t>(data[2] % 64) + 1;
    data += 3;
    size -= 3;
    std::string url = take_text(data, size);
    if (url.empty() || url[0] != '/') {
        url.insert(url.begin(), '/');
    }
    std::string own_header;
    const char *content_type = nullptr;
    switch (header) {
    case 1: content_type = "application/json"; break;
    case 2: content_type = "application/json; charset=utf-8"; break;
    case 3: own_header = take_text(data, size); content_type = own_header.c_str(); break;
    default: break;
    }

    webservice_Request_t *request = webservice_Request_Create(content_type);
    check(request != nullptr);
    int status = 0;
    size_t none = 0;
    webservice_Action_t action = webservice_Request_Handle(request, true, method, url.c_str(), nullptr, &none, &status);
    while (action == WEBSERVICE_WAIT && size > 0) {
        size_t piece = size < chunk ? size : chunk;
        size_t left = piece;
        action = webservice_Request_Handle(request, false, method, url.c_str(), reinterpret_cast<const char *>(data),
                                           &left, &status);
        check(left == 0);
        data += piece;
        size -= piece;
    }
    if (action == WEBSERVICE_WAIT) {
        action = webservice_Request_Handle(request, false, method, url.c_str(), nullptr, &none, &status);
        check(action != WEBSERVICE_WAIT);
    }
    if (action == WEBSERVICE_SAVE) {
        parameter_Await_Save(request->save); // what the service's helper thread waits for
        action = WEBSERVICE_REPLY;
    }
    if (action == WEBSERVICE_REPLY) {
        check_reply(request, status);
    }
    webservice_Request_Free(request);
    check(!spool_left());
    return 0;
}
