// A software TPM 2.0 (Debian's swtpm) for a test's board root, and the TPM tools run against it.
//
// SwtpmProcess binds the server and control sockets itself, at <root>/run/swtpm/tpm.sock and
// tpm.sock.ctrl, and hands them to swtpm as descriptors: the TPM takes connections as soon as the
// object exists, with nothing to wait for, and every test has sockets of its own. Its state lives
// in <root>/var/lib/swtpm (kept across stop and start, as a TPM keeps its seeds), its output goes
// to <root>/tmp/swtpm.log. tcti() is the configuration for BOARD_TPM_TCTI and the tools' -T.
//
// swtpm_Tool runs a program of the host (tpm2-tools, openssl, base32 ...) with an argument vector
// and captures what it prints.
//
// Threads: one object per test; no locks. Linked into test programs only.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class SwtpmProcess {
public:
    explicit SwtpmProcess(const std::string &board_root);
    ~SwtpmProcess();
    SwtpmProcess(const SwtpmProcess &) = delete;
    SwtpmProcess &operator=(const SwtpmProcess &) = delete;

    // True while swtpm runs.
    bool running() const { return pid_ > 0; }
    // "swtpm:path=<root>/run/swtpm/tpm.sock"
    const std::string &tcti() const { return tcti_; }
    // Ends swtpm (SIGTERM) and waits for it; its sockets go with it.
    void stop();

private:
    std::string root_;
    std::string socket_;
    std::string tcti_;
    pid_t pid_ = -1;
};

// Runs the program with the arguments; its exit status (128 + signal, or 127 when it could not
// start), its standard output into *output when given (standard error goes to the test's).
int swtpm_Tool(const std::vector<std::string> &argv, std::string *output = nullptr);
