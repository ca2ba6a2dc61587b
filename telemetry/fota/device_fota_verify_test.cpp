#include "device_fota.h"

#include "archive_fixtures.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "fota_fixtures.h"
#include "status_vocabulary.h"
#include "web_stub.h"
#include "ws_images.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

bool has(const std::vector<int> &details, int detail)
{
    return std::find(details.begin(), details.end(), detail) != details.end();
}

// A board root with the trusted CA installed beside the programs and the stage made.
struct Verify_Fixture : ::testing::Test {
    TempBoardRoot root;
    LogCapture log;
    Fota_Test_PKI pki;
    Fixed_Time time;
    Fixed_Reader images;
    Memory_State state;
    Status_Recorder recorder;
    Device_FOTA fota{nullptr, nullptr, &time, &images, &state};
    const std::string package = "/tmp/fotaStage/pkg.zip";
    const std::string cert = "/tmp/fotaStage/signing.crt";
    const std::string content = "the package bytes\n";

    Verify_Fixture()
    {
        root.write(FOTA_DEFAULT_CA_FILE, fota_test_pem(pki.ca));
        make_dirs(root.path(FOTA_STAGE));
    }
};

TEST_F(Verify_Fixture, CertificateFormsKeysAndTrust)
{
    struct Row {
        const char *name;
        std::string cert_file; // "" for no certificate file
        EVP_PKEY *signing_key;
        int result;
        int detail; // a detail the reports must hold
        int missing_detail; // a detail they must not hold (0: none)
    };
    const Row rows[] = {
        {"PEM", fota_test_pem(pki.signer), pki.signer_key, 0, FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_PEM,
         FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_DER},
        {"DER", fota_test_der(pki.signer), pki.signer_key, 0, FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_DER, 0},
        {"RSA key", fota_test_pem(pki.rsa_signer), pki.rsa_key, -1, FOTA_STATUS_DETAIL_PKG_SIGNATURE_NOT_ECDSA, 0},
        {"junk", "-----BEGIN NOTHING-----\nxyz\n", pki.signer_key, -1, FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_INVALID,
         FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_PUB},
        {"not from the trusted CA", fota_test_pem(pki.rogue_signer), pki.rogue_key, -1,
         FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_INVALID, FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_PUB},
        {"the CA's own key", fota_test_pem(pki.ca), pki.ca_key, 0, FOTA_STATUS_DETAIL_PKG_SIGNATURE_ECDSA, 0},
        {"no certificate file", "", pki.signer_key, -1, FOTA_STATUS_DETAIL_PKG_SIGNATURE_FAIL_OPEN, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Status_Recorder reports;
        root.write(package, content);
        std::remove(root.path(cert).c_str());
        if (!row.cert_file.empty()) {
            root.write(cert, row.cert_file);
        }
        EXPECT_EQ(fota.verify_signature(package, cert, fota_test_sign(row.signing_key, content), &reports), row.result);
        std::vector<int> details = reports.details();
        EXPECT_TRUE(has(details, row.detail));
        if (row.missing_detail != 0) {
            EXPECT_FALSE(has(details, row.missing_detail));
        }
        // A refused package is gone; a verified one stays for unpacking.
        EXPECT_EQ(root.exists(package), row.result == 0);
        for (const nlohmann::json &document : reports.all()) {
            EXPECT_EQ(document["StatusCode"], FOTA_STATUS_IN_PROGRESS);
        }
    }
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: Verify signature, Error ERR_KEY_INVALID: Not an ECDSA key."));
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: Verify signature, cert file invalid"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "fota: Signature catch clause <1>"));
}

TEST_F(Verify_Fixture, UntrustedSignerIsNamedInTheLog)
{
    root.write(package, content);
    root.write(cert, fota_test_pem(pki.rogue_signer));
    EXPECT_EQ(fota.verify_signature(package, cert, fota_test_sign(pki.rogue_key, content), &recorder), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: Verify signature, cert not trusted: certificate signature failure"))
        << ::testing::PrintToString(log.texts());
    nlohmann::json last = recorder.last();
    EXPECT_EQ(last["StatusDetail"], "FOTA_STATUS_DETAIL_PKG_SIGNATURE_CRT_INVALID");
}

TEST_F(Verify_Fixture, CaFileFromTheSettingOrNoneInstalled)
{
    root.write(package, content);
    root.write(cert, fota_test_pem(pki.signer));
    const std::string signature = fota_test_sign(pki.signer_key, content);

    // The setting names another file: the default one no longer counts.
    root.write("/mnt/data/ZenloConfig.json", R"({"fota_ca_file":"/etc/fota/ca.pem"})");
    EXPECT_EQ(fota.verify_signature(package, cert, signature, &recorder), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: Verify signature, cert not trusted: no trusted CA </etc/fota/ca.pem>"));

    root.write("/etc/fota/ca.pem", fota_test_pem(pki.ca));
    root.write(package, content);
    EXPECT_EQ(fota.verify_signature(package, cert, signature, &recorder), 0);
}

TEST_F(Verify_Fixture, SignatureTable)
{
    root.write(cert, fota_test_pem(pki.signer));
    const std::string good = fota_test_sign(pki.signer_key, content);
    struct Row {
        const char *name;
        std::string package_content;
        std::string signature;
        int result;
    };
    const Row rows[] = {
        {"good", content, good, 0},
        {"tampered package", content + "x", good, -1},
        {"signature of other bytes", content, fota_test_sign(pki.signer_key, "other"), -1},
        {"empty signature", content, "", -1},
        {"not base64", content, "%%%%", -1},
        {"a lone fill character", content, "=", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Status_Recorder reports;
        root.write(package, row.package_content);
        EXPECT_EQ(fota.verify_signature(package, cert, row.signature, &reports), row.result);
        EXPECT_EQ(root.exists(package), row.result == 0);
        if (row.result != 0) {
            int last = reports.details().back();
            EXPECT_TRUE(last == FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_FAIL ||
                        last == FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_FUNCTION_FAIL ||
                        last == FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_BASE64_DECODE_FAILED)
                << last;
        }
    }
    EXPECT_TRUE(log.contains(LOG_ERR,
                             "fota: Verify signature, Error EVP_DigestVerifyFinal: Signature could not be verified"));
}

// A package that is not there (or cannot be opened) stops the verification: no digest of nothing is
// checked against the signature.
TEST_F(Verify_Fixture, MissingPackageStopsTheVerification)
{
    root.write(cert, fota_test_pem(pki.signer));
    Status_Recorder reports;
    EXPECT_EQ(fota.verify_signature(package, cert, fota_test_sign(pki.signer_key, ""), &reports), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: DIDNT OPEN!!!!!!1"));
    EXPECT_EQ(reports.details().back(), FOTA_STATUS_DETAIL_PKG_SIGNATURE_VERIFY_FUNCTION_UPDATE_FAIL);
    EXPECT_FALSE(log.contains(LOG_ERR, "fota: Verify signature, failed to convert base64 signature"));
    EXPECT_FALSE(log.contains(LOG_DEBUG, "fota: Signature verified Ok."));
}

TEST(Base64, DecodedLengthAndBoundedDecoding)
{
    Fixed_Time time;
    Device_FOTA fota(nullptr, nullptr, &time, nullptr, nullptr);
    struct Row {
        const char *text;
        int computed;
        std::string bytes; // what lands in the buffer
    };
    const Row rows[] = {
        {"", 0, ""},
        {"QUJD", 3, "ABC"},
        {"QUI=", 2, "AB"},
        {"QQ==", 1, "A"},
        {"QUJDRA==", 4, "ABCD"},
        // More bytes in the text than its length promises: only the computed length is taken.
        {"QUJDQUJD==", 5, "ABCAB"},
        {"QUJD==", 2, "AB"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(fota.decoded_length(row.text), row.computed);
        std::vector<unsigned char> out;
        int out_length = -1;
        EXPECT_EQ(fota.base64_decode(row.text, out, out_length), row.computed);
        ASSERT_EQ(out.size(), static_cast<size_t>(row.computed) + 1);
        EXPECT_EQ(out.back(), 0);
        EXPECT_EQ(std::string(out.begin(), out.begin() + out_length), row.bytes);
    }
}

TEST_F(Verify_Fixture, FileHashTable)
{
    const std::string file = "/tmp/fotaStage/node2.bin";
    const std::string data = "node 2 firmware";
    const std::string digest = fota_test_sha256(data);
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Row {
        const char *name;
        bool present;
        std::string expected;
        int result;
        int last_detail;
    };
    const Row rows[] = {
        {"lower-case hex", true, digest, 0, FOTA_STATUS_DETAIL_VERIFY_HASH_SUCCESS},
        {"upper-case hex", true, upper, -1, FOTA_STATUS_DETAIL_VERIFY_HASH_FAILED},
        {"other digest", true, fota_test_sha256("x"), -1, FOTA_STATUS_DETAIL_VERIFY_HASH_FAILED},
        {"no file", false, digest, -1, FOTA_STATUS_DETAIL_VERIFY_HASH_FILE_NOT_FOUND},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(root.path(file).c_str());
        if (row.present) {
            root.write(file, data);
        }
        Status_Recorder reports;
        EXPECT_EQ(fota.verify_file_hash(file, row.expected, &reports), row.result);
        EXPECT_EQ(reports.details().back(), row.last_detail);
    }
    EXPECT_TRUE(log.contains(LOG_ERR, "fota: Inner hash verify failed for </tmp/fotaStage/node2.bin>, calculated <" +
                                          digest + ">, given <" + upper + ">"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "fota: Hash catch clause <2>"));
}

TEST_F(Verify_Fixture, NotAZipRemovesThePackage)
{
    root.write(package, "plain text, no archive");
    EXPECT_EQ(fota.unzip_package(&recorder, package), -1);
    EXPECT_FALSE(root.exists(package));
    nlohmann::json last = recorder.last();
    EXPECT_EQ(last["StatusDetailCode"], FOTA_STATUS_DETAIL_UNZIP_ERR_NUM_FILES);
    EXPECT_EQ(last["fotaLog"]["2"], "2026-12-14T21:00:00Z Uncompressing payload. Number of files written not equal to files in "
                                    "archive.<0> != files in archive <-1>.");
}

TEST_F(Verify_Fixture, ZipUnpacksFlatIntoTheStage)
{
    ASSERT_TRUE(write_zip(root.path(package), {{"fw/node2.bin", "two"}, {"node11.bin", "eleven"}}));
    EXPECT_EQ(fota.unzip_package(&recorder, package), 0);
    EXPECT_EQ(root.read("/tmp/fotaStage/node2.bin"), "two");
    EXPECT_EQ(root.read("/tmp/fotaStage/node11.bin"), "eleven");
    std::vector<int> details = recorder.details();
    EXPECT_EQ(details, (std::vector<int>{FOTA_STATUS_DETAIL_UNZIP_FILES_NUM, FOTA_STATUS_DETAIL_UNZIP_FILES_NAME,
                                         FOTA_STATUS_DETAIL_UNZIP_FILES_NAME, FOTA_STATUS_DETAIL_UNZIP_DONE}));
    EXPECT_EQ(recorder.last()["fotaLog"]["1"], "2026-12-14T21:00:00Z Uncompressing payload. File fw/node2.bin");
}

TEST(Inform, ImageClientRefusesABlankInTheFileName)
{
    LogCapture log;
    Web_Stub service;
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff(1, 16, BACKOFF_CAP_AT_MAX);
    WS_Images writer("127.0.0.1", service.port(), &transfer, &backoff, "update");
    Fixed_Time time;
    Device_FOTA fota(nullptr, &writer, &time, nullptr, nullptr);
    Status_Recorder reports;

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(fota.inform("/images/ScrubController", "/tmp/fotaStage/node 2.bin", &reports), -1);
    EXPECT_EQ(fota.inform("/images/ScrubController", "/tmp/fotaStage/node2.bin", &reports), 0);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Failed to write Image path!\n"), std::string::npos);
    EXPECT_NE(printed.find("Wrote Image path!\n"), std::string::npos);

    EXPECT_EQ(reports.details(), (std::vector<int>{FOTA_STATUS_DETAIL_INFORM_SEND, FOTA_STATUS_DETAIL_INFORM_FAILED,
                                                   FOTA_STATUS_DETAIL_INFORM_SEND}));
    ASSERT_EQ(service.request_count(), 1u);
    Stub_Request posted = service.requests()[0];
    EXPECT_EQ(posted.path(), "/images/ScrubController/update");
    EXPECT_EQ(posted.body, R"({"filename":"/tmp/fotaStage/node2.bin"})");
    EXPECT_TRUE(log.contains(LOG_DEBUG, "fota: Inform failed for </tmp/fotaStage/node 2.bin>."));
}

} // namespace
