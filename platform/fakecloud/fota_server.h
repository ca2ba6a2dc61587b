// The fake cloud's firmware side: the storage that a fleet's back end hands out pre-signed URLs
// of, and the signing of firmware packages.
//
// At construction it makes a fresh test CA and a signing certificate
// with an EC P-256 key, through OpenSSL: "<folder>/fota_ca.pem" is what a board must trust for the
// signatures, the signer's certificate and key stay in the folder. It serves files over HTTPS on
// 127.0.0.1 on a port the system picks (the fake cloud's TLS server, https_server.h, with an
// identity of its own test CA, "<folder>/tls_ca.pem", which a board must trust as one of its CAs),
// only to requests that carry the URL's signature in their query, and answers "Range: bytes=N-"
// with 206. make_job packs a firmware file
// into a zip package (one entry), signs it and returns the firmware job document that goes under
// "fota" in a device's desired properties; a tampered job serves a package whose last byte
// differs from the signed one.
//
// Threads: the server's; make_job from any thread (the file table under a mutex).
#pragma once

#include "https_server.h"
#include "test_ca.h"

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

class Fota_Server {
public:
    // Throws std::runtime_error when the keys cannot be made or the server does not start.
    explicit Fota_Server(const std::string &folder);
    ~Fota_Server();
    Fota_Server(const Fota_Server &) = delete;
    Fota_Server &operator=(const Fota_Server &) = delete;

    int port() const { return server_->port(); }
    // The CA certificate (PEM) that signs the signing certificate.
    std::string ca_file() const;
    // The CA certificate (PEM) of the server's TLS identity: one of the board's trusted CAs.
    std::string tls_ca_file() const { return tls_ca_.certificate_file(); }

    // A job for the firmware file, handed to the image module; {} when the file cannot be read or
    // packed (reason in *error).
    nlohmann::json make_job(const std::string &firmware_path, const std::string &image_module, bool tampered,
                            std::string *error);

private:
    Http_Response answer(const Http_Request &request);
    std::string url(const std::string &name);

    std::string folder_;
    Test_Ca tls_ca_;
    std::unique_ptr<Https_Server> server_;
    std::string token_;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    int jobs_ = 0;
};
