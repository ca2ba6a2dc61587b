#include "test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

struct Test_Ca::Keys {
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;
    ~Keys()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

namespace {

const long VALID_SECONDS = 2L * 24 * 3600;

void make_folder(const std::string &path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) {
            return;
        }
    }
}

bool add_extension(X509 *certificate, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    const bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for the key, signed by the issuer (itself when issuer is null); null on failure.
X509 *make_certificate(EVP_PKEY *key, const std::string &common_name, EVP_PKEY *issuer_key, X509 *issuer,
                       const std::string &alt_names = "")
{
    X509 *certificate = X509_new();
    unsigned char serial[16];
    BIGNUM *number = RAND_bytes(serial, sizeof serial) == 1 ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
    bool ok = certificate != nullptr && number != nullptr && X509_set_version(certificate, 2) == 1 &&
              BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate), VALID_SECONDS) != nullptr &&
              X509_set_pubkey(certificate, key) == 1;
    BN_free(number);
    X509_NAME *name = ok ? X509_get_subject_name(certificate) : nullptr;
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1,
                                          0) == 1;
    X509 *signer = issuer != nullptr ? issuer : certificate;
    ok = ok && X509_set_issuer_name(certificate, X509_get_subject_name(signer)) == 1 &&
         add_extension(certificate, signer, NID_subject_key_identifier, "hash") &&
         add_extension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    if (issuer == nullptr) {
        ok = ok && add_extension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_extension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_extension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_extension(certificate, signer, NID_key_usage, "critical,digitalSignature") &&
             add_extension(certificate, signer, NID_ext_key_usage, "serverAuth") &&
             add_extension(certificate, signer, NID_subject_alt_name, alt_names.c_str());
    }
    ok = ok && X509_sign(certificate, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(certificate);
        return nullptr;
    }
    return certificate;
}

std::string bio_text(BIO *bio)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string certificate_text(X509 *certificate)
{
    BIO *bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio != nullptr && PEM_write_bio_X509(bio, certificate) == 1) {
        text = bio_text(bio);
    }
    BIO_free(bio);
    return text;
}

std::string key_text(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio != nullptr && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        text = bio_text(bio);
    }
    BIO_free(bio);
    return text;
}

// Writes a new file in place of whatever is there (a link is replaced, never followed).
bool write_file(const std::string &path, const std::string &content, mode_t mode)
{
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

} // namespace

Test_Ca::Test_Ca(const std::string &folder, const std::string &name) : keys_(new Keys), folder_(folder)
{
    make_folder(folder_);
    keys_->key = EVP_EC_gen("P-256");
    keys_->certificate = keys_->key != nullptr
                             ? make_certificate(keys_->key, "Fake cloud test CA " + name, nullptr, nullptr)
                             : nullptr;
    if (keys_->certificate == nullptr) {
        throw std::runtime_error("the test CA could not be made");
    }
    certificate_pem_ = certificate_text(keys_->certificate);
    certificate_file_ = folder_ + "/" + name + ".pem";
    if (certificate_pem_.empty() || !write_file(certificate_file_, certificate_pem_, 0644) ||
        !write_file(folder_ + "/" + name + ".key", key_text(keys_->key), 0600)) {
        throw std::runtime_error("the test CA could not be written to " + folder_);
    }
}

Test_Ca::~Test_Ca() = default;

Tls_Identity Test_Ca::issue_server(const std::string &common_name, const std::string &alt_names) const
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *certificate =
        key != nullptr ? make_certificate(key, common_name, keys_->key, keys_->certificate, alt_names) : nullptr;
    Tls_Identity identity;
    if (certificate != nullptr) {
        identity.certificate_pem = certificate_text(certificate);
        identity.key_pem = key_text(key);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (identity.certificate_pem.empty() || identity.key_pem.empty()) {
        throw std::runtime_error("the test CA could not issue a server certificate");
    }
    return identity;
}

bool Test_Ca::write_identity(const Tls_Identity &identity, const std::string &prefix)
{
    return write_file(prefix + ".pem", identity.certificate_pem, 0644) &&
           write_file(prefix + ".key", identity.key_pem, 0600);
}
