// Test helpers of the firmware-job tests: a test PKI made through OpenSSL's library calls (a CA,
// signing certificates of EC and RSA keys, a CA that is not trusted), package signatures, a
// loopback file server that honours ranges and takes scripted faults, a recorder of status
// documents, an in-memory application state and a fixed reader. Test programs only.
#pragma once

#include "device_fota.h"
#include "https_server.h"
#include "interfaces.h"
#include "test_ca.h"
#include "testsupport.h"
#include "observer_arg.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// ---- Keys, certificates, signatures ----

inline EVP_PKEY *fota_test_ec_key()
{
    return EVP_EC_gen("P-256");
}

inline EVP_PKEY *fota_test_rsa_key()
{
    return EVP_RSA_gen(2048);
}

// A certificate of subject's key, issued by issuer_key under issuer_cert (null: self-signed, a CA).
inline X509 *fota_test_cert(EVP_PKEY *subject_key, const char *common_name, EVP_PKEY *issuer_key,
                            X509 *issuer_cert, bool ca)
{
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, subject_key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name), -1,
                               -1, 0);
    X509_set_issuer_name(cert, issuer_cert ? X509_get_subject_name(issuer_cert) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer_cert ? issuer_cert : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *constraints =
        X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(cert, constraints, -1);
    X509_EXTENSION_free(constraints);
    if (ca) {
        X509_EXTENSION *usage = X509V3_EXT_conf_nid(nullptr, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
        X509_add_ext(cert, usage, -1);
        X509_EXTENSION_free(usage);
    }
    X509_sign(cert, issuer_key ? issuer_key : subject_key, EVP_sha256());
    return cert;
}

inline std::string fota_test_pem(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

inline std::string fota_test_der(X509 *cert)
{
    unsigned char *data = nullptr;
    int length = i2d_X509(cert, &data);
    std::string bytes(reinterpret_cast<char *>(data), static_cast<size_t>(length));
    OPENSSL_free(data);
    return bytes;
}

inline std::string fota_test_base64(const std::string &bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]),
                                 reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

// The DER signature (ECDSA over SHA-256 for an EC key) of data, in base64.
inline std::string fota_test_sign(EVP_PKEY *key, const std::string &data)
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
    size_t length = 0;
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    std::string signature(length, '\0');
    EVP_DigestSign(context, reinterpret_cast<unsigned char *>(&signature[0]), &length,
                   reinterpret_cast<const unsigned char *>(data.data()), data.size());
    signature.resize(length);
    EVP_MD_CTX_free(context);
    return fota_test_base64(signature);
}

inline std::string fota_test_sha256(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string digits;
    for (unsigned int i = 0; i < length; ++i) {
        digits += hex[digest[i] >> 4];
        digits += hex[digest[i] & 0x0f];
    }
    return digits;
}

// The trusted CA with an EC signer, an RSA signer and a signer of an untrusted CA.
struct Fota_Test_PKI {
    EVP_PKEY *ca_key = fota_test_ec_key();
    X509 *ca = fota_test_cert(ca_key, "Vorlund test firmware CA", nullptr, nullptr, true);
    EVP_PKEY *signer_key = fota_test_ec_key();
    X509 *signer = fota_test_cert(signer_key, "firmware signer", ca_key, ca, false);
    EVP_PKEY *rsa_key = fota_test_rsa_key();
    X509 *rsa_signer = fota_test_cert(rsa_key, "rsa signer", ca_key, ca, false);
    EVP_PKEY *rogue_ca_key = fota_test_ec_key();
    X509 *rogue_ca = fota_test_cert(rogue_ca_key, "Vorlund test firmware CA", nullptr, nullptr, true);
    EVP_PKEY *rogue_key = fota_test_ec_key();
    X509 *rogue_signer = fota_test_cert(rogue_key, "firmware signer", rogue_ca_key, rogue_ca, false);

    Fota_Test_PKI() = default;
    ~Fota_Test_PKI()
    {
        for (X509 *cert : {ca, signer, rsa_signer, rogue_ca, rogue_signer}) {
            X509_free(cert);
        }
        for (EVP_PKEY *key : {ca_key, signer_key, rsa_key, rogue_ca_key, rogue_key}) {
            EVP_PKEY_free(key);
        }
    }
    Fota_Test_PKI(const Fota_Test_PKI &) = delete;
    Fota_Test_PKI &operator=(const Fota_Test_PKI &) = delete;
};

// ---- A loopback file server ----

// Serves files by path ("/pkg.zip") over HTTPS (the fake cloud's TLS server with an identity of a
// test CA of its own); a "Range: bytes=N-" asks for the rest from N (206 with Content-Range).
// Scripted answers for a path go first, one per request. trust() makes a board trust its CA.
class Fota_File_Server {
public:
    Fota_File_Server()
        : folder(make_folder()), ca(folder), identity(ca.issue_server()),
          server([this](const Http_Request &request) { return answer(request); }, &identity)
    {
    }
    ~Fota_File_Server() { remove_tree(folder); }
    Fota_File_Server(const Fota_File_Server &) = delete;
    Fota_File_Server &operator=(const Fota_File_Server &) = delete;

    // The board's trusted CAs hold this server's CA.
    void trust(const TempBoardRoot &root) const { root.write(FOTA_TRUSTED_CAS, ca.certificate_pem()); }

    void put(const std::string &path, const std::string &content)
    {
        std::lock_guard<std::mutex> guard(mutex);
        files[path] = content;
    }
    void script(const std::string &path, const Http_Response &response)
    {
        std::lock_guard<std::mutex> guard(mutex);
        scripted[path].push_back(response);
    }
    // The next answer for a path sends only this share of the asked bytes and closes.
    void cut_next(const std::string &path, size_t bytes)
    {
        std::lock_guard<std::mutex> guard(mutex);
        cuts[path].push_back(bytes);
    }
    // The answers for a path ignore any range (a whole 200).
    void ignore_ranges(const std::string &path)
    {
        std::lock_guard<std::mutex> guard(mutex);
        rangeless[path] = true;
    }
    std::string url(const std::string &path) const { return server.base_url() + path; }
    std::string base_url() const { return server.base_url(); }
    // The Range headers the server saw for a path, in order ("" for none).
    std::vector<std::string> ranges(const std::string &path) const
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> seen;
        for (const Http_Request &request : requests) {
            if (request.path == path) {
                seen.push_back(request.header("range"));
            }
        }
        return seen;
    }
    size_t request_count() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return requests.size();
    }

    static Http_Response reply(int status, const std::string &body)
    {
        Http_Response response;
        response.status = status;
        response.body = body;
        return response;
    }

private:
    static std::string make_folder()
    {
        char pattern[] = "/tmp/fota-files.XXXXXX";
        return mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    }

    Http_Response answer(const Http_Request &request)
    {
        std::lock_guard<std::mutex> guard(mutex);
        requests.push_back(request);
        const std::string path = request.path;
        auto script_for = scripted.find(path);
        if (script_for != scripted.end() && !script_for->second.empty()) {
            Http_Response next = script_for->second.front();
            script_for->second.pop_front();
            return next;
        }
        auto file = files.find(path);
        if (file == files.end()) {
            return reply(404, "no such file");
        }
        Http_Response response = reply(200, file->second);
        const std::string range = request.header("range");
        if (!range.empty() && !rangeless[path] && range.rfind("bytes=", 0) == 0) {
            size_t from = std::stoul(range.substr(6));
            if (from >= file->second.size()) {
                response = reply(416, "");
                response.headers.push_back({"Content-Range", "bytes */" + std::to_string(file->second.size())});
                return response;
            }
            response = reply(206, file->second.substr(from));
            response.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                             std::to_string(file->second.size() - 1) + "/" +
                                                             std::to_string(file->second.size())});
        }
        auto cut = cuts.find(path);
        if (cut != cuts.end() && !cut->second.empty()) {
            response.cut_after = cut->second.front();
            cut->second.pop_front();
        }
        return response;
    }

    std::string folder;
    Test_Ca ca;
    Tls_Identity identity;
    mutable std::mutex mutex;
    std::vector<Http_Request> requests;
    std::map<std::string, std::string> files;
    std::map<std::string, std::deque<Http_Response>> scripted;
    std::map<std::string, std::deque<size_t>> cuts;
    std::map<std::string, bool> rangeless;
    Https_Server server; // last: stopped first, before what its handler uses
};

// ---- Ports ----

// Keeps every status document sent, parsed.
class Status_Recorder : public Observer_Iface {
public:
    void update(Observable_Iface *source, Observer_Arg *arg) override
    {
        bool failed = false;
        std::string text = arg->getString(&failed);
        std::lock_guard<std::mutex> guard(mutex);
        sources.push_back(source);
        texts.push_back(text);
        documents.push_back(nlohmann::json::parse(text));
    }
    std::vector<nlohmann::json> all()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return documents;
    }
    std::vector<std::string> raw()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return texts;
    }
    // The detail codes of every report, in order (the reset documents left out).
    std::vector<int> details()
    {
        std::vector<int> codes;
        for (const nlohmann::json &document : all()) {
            if (document.contains("StatusDetailCode") && document["StatusDetailCode"].is_number()) {
                codes.push_back(document["StatusDetailCode"].get<int>());
            }
        }
        return codes;
    }
    nlohmann::json last()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return documents.empty() ? nlohmann::json() : documents.back();
    }
    std::vector<Observable_Iface *> sources;

private:
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<nlohmann::json> documents;
};

// The application state in memory, with a count of writes.
class Memory_State : public Application_State_Iface {
public:
    int set(const std::string &key, const std::string &json_text) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        keys[key] = json_text;
        writes += 1;
        return 0;
    }
    int erase(const std::string &key) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        writes += 1;
        return keys.erase(key) ? 0 : -1;
    }
    int get(const std::string &key, std::string &out) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = keys.find(key);
        if (found == keys.end()) {
            return -1;
        }
        out = found->second;
        return 0;
    }
    void reset() override {}
    int commit() override { return 0; }
    double run_time() override { return 0; }
    int stamp_start() override { return 0; }

    std::map<std::string, std::string> keys;
    int writes = 0;

private:
    std::mutex mutex;
};

// A reader that answers a fixed text (or fails).
class Fixed_Reader : public Settings_Reader_Iface {
public:
    int read(std::string &out) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (result == 0) {
            out = text;
        }
        return result;
    }
    void set_path(const std::string &) override {}
    void answer(int rc, const std::string &value)
    {
        std::lock_guard<std::mutex> guard(mutex);
        result = rc;
        text = value;
    }

private:
    std::mutex mutex;
    int result = -1;
    std::string text;
};

// A clock that gives one fixed timestamp.
class Fixed_Time : public Current_Time_Iface {
public:
    std::string timestamp() override { return "2026-12-14T21:00:00Z"; }
};
