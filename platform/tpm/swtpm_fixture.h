// A software TPM 2.0 (Debian's swtpm) for a test's board root behind a resource manager, as the
// board's /dev/tpmrm0 is, and the TPM tools run against it.
//
// swtpm serves one connection at a time (a second opener waits until the first has closed), like
// the board's raw /dev/tpm0. The programs open the resource-managed device instead, which serves
// any number of openers at once, each with its own view of the TPM; here that is Debian's
// tpm2-abrmd, swtpm's only client, reached through its TCTI ("tabrmd") on a D-Bus session bus.
// The bus (dbus-daemon on a socket in a temporary folder of its own) is shared by every TPM of
// the test program and ends with it; each TPM's tpm2-abrmd has a name of its own on it.
//
// SwtpmProcess binds swtpm's server and control sockets itself, at <root>/run/swtpm/tpm.sock and
// tpm.sock.ctrl, and hands them to swtpm as descriptors; it then starts tpm2-abrmd and waits (at
// most START_LIMIT_MS) until the bus shows its name. swtpm's state lives in <root>/var/lib/swtpm
// (kept across stop and start, as a TPM keeps its seeds); the output goes to <root>/tmp/swtpm.log
// and <root>/tmp/tpm2-abrmd.log. Every program started here ends with the test program, also a
// killed one (the parent-death signal: SIGTERM for swtpm and the bus, SIGKILL for tpm2-abrmd and the
// tools). tcti() is the configuration for BOARD_TPM_TCTI and the tools' -T; the TCTI finds the
// bus through DBUS_SESSION_BUS_ADDRESS, which export_environment() sets beside BOARD_TPM_TCTI (for
// this process and the programs it starts).
//
// A TPM that misbehaves on request: made interposed, the resource manager reaches swtpm through a
// layer of the test's own (swtpm_interposer.h), which a test tells how TPM2_GetRandom answers.
//
// swtpm_Tool runs a program of the host (tpm2-tools, openssl, base32 ...) with an argument vector
// and captures what it prints.
//
// Threads: one object per test, made on the test's main thread; no locks. Linked into test
// programs only.
#pragma once

#include "swtpm_interposer.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class SwtpmProcess {
public:
    // interposed: the resource manager reaches swtpm through the interposed layer.
    explicit SwtpmProcess(const std::string &board_root, bool interposed = false);
    ~SwtpmProcess();
    SwtpmProcess(const SwtpmProcess &) = delete;
    SwtpmProcess &operator=(const SwtpmProcess &) = delete;

    static constexpr int START_LIMIT_MS = 10000;

    // True while swtpm runs.
    bool running() const { return pid_ > 0; }
    // The resource manager's TCTI configuration: "tabrmd:bus_type=session,bus_name=<its name>".
    const std::string &tcti() const { return tcti_; }
    // The bus's address ("unix:path=/tmp/tpm-bus.XXXXXX/bus.sock,guid=...").
    const std::string &bus_address() const { return bus_address_; }
    // Sets BOARD_TPM_TCTI and DBUS_SESSION_BUS_ADDRESS for this TPM.
    void export_environment() const;
    // The interposed layer; null when the TPM was made without it or has stopped.
    SwtpmInterposer *interposer() const { return interposer_.get(); }
    // Ends the resource manager (SIGKILL), the interposed layer and swtpm (SIGTERM) and waits for
    // them; swtpm's sockets go with it.
    void stop();

private:
    void start_manager();

    std::string root_;
    std::string socket_;
    std::string tcti_;
    std::string bus_address_;
    pid_t pid_ = -1;
    pid_t manager_pid_ = -1;
    std::unique_ptr<SwtpmInterposer> interposer_;
};

// Ends the bus that this program's TPMs share now rather than at the program's end (a later TPM
// starts another). For a test that waits for every child of its process and opens the TPM only
// through other programs: the TPM stack of this process would keep using the bus that ended.
void swtpm_End_Bus();

// A listening Unix socket at path (replacing what is there); its descriptor, without close-on-exec
// so that swtpm inherits it. Throws std::runtime_error when it cannot be made.
int swtpm_Listen(const std::string &path);

// Runs the program with the arguments; its exit status (128 + signal, or 127 when it could not
// start), its standard output into *output when given (standard error goes to the test's).
int swtpm_Tool(const std::vector<std::string> &argv, std::string *output = nullptr);
