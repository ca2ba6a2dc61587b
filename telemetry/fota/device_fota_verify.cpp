// Device_FOTA's steps after the download: the certificate's chain to the trusted CA and the
// package's signature (OpenSSL 3, EVP), the base64 of the signature, the package unpacked into the
// stage through the archive reader, every file's SHA-256 and the hand-over to the machine
// application's image manager. Files are read in chunks of at most 8 MiB, so one chunk buffer
// serves a package of any size.
#include "device_fota.h"

#include "boardroot.h"
#include "inflate_archive.h"
#include "linux_fs_file.h"
#include "log.h"
#include "status_vocabulary.h"
#include "un_zip.h"
#include "unzip_interactor.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sys/statvfs.h>

namespace {

const long chunk_limit = 8388608;

struct File_Closer {
    void operator()(FILE *file) const { std::fclose(file); }
};
using File_Ptr = std::unique_ptr<FILE, File_Closer>;

struct X509_Free {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct Key_Free {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct Md_Ctx_Free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct Store_Free {
    void operator()(X509_STORE *store) const { X509_STORE_free(store); }
};
struct Store_Ctx_Free {
    void operator()(X509_STORE_CTX *ctx) const { X509_STORE_CTX_free(ctx); }
};

File_Ptr open_board_file(const std::string &board_path)
{
    return File_Ptr(std::fopen(boardroot_Path(board_path).c_str(), "rb"));
}

long file_length(FILE *file)
{
    if (std::fseek(file, 0, SEEK_END) != 0) {
        return 0;
    }
    long length = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    return length < 0 ? 0 : length;
}

// Feeds the file from its start to consume, chunk by chunk; false when consume refuses a chunk.
template <typename Consume, typename Log_Chunk>
bool read_chunks(FILE *file, long length, Consume consume, Log_Chunk log_chunk)
{
    std::vector<unsigned char> chunk(static_cast<size_t>(std::min(length, chunk_limit)));
    long position = 0;
    while (position < length) {
        long size = std::min(chunk_limit, length - position);
        log_chunk(position, position + size, size);
        size_t got = std::fread(chunk.data(), 1, static_cast<size_t>(size), file);
        if (got == 0) {
            break;
        }
        if (!consume(chunk.data(), got)) {
            return false;
        }
        position += static_cast<long>(got);
    }
    return true;
}

// Does the certificate chain to the trusted CA file? The board's clock may not be set yet when a
// job comes, so validity times are not what decides.
bool chains_to_trusted_ca(X509 *cert, std::string &reason)
{
    const std::string ca_file = fota_ca_file_setting();
    std::unique_ptr<X509_STORE, Store_Free> store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), boardroot_Path(ca_file).c_str()) != 1) {
        reason = "no trusted CA <" + ca_file + ">";
        return false;
    }
    X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
    std::unique_ptr<X509_STORE_CTX, Store_Ctx_Free> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), cert, nullptr) != 1) {
        reason = "verification context failed";
        return false;
    }
    if (X509_verify_cert(context.get()) != 1) {
        reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
        return false;
    }
    return true;
}

} // namespace

int Device_FOTA::verify_signature(const std::string &package_path, const std::string &cert_path,
                                  const std::string &signature, Observer_Iface *observer)
{
    auto in_progress = [&](int detail, const std::string &message) {
        report_status(FOTA_STATUS_IN_PROGRESS, detail, observer, message, "");
    };
    auto fail = [&]() {
        log_Syslog(LOG_DEBUG, "fota: Signature catch clause <%d>", 1);
        std::remove(boardroot_Path(package_path).c_str());
        return -1;
    };

    log_Syslog(LOG_INFO, "fota: Verify signature operation");
    in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE, "");

    std::unique_ptr<X509, X509_Free> cert;
    {
        File_Ptr cert_file = open_board_file(cert_path);
        if (!cert_file) {
            log_Syslog(LOG_ERR, "fota: Verify signature, failed to open cert file <%s>", cert_path.c_str());
            in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_FAIL_OPEN, "<" + cert_path + ">");
            return fail();
        }
        log_Syslog(LOG_DEBUG, "fota: Verify signature, opened cert file <%s>", cert_path.c_str());
        in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_OPEN, "<" + cert_path + ">");

        cert.reset(PEM_read_X509(cert_file.get(), nullptr, nullptr, nullptr));
        if (cert) {
            log_Syslog(LOG_DEBUG, "fota: Verify signature, cert file PEM formatted");
            in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_PEM, "");
        } else {
            std::rewind(cert_file.get());
            cert.reset(d2i_X509_fp(cert_file.get(), nullptr));
            if (!cert) {
                log_Syslog(LOG_ERR, "fota: Verify signature, cert file invalid");
                in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_INVALID, "");
                return fail();
            }
            log_Syslog(LOG_DEBUG, "fota: Verify signature, cert file DER formatted");
            in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_DER, "");
        }
    }

    // A certificate from the job proves nothing by itself: it must come from our CA.
    std::string reason;
    if (!chains_to_trusted_ca(cert.get(), reason)) {
        log_Syslog(LOG_ERR, "fota: Verify signature, cert not trusted: %s", reason.c_str());
        in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_INVALID, "Not trusted: " + reason);
        return fail();
    }

    std::unique_ptr<EVP_PKEY, Key_Free> key(X509_get_pubkey(cert.get()));
    if (!key) {
        log_Syslog(LOG_ERR, "fota: Verify signature, failed to get pub key.");
        in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_PUB_FAILED, "");
        return fail();
    }
    log_Syslog(LOG_DEBUG, "fota: Verify signature, get pub key, ok.");
    in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_PUB, "");

    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) {
        log_Syslog(LOG_ERR, "fota: Verify signature, Error ERR_KEY_INVALID: Not an ECDSA key.");
        in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_NOT_ECDSA, "");
        return fail();
    }
    log_Syslog(LOG_DEBUG, "fota: Verify signature, key is ECDSA");
    in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_ECDSA, "");

    std::unique_ptr<EVP_MD_CTX, Md_Ctx_Free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        log_Syslog(LOG_ERR, "fota: Verify signature, Error EVP_DigestVerifyInit");
        in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_FUNCTION_INIT_FAIL, "");
        return fail();
    }

    {
        File_Ptr package = open_board_file(package_path);
        if (package) {
            long length = file_length(package.get());
            log_Syslog(LOG_DEBUG, "fota: sig file full size is %ld", length);
            bool fed = read_chunks(
                package.get(), length,
                [&](const unsigned char *data, size_t size) {
                    int result = EVP_DigestVerifyUpdate(context.get(), data, size);
                    log_Syslog(LOG_DEBUG, "fota: DigestVerifyUpdate nRes %d", result);
                    return result == 1;
                },
                [](long first, long last, long size) {
                    log_Syslog(LOG_DEBUG, "fota: sig lastPos %ld pos %ld", first, last);
                    log_Syslog(LOG_DEBUG, "fota: sig string size %ld", size);
                });
            if (!fed) {
                log_Syslog(LOG_ERR, "fota: Verify signature, Error EVP_DigestVerifyUpdate");
                in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_FUNCTION_UPDATE_FAIL, "");
                return fail();
            }
        } else {
            // Nothing fed: the signature of no data must not be checked, the package is not there.
            log_Syslog(LOG_ERR, "fota: DIDNT OPEN!!!!!!1");
            in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_FUNCTION_UPDATE_FAIL, "");
            return fail();
        }
    }

    std::vector<unsigned char> decoded;
    int decoded_count = 0;
    if (base64_decode(signature, decoded, decoded_count) < 0) {
        log_Syslog(LOG_ERR, "fota: Verify signature, failed to convert base64 signature");
        in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_BASE64_DECODE_FAILED, "");
        return fail();
    }
    log_Syslog(LOG_DEBUG, "fota: Verify signature, base64 decoded. Signature length: <%d>", decoded_count);
    in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_BASE64_DECODED,
                "Signature length: <" + std::to_string(decoded_count) + ">");

    int verified = EVP_DigestVerifyFinal(context.get(), decoded.data(), static_cast<size_t>(decoded_count));
    if (verified < 0) {
        log_Syslog(LOG_ERR, "fota: Verify signature, Error EVP_DigestVerifyFinal failed");
        in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_FUNCTION_FAIL, "");
        return fail();
    }
    if (verified == 0) {
        log_Syslog(LOG_ERR, "fota: Verify signature, Error EVP_DigestVerifyFinal: Signature could not be verified");
        in_progress(FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_FAIL, "");
        return fail();
    }
    log_Syslog(LOG_DEBUG, "fota: Signature verified Ok.");
    return 0;
}

int Device_FOTA::decoded_length(const std::string &text)
{
    const size_t n = text.size();
    int fill = 0;
    if (n >= 2 && text[n - 1] == '=' && text[n - 2] == '=') {
        fill = 2;
    } else if (n >= 1 && text[n - 1] == '=') {
        fill = 1;
    }
    return static_cast<int>(n * 3 / 4) - fill;
}

int Device_FOTA::base64_decode(const std::string &text, std::vector<unsigned char> &out, int &out_length)
{
    out_length = 0;
    const int length = decoded_length(text);
    if (length < 0 || text.size() > static_cast<size_t>(INT32_MAX)) {
        log_Syslog(LOG_ERR, "fota: Base64 decode failed. Malloc failed to allocate memory");
        return -1;
    }
    out.assign(static_cast<size_t>(length) + 1, 0);

    BIO *buffer = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (buffer == nullptr) {
        log_Syslog(LOG_ERR, "fota: Base64 decode failed. Bio buff null");
        out.clear();
        return -1;
    }
    BIO *b64 = BIO_new(BIO_f_base64());
    if (b64 == nullptr) {
        log_Syslog(LOG_ERR, "fota: Base64 decode failed. B64 null");
        BIO_free(buffer);
        out.clear();
        return -1;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO *chain = BIO_push(b64, buffer);
    long buffered = BIO_ctrl(chain, BIO_CTRL_INFO, 0, nullptr);
    if (buffered < static_cast<long>(text.size())) {
        log_Syslog(LOG_ERR,
                   "fota: Base64 decode failed. BIO buffer error. BIO_get_mem_data returned: <%d>, calcDecodeLength "
                   "returned: %d",
                   static_cast<int>(buffered), static_cast<int>(text.size()));
        BIO_free_all(chain);
        out.clear();
        return -1;
    }
    // Never more than the computed length: the zero byte after it stays, and nothing is written
    // past the buffer whatever the text holds.
    int total = 0;
    while (total < length) {
        int got = BIO_read(chain, out.data() + total, length - total);
        if (got <= 0) {
            break;
        }
        total += got;
    }
    out_length = total;
    BIO_free_all(chain);
    return length;
}

int Device_FOTA::unzip_package(Observer_Iface *observer, const std::string &package_path)
{
    auto in_progress = [&](int detail, const std::string &message) {
        report_status(FOTA_STATUS_IN_PROGRESS, detail, observer, message, "");
    };
    // The package's own folder (the job's) takes its entries, together no more than the setting
    // and the free space there allow.
    const std::string folder = package_path.substr(0, package_path.rfind('/'));
    int64_t limit = fota_byte_setting("fota_unpack_max_bytes", FOTA_UNPACK_MAX_DEFAULT);
    struct statvfs space {};
    if (statvfs(boardroot_Path(folder).c_str(), &space) == 0) {
        int64_t free_bytes = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
        limit = std::min(limit, std::max<int64_t>(0, free_bytes - FOTA_UNPACK_RESERVE));
    }
    Linux_FS_File stage(folder);
    un_zip reader;
    Inflate_Archive archive(&stage, &reader, limit);
    Unzip_Interactor unzip(package_path, &archive);
    unzip.run();
    const int entries = unzip.entry_count();
    const int written = unzip.files_written();
    const std::vector<std::string> names = unzip.entry_names();

    log_Syslog(LOG_DEBUG, "fota: Uncompressing payload. Uncompressed <%d> files.", written);
    in_progress(FOTA_STATUS_DETAIL_UNZIP_FILES_NUM, "<" + std::to_string(written) + "> files.");
    for (const std::string &name : names) {
        const std::string shown = printable_name(name); // a name never starts a log line of its own
        log_Syslog(LOG_DEBUG, "fota: Uncompressing payload. files: <%s>", shown.c_str());
        in_progress(FOTA_STATUS_DETAIL_UNZIP_FILES_NAME, " " + shown);
    }
    log_Syslog(LOG_DEBUG, "fota: Uncompressing payload. Done.");
    in_progress(FOTA_STATUS_DETAIL_UNZIP_DONE, "");

    if (written != entries) {
        log_Syslog(LOG_ERR, "fota: Uncompressing payload. Error files written <%d> != files in archive <%d>.", written,
                   entries);
        in_progress(FOTA_STATUS_DETAIL_UNZIP_ERR_NUM_FILES,
                    "<" + std::to_string(written) + "> != files in archive <" + std::to_string(entries) + ">.");
        std::remove(boardroot_Path(package_path).c_str());
        for (const std::string &name : names) {
            const std::string last = name.substr(name.find_last_of("/\\") + 1);
            if (!last.empty() && last != "." && last != "..") {
                std::remove(boardroot_Path(folder + "/" + last).c_str());
            }
        }
        return -1;
    }
    return 0;
}

int Device_FOTA::verify_file_hash(const std::string &file_path, const std::string &expected, Observer_Iface *observer)
{
    auto in_progress = [&](int detail, const std::string &message) {
        report_status(FOTA_STATUS_IN_PROGRESS, detail, observer, message, "");
    };
    auto fail = [&]() {
        log_Syslog(LOG_DEBUG, "fota: Hash catch clause <%d>", 2);
        return -1;
    };

    log_Syslog(LOG_DEBUG, "fota: Hash verify <%s>", file_path.c_str());
    in_progress(FOTA_STATUS_DETAIL_VERIFY_FILE_HASH, "<" + file_path + ">");
    File_Ptr file = open_board_file(file_path);
    if (!file) {
        log_Syslog(LOG_ERR, "fota: Hash verify- Error file failed to open or file not found.");
        in_progress(FOTA_STATUS_DETAIL_VERIFY_HASH_FILE_NOT_FOUND, "");
        return fail();
    }

    std::unique_ptr<EVP_MD_CTX, Md_Ctx_Free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return fail();
    }
    long length = file_length(file.get());
    log_Syslog(LOG_DEBUG, "fota: hash file full size is %ld", length);
    read_chunks(
        file.get(), length,
        [&](const unsigned char *data, size_t size) { return EVP_DigestUpdate(context.get(), data, size) == 1; },
        [](long first, long last, long size) {
            log_Syslog(LOG_DEBUG, "fota: hash lastPos %ld pos %ld", first, last);
            log_Syslog(LOG_ERR, "fota: hash string size %ld", size);
        });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digest_length) != 1) {
        return fail();
    }
    static const char hex[] = "0123456789abcdef";
    std::string digits;
    for (unsigned int i = 0; i < digest_length; ++i) {
        digits += hex[digest[i] >> 4];
        digits += hex[digest[i] & 0x0f];
    }
    log_Syslog(LOG_DEBUG, "fota: Hash verify- sha256 bytes:<%s>", digits.c_str());
    in_progress(FOTA_STATUS_DETAIL_VERIFY_HASH_SHA256_BYTES, "<" + digits + ">");
    log_Syslog(LOG_DEBUG, "fota: Hash verify- sha256 hex:<%s>", digits.c_str());
    in_progress(FOTA_STATUS_DETAIL_VERIFY_HASH_HEX_BYTES, "<" + digits + ">");

    if (digits != expected) {
        log_Syslog(LOG_ERR, "fota: Inner hash verify failed for <%s>, calculated <%s>, given <%s>", file_path.c_str(),
                   digits.c_str(), expected.c_str());
        in_progress(FOTA_STATUS_DETAIL_VERIFY_HASH_FAILED,
                    "For <" + file_path + ">, calculated <" + digits + ">, given <" + expected + ">");
        return fail();
    }
    log_Syslog(LOG_DEBUG, "fota: Hash verify success.");
    in_progress(FOTA_STATUS_DETAIL_VERIFY_HASH_SUCCESS, "");
    return 0;
}

int Device_FOTA::inform(const std::string &image_path, const std::string &file_path, Observer_Iface *observer)
{
    log_Syslog(LOG_DEBUG, "fota: Inform for <%s>, with file <%s>.", image_path.c_str(), file_path.c_str());
    report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_INFORM_SEND, observer,
                  "<" + image_path + ">, with file <" + file_path + ">", "");
    if (image_path_writer.write_path(image_path, file_path) == 0) {
        return 0;
    }
    log_Syslog(LOG_DEBUG, "fota: Inform failed for <%s>.", file_path.c_str());
    report_status(FOTA_STATUS_IN_PROGRESS, FOTA_STATUS_DETAIL_INFORM_FAILED, observer, "For <" + file_path + ">", "");
    return -1;
}
