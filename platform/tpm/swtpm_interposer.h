// A layer of the tests between a TPM client and swtpm's command socket, for a TPM that misbehaves
// when a test tells it to: it passes every command and every answer on unchanged until it is told
// to answer TPM2_GetRandom otherwise, with every byte one value (all 0x00, all 0x41 ...) or with
// the bytes of its first answer again and again (a TPM whose generator repeats). An answer it
// changes stays well-formed, as a faulty TPM's would: the asked number of bytes, TPM_RC_SUCCESS,
// every size field right. An answer with sessions is never changed, since its HMAC covers the
// bytes (the tools ask for random bytes without a session).
//
// swtpm's TCTI ("swtpm:path=<socket>") opens the socket once per command and its control channel
// at "<socket>.ctrl"; here that control path is a symbolic link to swtpm's own control socket, so
// only commands and answers pass through the layer. The layer runs in a process of its own forked
// from the test program (it ends with the test, SIGKILL), serves one connection at a time as swtpm
// does, and learns what to answer from a shared memory page that the test writes.
//
// Threads: made, told and destroyed on the test's main thread; no locks (the shared page holds
// atomic words). Linked into test programs only.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// What TPM2_GetRandom answers through the layer.
enum class Random_Answers {
    OWN,      // the TPM's own random bytes
    CONSTANT, // every byte the value given
    REPEATED, // the bytes of the first answer after this was set, for every later request too
};

class SwtpmInterposer {
public:
    // Listens at socket_path (its ".ctrl" a link to target_path's) and passes on to swtpm's
    // socket at target_path. Throws std::runtime_error when it cannot start.
    SwtpmInterposer(const std::string &socket_path, const std::string &target_path);
    // Ends the layer's process (SIGKILL), reaps it and removes its socket and link.
    ~SwtpmInterposer();
    SwtpmInterposer(const SwtpmInterposer &) = delete;
    SwtpmInterposer &operator=(const SwtpmInterposer &) = delete;

    // From the next TPM2_GetRandom on.
    void set_random_answers(Random_Answers answers, uint8_t byte = 0);
    // How many TPM2_GetRandom commands have passed through the layer.
    unsigned random_requests() const;

    const std::string &socket_path() const { return socket_path_; }

    // The shared page's layout (the layer's process reads it).
    struct Shared;

private:
    std::string socket_path_;
    Shared *shared_ = nullptr;
    pid_t pid_ = -1;
};
