#include "fota_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace {

const char *const signer_cert_name = "fota_signer.pem";
const char *const signer_key_name = "fota_signer.key";
const char *const ca_name = "fota_ca.pem";

std::string hex_of(const unsigned char *bytes, size_t length)
{
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0f];
    }
    return text;
}

X509 *make_cert(EVP_PKEY *key, const char *common_name, EVP_PKEY *issuer_key, X509 *issuer, long serial)
{
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365 * 5);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *constraints =
        X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, issuer ? "CA:FALSE" : "critical,CA:TRUE");
    X509_add_ext(cert, constraints, -1);
    X509_EXTENSION_free(constraints);
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

bool write_cert(const std::string &path, X509 *cert)
{
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file) {
        return false;
    }
    bool written = PEM_write_X509(file, cert) == 1;
    return std::fclose(file) == 0 && written;
}

std::string read_file(const std::string &path, bool *ok)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    *ok = static_cast<bool>(file);
    return text.str();
}

std::string sign_base64(const std::string &key_path, const std::string &data)
{
    FILE *file = std::fopen(key_path.c_str(), "r");
    if (!file) {
        return "";
    }
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key) {
        return "";
    }
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    size_t length = 0;
    std::string signature;
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char *>(data.data()), data.size()) ==
            1) {
        signature.resize(length);
        EVP_DigestSign(context, reinterpret_cast<unsigned char *>(&signature[0]), &length,
                       reinterpret_cast<const unsigned char *>(data.data()), data.size());
        signature.resize(length);
    }
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    std::string text(4 * ((signature.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]),
                                  reinterpret_cast<const unsigned char *>(signature.data()),
                                  static_cast<int>(signature.size()));
    text.resize(static_cast<size_t>(written));
    return text;
}

// A zip archive with one entry, in memory.
std::string zip_one(const std::string &entry_name, const std::string &content)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(target);
    zip_t *archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    std::string bytes;
    if (archive) {
        zip_source_t *source = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (source && zip_file_add(archive, entry_name.c_str(), source, ZIP_FL_ENC_UTF_8) >= 0 &&
            zip_close(archive) == 0) {
            zip_stat_t info;
            if (zip_source_stat(target, &info) == 0 && zip_source_open(target) == 0) {
                bytes.resize(info.size);
                zip_int64_t got = zip_source_read(target, &bytes[0], info.size);
                bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
                zip_source_close(target);
            }
        } else {
            zip_source_free(source);
            zip_discard(archive);
        }
    }
    zip_source_free(target);
    zip_error_fini(&error);
    return bytes;
}

// A folder made before the members that write into it.
const std::string &made(const std::string &folder)
{
    mkdir(folder.c_str(), 0700);
    return folder;
}

} // namespace

Fota_Server::Fota_Server(const std::string &folder) : folder_(made(folder)), tls_ca_(folder, "tls_ca")
{
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
        throw std::runtime_error("no random bytes");
    }
    token_ = hex_of(random, sizeof random);

    EVP_PKEY *ca_key = EVP_EC_gen("P-256");
    EVP_PKEY *signer_key = EVP_EC_gen("P-256");
    X509 *ca = ca_key ? make_cert(ca_key, "Vorlund fake cloud firmware CA", nullptr, nullptr, 1) : nullptr;
    X509 *signer = ca ? make_cert(signer_key, "Vorlund fake cloud firmware signer", ca_key, ca, 2) : nullptr;
    bool made = signer && write_cert(folder_ + "/" + ca_name, ca) && write_cert(folder_ + "/" + signer_cert_name, signer);
    if (made) {
        FILE *file = std::fopen((folder_ + "/" + signer_key_name).c_str(), "w");
        made = file && PEM_write_PrivateKey(file, signer_key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (file) {
            made = std::fclose(file) == 0 && made;
        }
        chmod((folder_ + "/" + signer_key_name).c_str(), 0600);
    }
    X509_free(ca);
    X509_free(signer);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(signer_key);
    if (!made) {
        throw std::runtime_error("the firmware signing keys could not be made");
    }
    bool ok = false;
    files_[std::string("/fota/") + signer_cert_name] = read_file(folder_ + "/" + signer_cert_name, &ok);

    const Tls_Identity identity = tls_ca_.issue_server();
    server_ = std::make_unique<Https_Server>([this](const Http_Request &request) { return answer(request); },
                                             &identity);
}

Fota_Server::~Fota_Server() = default;

std::string Fota_Server::ca_file() const
{
    return folder_ + "/" + ca_name;
}

std::string Fota_Server::url(const std::string &name)
{
    return server_->base_url() + "/fota/" + name + "?sv=2026-01-01&se=2099-01-01&sig=" + token_;
}

Http_Response Fota_Server::answer(const Http_Request &request)
{
    Http_Response response;
    auto signature = request.query.find("sig");
    std::string content;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = files_.find(request.path);
        bool signed_url = signature != request.query.end() && signature->second == token_;
        if (request.method != "GET" || !signed_url || found == files_.end()) {
            response.status = request.method != "GET" ? 405 : !signed_url ? 403 : 404;
            return response;
        }
        content = found->second;
    }
    const std::string range = request.header("range");
    if (range.rfind("bytes=", 0) == 0) {
        size_t from = std::strtoul(range.c_str() + 6, nullptr, 10);
        if (from >= content.size()) {
            response.status = 416;
            response.headers.push_back({"Content-Range", "bytes */" + std::to_string(content.size())});
            return response;
        }
        response.status = 206;
        response.body = content.substr(from);
        response.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                         std::to_string(content.size() - 1) + "/" +
                                                         std::to_string(content.size())});
        return response;
    }
    response.body = content;
    return response;
}

nlohmann::json Fota_Server::make_job(const std::string &firmware_path, const std::string &image_module, bool tampered,
                                     std::string *error)
{
    bool ok = false;
    const std::string firmware = read_file(firmware_path, &ok);
    if (!ok) {
        *error = "cannot read " + firmware_path;
        return {};
    }
    const std::string file_name = firmware_path.substr(firmware_path.find_last_of('/') + 1);
    const std::string package = zip_one(file_name, firmware);
    if (package.empty()) {
        *error = "cannot pack " + firmware_path;
        return {};
    }
    const std::string signature = sign_base64(folder_ + "/" + signer_key_name, package);
    if (signature.empty()) {
        *error = "cannot sign the package";
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_Digest(firmware.data(), firmware.size(), digest, &digest_length, EVP_sha256(), nullptr);

    std::string package_name;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        jobs_ += 1;
        package_name = "package-" + std::to_string(jobs_) + ".zip";
        std::string served = package;
        if (tampered) {
            served.back() = static_cast<char>(served.back() ^ 0x01);
        }
        files_["/fota/" + package_name] = served;
    }
    return {{"packageName", package_name},
            {"certName", signer_cert_name},
            {"files",
             {{"0",
               {{"fileName", file_name},
                {"checksum", {{"inline", {{"value", hex_of(digest, digest_length)}}}}},
                {"imageModule", image_module}}}}},
            {"fileSource", {{"presign", url(package_name)}, {"size", package.size()}}},
            {"signature", {{"presign", {{"signature", signature}}}}},
            {"certSource", {{"presign", url(signer_cert_name)}}}};
}
