// Test support: a TLS server of a test's own on a loopback port, for clients that must meet a
// certificate they refuse. It accepts connections on 127.0.0.1 (a port the system picks), counts
// them, runs each one's handshake with the identity given (OpenSSL) and closes it: no request is
// ever answered. A handshake the client leaves hanging ends after 5 s.
//
// Threads: one acceptor thread; accepted() from any thread. The destructor wakes and joins it.
#pragma once

#include "test_ca.h"

#include <atomic>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

class Tls_Test_Server {
public:
    explicit Tls_Test_Server(const Tls_Identity &identity)
    {
        context_ = SSL_CTX_new(TLS_server_method());
        BIO *certificate = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
        BIO *key = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
        X509 *x509 = certificate != nullptr ? PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr) : nullptr;
        EVP_PKEY *pkey = key != nullptr ? PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr) : nullptr;
        const bool loaded = context_ != nullptr && x509 != nullptr && pkey != nullptr &&
                            SSL_CTX_use_certificate(context_, x509) == 1 && SSL_CTX_use_PrivateKey(context_, pkey) == 1;
        X509_free(x509);
        EVP_PKEY_free(pkey);
        BIO_free(certificate);
        BIO_free(key);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        stop_ = eventfd(0, EFD_CLOEXEC);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!loaded || listener_ < 0 || stop_ < 0 ||
            bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            release();
            throw std::runtime_error("the test's TLS server did not start");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~Tls_Test_Server()
    {
        const uint64_t one = 1;
        if (write(stop_, &one, sizeof one) < 0) {
            // The thread ends with the process.
        }
        thread_.join();
        release();
    }

    Tls_Test_Server(const Tls_Test_Server &) = delete;
    Tls_Test_Server &operator=(const Tls_Test_Server &) = delete;

    int port() const { return port_; }
    // The connections accepted so far.
    int accepted() const { return accepted_; }

private:
    void serve()
    {
        for (;;) {
            pollfd fds[2] = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                continue;
            }
            if (fds[0].revents != 0) {
                return;
            }
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++accepted_;
            timeval limit{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            SSL *ssl = SSL_new(context_);
            if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ERR_clear_error();
            close(fd);
        }
    }

    void release()
    {
        for (int *fd : {&listener_, &stop_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        SSL_CTX_free(context_);
        context_ = nullptr;
    }

    SSL_CTX *context_ = nullptr;
    int listener_ = -1;
    int stop_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};
