// The board's TPM identity against a real software TPM under the test's board root: the texts as
// other programs compute them from what the TPM tools read, a long key kept whole (or refused,
// never cut), and the error lines of a board without a TPM or with a TPM that refuses the key.
#include "tpm.h"

#include "swtpm_fixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

class TpmIdentity : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("BOARD_TPM_TCTI");
        tpm_Reset();
        board.script("/usr/sbin/modprobe", "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"");
    }
    void TearDown() override
    {
        tpm_Deinit();
        unsetenv("BOARD_TPM_TCTI");
    }
    void start_tpm()
    {
        tpm.reset(new SwtpmProcess(board.root()));
        tpm->export_environment();
    }
    int tool(std::vector<std::string> argv)
    {
        argv.insert(argv.begin() + 1, {"-T", tpm->tcti()});
        return swtpm_Tool(argv);
    }
    // What a host program prints for a file of the board root, without its line end.
    std::string output_of(const std::vector<std::string> &argv)
    {
        std::string output;
        EXPECT_EQ(swtpm_Tool(argv, &output), 0) << argv[0];
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
            output.pop_back();
        }
        return output;
    }
    // The upper-case MD5 digest of a text, as md5sum computes it.
    std::string md5_upper(const std::string &text)
    {
        board.write("/tmp/text", text);
        std::string sum = output_of({"md5sum", board.path("/tmp/text")}).substr(0, 32);
        std::transform(sum.begin(), sum.end(), sum.begin(), [](unsigned char c) { return std::toupper(c); });
        return sum;
    }
    // The process set-up's four steps; their results.
    std::vector<int> read_identity()
    {
        std::vector<int> results = {tpm_Init(), tpm_Read_Endorsement_Key(), tpm_Read_Registration_Id()};
        tpm_Deinit();
        return results;
    }

    TempBoardRoot board;
    LogCapture log;
    std::unique_ptr<SwtpmProcess> tpm;
};

TEST_F(TpmIdentity, TheKeyTheBoardIdAndTheRegistrationIdAreThoseOfTheTpm)
{
    start_tpm();
    EXPECT_EQ(read_identity(), (std::vector<int>{0, 0, 0}));
    // The same key, read by the TPM tools.
    ASSERT_EQ(tool({"tpm2_createek", "-c", board.path("/tmp/ek.ctx"), "-G", "rsa", "-u", board.path("/tmp/ek.pub")}), 0);
    const std::string key_text = output_of({"base64", "-w", "0", board.path("/tmp/ek.pub")});
    EXPECT_EQ(std::string(tpm_Endorsement_Key()), key_text);
    EXPECT_EQ(std::string(tpm_Board_Id()), md5_upper(key_text));
    // Straight into its file: the binary digest may end in a byte that output_of would trim.
    output_of({"openssl", "dgst", "-sha256", "-binary", "-out", board.path("/tmp/ek.sha256"), board.path("/tmp/ek.pub")});
    std::string id = output_of({"base32", "-w", "0", board.path("/tmp/ek.sha256")});
    id.erase(std::remove(id.begin(), id.end(), '='), id.end());
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(std::string(tpm_Registration_Id()), id);
    EXPECT_EQ(board.read("/tmp/commands.log"), board.path("/usr/sbin/modprobe") + " tpm-tis-spi\n");
    for (const LogRecord &record : log.records()) {
        EXPECT_GT(record.priority, LOG_ERR) << record.text;
    }
}

TEST_F(TpmIdentity, ALongerKeyIsKeptWholeAndTheBoardIdIsItsDigest)
{
    start_tpm();
    ASSERT_EQ(tool({"tpm2_createek", "-c", "0x81010001", "-G", "rsa3072", "-u", board.path("/tmp/ek.pub")}), 0);
    EXPECT_EQ(read_identity(), (std::vector<int>{0, 0, 0}));
    const std::string whole = output_of({"base64", "-w", "0", board.path("/tmp/ek.pub")});
    EXPECT_EQ(whole.size(), 616u);
    EXPECT_EQ(std::string(tpm_Endorsement_Key()), whole);
    EXPECT_EQ(std::string(tpm_Board_Id()), md5_upper(whole));
}

TEST_F(TpmIdentity, AKeyTextIsKeptWholeOrRefused)
{
    const struct {
        size_t length;
        bool kept;
    } cases[] = {{616, true}, {TPM_ENDORSEMENT_KEY_MAX, true}, {TPM_ENDORSEMENT_KEY_MAX + 1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        tpm_Reset();
        log.clear();
        const std::string text(c.length, 'A');
        EXPECT_EQ(tpm_Keep_Endorsement_Key(text.c_str()), c.kept ? 0 : -1);
        EXPECT_EQ(std::string(tpm_Endorsement_Key()), c.kept ? text : "");
        EXPECT_EQ(std::string(tpm_Board_Id()), c.kept ? md5_upper(text) : "");
        const std::string refused = "Endorsement key text of " + std::to_string(c.length) +
                                    " characters is longer than 1024: not stored";
        EXPECT_EQ(log.contains(LOG_ERR, refused), !c.kept);
    }
}

TEST_F(TpmIdentity, FailuresLogTheirLinesAndLeaveTheTextsEmpty)
{
    const struct {
        const char *name;
        bool tpm;           // a software TPM runs
        bool locked;        // its endorsement hierarchy has a password
        std::vector<std::string> errors;
    } cases[] = {
        {"no TPM device", false, false,
         {"Failed to create tpm security device handle", "Failed to create tpm security device handle"}},
        {"key refused", true, true,
         {"Failed to get endorsement key from device", "Failed to get registration id from device"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        tpm_Reset();
        tpm.reset();
        unsetenv("BOARD_TPM_TCTI");
        if (c.tpm) {
            start_tpm();
        }
        if (c.locked) {
            ASSERT_EQ(tool({"tpm2_changeauth", "-c", "e", "secret"}), 0);
        }
        EXPECT_EQ(read_identity(), (std::vector<int>{0, -1, -1}));
        std::vector<std::string> errors;
        for (const LogRecord &record : log.records()) {
            if (record.priority == LOG_ERR) {
                errors.push_back(record.text);
            }
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_STREQ(tpm_Endorsement_Key(), "");
        EXPECT_STREQ(tpm_Board_Id(), "");
        EXPECT_STREQ(tpm_Registration_Id(), "");
    }
}

} // namespace
