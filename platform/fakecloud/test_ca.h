// The fake cloud's test certificate authority: what its TLS servers present and what a board (or a
// test's client) trusts in their place of the public CAs.
//
// Test_Ca makes, in memory with OpenSSL, a CA with an EC P-256 key, valid from an hour ago for two
// days, and writes "<folder>/<name>.pem" (its certificate: the file a client trusts) and
// "<folder>/<name>.key" (mode 0600). issue_server() makes a server identity signed by it: a fresh
// EC P-256 key and a certificate for the loopback names (IP 127.0.0.1, DNS localhost; server
// authentication only), as PEM texts that a TLS server takes from memory; write_identity() puts
// them into files for a server that reads files (mosquitto). Nothing else is persisted; a new
// object is a new CA.
//
// Threads: any; const calls may run at once (each uses its own OpenSSL objects).
#pragma once

#include <memory>
#include <string>

struct Tls_Identity {
    std::string certificate_pem; // the server's certificate
    std::string key_pem;         // its private key (PKCS#8)
};

class Test_Ca {
public:
    // Throws std::runtime_error when the keys or files cannot be made.
    Test_Ca(const std::string &folder, const std::string &name = "ca");
    ~Test_Ca();
    Test_Ca(const Test_Ca &) = delete;
    Test_Ca &operator=(const Test_Ca &) = delete;

    // "<folder>/<name>.pem", and its text.
    const std::string &certificate_file() const { return certificate_file_; }
    const std::string &certificate_pem() const { return certificate_pem_; }

    // A server identity for the loopback names (or the subject alternative names given, in
    // OpenSSL's form "IP:...,DNS:..."); throws std::runtime_error when it cannot be made.
    Tls_Identity issue_server(const std::string &common_name = "127.0.0.1",
                              const std::string &alt_names = "IP:127.0.0.1,DNS:localhost") const;
    // Writes the identity as "<prefix>.pem" and "<prefix>.key" (mode 0600) for a server that reads
    // files; false when it could not.
    static bool write_identity(const Tls_Identity &identity, const std::string &prefix);

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string folder_;
    std::string certificate_file_;
    std::string certificate_pem_;
};
