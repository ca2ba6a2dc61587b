// The provisioning client against the fake cloud's provisioning service over HTTPS, with the
// board's software TPM taking the device key in: the service's answers and what the registration
// callback makes of them, a busy service, and what creation needs.
#include "prov_device_client.h"

#include "cloud_fixture.h"
#include "iothub.h"
#include "hub_topics.h"
#include "iothub_device_client.h"
#include "sas_token.h"
#include "swtpm_fixture.h"
#include "tls_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

const char *const PROVISIONING_HOST = "global.azure-devices-provisioning.net";
const char *const ID_SCOPE = "0ne00ABCDEF";

// What the registration callback and the status callback got.
struct Registration {
    Recorder recorder;
    std::atomic<int> result{0}; // 0 pending, 1 registered, -1 refused: as the agent keeps it
};

void registered(PROV_DEVICE_RESULT result, const char *hub, const char *device, void *context)
{
    auto *registration = static_cast<Registration *>(context);
    registration->recorder.add(std::string("result ") + MU_ENUM_TO_STRING(PROV_DEVICE_RESULT, result) + " " +
                               (hub != nullptr ? hub : "null") + " " + (device != nullptr ? device : "null"));
    registration->result = result == PROV_DEVICE_RESULT_OK ? 1 : -1;
}

void progress(PROV_DEVICE_REG_STATUS status, void *context)
{
    static_cast<Registration *>(context)->recorder.add(std::string("status ") + PROV_DEVICE_REG_STATUSStrings(status));
}

void hub_status(IOTHUB_CLIENT_CONNECTION_STATUS status, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason, void *context)
{
    static_cast<Recorder *>(context)->add(std::string(IOTHUB_CLIENT_CONNECTION_STATUSStrings(status)) + " " +
                                          IOTHUB_CLIENT_CONNECTION_STATUS_REASONStrings(reason));
}

class Provisioning : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fixture.started) << fixture.broker->log();
        ASSERT_TRUE(fixture.connected);
        // The registration's TLS handshakes and TPM work take real time: the agent's 60 waits
        // last 6 s here.
        hubclient_Set_Time_Scale(10);
        fixture.start_tpm();
    }

    // One registration as the agent runs it: at most 60 one-second waits (scaled), then destroy.
    void run_register(Registration *registration, int *tries)
    {
        PROV_DEVICE_HANDLE handle = Prov_Device_Create(PROVISIONING_HOST, ID_SCOPE, Prov_Device_AMQP_Protocol);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(Prov_Device_Register_Device(handle, registered, registration, progress, registration),
                  PROV_DEVICE_RESULT_OK);
        *tries = 0;
        do {
            ThreadAPI_Sleep(1000);
            ++*tries;
        } while (registration->result == 0 && *tries <= 59);
        Prov_Device_Destroy(handle);
    }

    // The registration id the TPM layer computes for this board.
    std::string registration_id()
    {
        PROV_AUTH_HANDLE auth = prov_auth_create();
        char *id = prov_auth_get_registration_id(auth);
        std::string text = id != nullptr ? id : "";
        std::free(id);
        prov_auth_destroy(auth);
        return text;
    }

    // The endorsement key (base64) of another board's TPM.
    std::string another_endorsement_key()
    {
        TempBoardRoot other;
        SwtpmProcess other_tpm(other.root());
        other_tpm.export_environment();
        PROV_AUTH_HANDLE auth = prov_auth_create();
        BUFFER_HANDLE key = prov_auth_get_endorsement_key(auth);
        STRING_HANDLE text = Azure_Base64_Encode(key);
        const std::string copy = text != nullptr ? STRING_c_str(text) : "";
        STRING_delete(text);
        BUFFER_delete(key);
        prov_auth_destroy(auth);
        fixture.tpm->export_environment();
        return copy;
    }

    // Whether the device client of the assigned id logs in to the hub with the TPM's token.
    bool logs_in_to_the_hub()
    {
        Recorder recorder;
        IOTHUB_DEVICE_CLIENT_HANDLE client =
            IoTHubDeviceClient_CreateFromDeviceAuth("vorlund-hub.azure-devices.net", "SC2-4711", MQTT_Protocol);
        if (client == nullptr) {
            return false;
        }
        IoTHubDeviceClient_SetConnectionStatusCallback(client, hub_status, &recorder);
        const bool in = recorder.wait_event("IOTHUB_CLIENT_CONNECTION_AUTHENTICATED IOTHUB_CLIENT_CONNECTION_OK");
        IoTHubDeviceClient_Destroy(client);
        return in;
    }

    Cloud_Fixture fixture{false, Fake_Cloud_Config{"vorlund-hub.azure-devices.net", "SC2-4711"}};
};

// The service's answers and what the registration callback makes of them, after the progress
// reports; a silent service gives no result within the agent's 60 waits.
TEST_F(Provisioning, Outcomes)
{
    const std::vector<std::string> answered = {"status PROV_DEVICE_REG_STATUS_CONNECTED",
                                               "status PROV_DEVICE_REG_STATUS_REGISTERING"};
    std::vector<std::string> assigning = answered;
    assigning.push_back("status PROV_DEVICE_REG_STATUS_ASSIGNING");
    const std::string id = registration_id();
    ASSERT_EQ(id.size(), PROV_REGISTRATION_ID_LENGTH);
    const struct {
        const char *name;
        int refusal;
        const char *registration_status;
        bool silent;
        std::string enrolled_key; // an enrollment's endorsement key; "": none
        const char *result;       // null: none
        std::vector<std::string> statuses;
        bool signed_request;      // the last request the service saw carried a valid token
    } cases[] = {
        {"assigned", 0, "assigned", false, "", "result PROV_DEVICE_RESULT_OK vorlund-hub.azure-devices.net SC2-4711",
         assigning, true},
        {"a 401 without a key", 401, "assigned", false, "", "result PROV_DEVICE_RESULT_UNAUTHORIZED null null",
         answered, false},
        {"an enrollment with another TPM's endorsement key", 0, "assigned", false, another_endorsement_key(),
         "result PROV_DEVICE_RESULT_DEV_AUTH_ERROR null null", answered, false},
        {"refused otherwise", 404, "assigned", false, "", "result PROV_DEVICE_RESULT_ERROR null null", answered,
         false},
        {"disabled", 0, "disabled", false, "", "result PROV_DEVICE_RESULT_DISABLED null null", assigning, true},
        {"failed", 0, "failed", false, "", "result PROV_DEVICE_RESULT_ERROR null null", assigning, true},
        {"silent", 0, "assigned", true, "", nullptr, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixture.cloud.refuse_provisioning(c.refusal);
        fixture.cloud.set_registration_status(c.registration_status);
        fixture.cloud.set_silent(c.silent);
        fixture.cloud.enroll_tpm(id, c.enrolled_key);
        Registration registration;
        int tries = 0;
        run_register(&registration, &tries);
        std::vector<std::string> expected = c.statuses;
        if (c.result != nullptr) {
            expected.push_back(c.result);
            EXPECT_LE(tries, 60);
        } else {
            EXPECT_EQ(tries, 60);
            EXPECT_EQ(registration.result, 0);
        }
        // Destroy has run every callback that was due; nothing comes after it.
        EXPECT_EQ(registration.recorder.events(), expected);
        if (c.silent) {
            continue;
        }
        const std::vector<Cloud_Registration> seen = fixture.cloud.registrations();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().registration_id, id);
        EXPECT_TRUE(seen.back().key_matches);
        EXPECT_FALSE(seen.back().storage_root_key.empty());
        EXPECT_EQ(seen.back().signed_request, c.signed_request);
    }
    fixture.cloud.set_silent(false);
}

// The whole road at the client's level: the key the TPM took in at registration logs the device
// in to the hub under the device id assigned, with a token signed in the TPM.
TEST_F(Provisioning, TheRegisteredDeviceLogsInToTheHub)
{
    Registration registration;
    int tries = 0;
    run_register(&registration, &tries);
    ASSERT_EQ(registration.result, 1);
    EXPECT_TRUE(logs_in_to_the_hub());
    EXPECT_TRUE(fixture.cloud.refusals().empty());
}

// The hub's tokens as the assignment decides: with a hub key handed out, signed with that key (the
// hub takes no other); without one, with the registration key, also after an earlier assignment
// had handed one out. The registration's own tokens go under the challenge's key name.
TEST_F(Provisioning, TheHubKeyOfTheAssignmentSignsTheHubsTokens)
{
    const std::string id = registration_id();
    const struct {
        const char *name;
        bool hub_key;
    } cases[] = {
        {"a hub key", true},
        {"no hub key after one", false},
        {"a hub key again", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixture.cloud.set_hub_key(c.hub_key);
        Registration registration;
        int tries = 0;
        run_register(&registration, &tries);
        ASSERT_EQ(registration.result, 1);
        ASSERT_TRUE(fixture.cloud.registrations().back().hub_key_given == c.hub_key);
        const std::string registration_key = fixture.cloud.registration_key(id);
        ASSERT_FALSE(registration_key.empty());
        EXPECT_EQ(fixture.cloud.hub_key("SC2-4711") == registration_key, !c.hub_key);

        // The signature of the hub's token is the HMAC of the key the hub holds for the device.
        const std::string token = sas_Token("vorlund-hub.azure-devices.net/devices/SC2-4711", 1700000000);
        const std::string signed_text = "vorlund-hub.azure-devices.net%2Fdevices%2FSC2-4711\n1700000000";
        BUFFER_HANDLE expected = Azure_Base64_Decode(
            hub_Url_Decode(token.substr(token.find("sig=") + 4, token.find("&se=") - token.find("sig=") - 4)).c_str());
        ASSERT_NE(expected, nullptr) << "a signature in base64";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(BUFFER_u_char(expected)), BUFFER_length(expected)),
                  tpmwrap_Hmac(fixture.cloud.hub_key("SC2-4711"), signed_text));
        BUFFER_delete(expected);
        EXPECT_TRUE(logs_in_to_the_hub());
    }
    EXPECT_TRUE(fixture.cloud.refusals().empty());
}

// A service that names another key for its challenge gets the registration's tokens under that
// name (it refuses any other); an ID scope it does not have is refused.
TEST(ProvisioningService, TheChallengesKeyNameAndTheIdScope)
{
    Fake_Cloud_Config config;
    config.device_id = "SC2-4711";
    config.key_name = "enrollment-group-7";
    Cloud_Fixture fixture(false, config);
    ASSERT_TRUE(fixture.started && fixture.connected) << fixture.broker->log();
    hubclient_Set_Time_Scale(10);
    fixture.start_tpm();
    std::vector<std::string> printed;
    std::mutex printed_mutex;
    fixture.cloud.set_printer([&](const std::string &line) {
        std::lock_guard<std::mutex> guard(printed_mutex);
        printed.push_back(line);
    });
    const struct {
        const char *scope;
        const char *result;
    } cases[] = {
        {ID_SCOPE, "result PROV_DEVICE_RESULT_OK vorlund-hub.azure-devices.net SC2-4711"},
        {"0ne00FFFFFF", "result PROV_DEVICE_RESULT_UNAUTHORIZED null null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scope);
        Registration registration;
        PROV_DEVICE_HANDLE handle = Prov_Device_Create(PROVISIONING_HOST, c.scope, Prov_Device_AMQP_Protocol);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(Prov_Device_Register_Device(handle, registered, &registration, progress, &registration),
                  PROV_DEVICE_RESULT_OK);
        ASSERT_TRUE(registration.recorder.wait_count("result", 1));
        Prov_Device_Destroy(handle);
        EXPECT_EQ(registration.recorder.with_prefix("result")[0], c.result);
    }
    fixture.cloud.set_printer(nullptr);
    std::lock_guard<std::mutex> guard(printed_mutex);
    ASSERT_FALSE(printed.empty());
    EXPECT_NE(printed.back().find(": unknown ID scope 0ne00FFFFFF, refused 401"), std::string::npos) << printed.back();
    for (const std::string &line : printed) {
        EXPECT_EQ(line.find("key name"), std::string::npos) << line;
    }
}

// A busy service (429, 5xx) is asked again after its retry-after; once it takes the request the
// registration completes.
TEST_F(Provisioning, ABusyServiceIsAskedAgain)
{
    fixture.cloud.refuse_provisioning(503);
    Registration registration;
    PROV_DEVICE_HANDLE handle = Prov_Device_Create(PROVISIONING_HOST, ID_SCOPE, Prov_Device_MQTT_Protocol);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Prov_Device_Register_Device(handle, registered, &registration, progress, &registration),
              PROV_DEVICE_RESULT_OK);
    ASSERT_TRUE(fixture.cloud.wait_registrations(2));
    fixture.cloud.refuse_provisioning(0);
    ASSERT_TRUE(registration.recorder.wait_count("result", 1));
    EXPECT_EQ(registration.recorder.with_prefix("result")[0],
              "result PROV_DEVICE_RESULT_OK vorlund-hub.azure-devices.net SC2-4711");
    // A second registration on the same client is refused.
    EXPECT_EQ(Prov_Device_Register_Device(handle, registered, &registration, progress, &registration),
              PROV_DEVICE_RESULT_INVALID_STATE);
    Prov_Device_Destroy(handle);
    EXPECT_EQ(Prov_Device_Register_Device(handle, registered, &registration, progress, &registration),
              PROV_DEVICE_RESULT_INVALID_ARG);
}

// A request that gets no answer because TLS failed is logged at error priority with curl's reason,
// once per attempt, with the service's name and the address it reached: a server whose certificate
// no CA of the board's issued, and one whose certificate names another address. The server is a
// real TLS server of the test's own on a loopback port, with certificates made here; the attempts
// go on until the client is destroyed (one cut short by the destroy is not logged).
TEST_F(Provisioning, ACertificateRefusedIsLoggedWithItsReason)
{
    Test_Ca stranger(fixture.root.path("/tmp/stranger-ca"), "stranger");
    const struct {
        const char *name;
        Tls_Identity identity;
        const char *reason;
    } cases[] = {
        {"a CA the board does not trust", stranger.issue_server(),
         "SSL certificate problem: unable to get local issuer certificate"},
        {"a certificate for another address",
         fixture.ca->issue_server("hub.elsewhere.example", "DNS:hub.elsewhere.example,IP:127.0.0.9"),
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tls_Test_Server server(c.identity);
        ASSERT_TRUE(hub_Map_Hosts(fixture.root.root(), fixture.broker->port(), "", server.port(),
                                  Cloud_Fixture::CA_BOARD_PATH));
        LogCapture log;
        Registration registration;
        PROV_DEVICE_HANDLE handle = Prov_Device_Create(PROVISIONING_HOST, ID_SCOPE, Prov_Device_AMQP_Protocol);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(Prov_Device_Register_Device(handle, registered, &registration, progress, &registration),
                  PROV_DEVICE_RESULT_OK);
        const std::string expected = std::string("Provisioning service ") + PROVISIONING_HOST + " (127.0.0.1:" +
                                     std::to_string(server.port()) + "): no answer to the registration request: " +
                                     c.reason;
        const bool logged = log.wait_for(LOG_ERR, expected);
        Prov_Device_Destroy(handle);
        EXPECT_TRUE(logged) << ::testing::PrintToString(log.texts());
        int lines = 0;
        for (const LogRecord &record : log.records()) {
            if (record.text.find("Provisioning service") != std::string::npos) {
                EXPECT_EQ(record.priority, LOG_ERR);
                EXPECT_EQ(record.text, expected);
                ++lines;
            }
        }
        // Every attempt that reached the server is logged once, but for one the destroy cut short.
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines, server.accepted());
        EXPECT_GE(lines, server.accepted() - 1);
        EXPECT_TRUE(registration.recorder.events().empty()) << "no answer, no progress";
    }
}

// The transport selector names the transport asked for; creation needs the library, the security
// layer, a host, an ID scope, a selector and a TPM that answers.
TEST_F(Provisioning, CreationNeedsItsPartsAndTheTpm)
{
    EXPECT_STREQ(hubclient_Prov_Transport_Name(Prov_Device_AMQP_Protocol), "AMQP");
    EXPECT_STREQ(hubclient_Prov_Transport_Name(Prov_Device_MQTT_Protocol), "MQTT");
    EXPECT_EQ(hubclient_Prov_Transport_Name(nullptr), nullptr);
    const struct {
        const char *name;
        const char *host;
        const char *scope;
        PROV_DEVICE_TRANSPORT_PROVIDER_FUNCTION protocol;
    } refused[] = {
        {"no host", nullptr, ID_SCOPE, Prov_Device_AMQP_Protocol},
        {"empty scope", PROVISIONING_HOST, "", Prov_Device_AMQP_Protocol},
        {"no selector", PROVISIONING_HOST, ID_SCOPE, nullptr},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Prov_Device_Create(c.host, c.scope, c.protocol), nullptr);
    }
    prov_dev_security_deinit();
    EXPECT_EQ(Prov_Device_Create(PROVISIONING_HOST, ID_SCOPE, Prov_Device_AMQP_Protocol), nullptr) << "no security layer";
    ASSERT_EQ(prov_dev_security_init(SECURE_DEVICE_TYPE_TPM), 0);
    fixture.tpm->stop();
    EXPECT_EQ(Prov_Device_Create(PROVISIONING_HOST, ID_SCOPE, Prov_Device_AMQP_Protocol), nullptr) << "no TPM";
    IoTHub_Deinit();
    EXPECT_EQ(Prov_Device_Create(PROVISIONING_HOST, ID_SCOPE, Prov_Device_AMQP_Protocol), nullptr) << "no init";
    IoTHub_Init();
}

// The names of the provisioning enumerations, "NULL" outside them.
TEST(ProvisioningNames, EnumeratorNames)
{
    const struct {
        int value;
        const char *result;
        const char *status;
    } cases[] = {
        {-1, "NULL", "NULL"},
        {0, "PROV_DEVICE_RESULT_OK", "PROV_DEVICE_REG_STATUS_CONNECTED"},
        {5, "PROV_DEVICE_RESULT_TRANSPORT", "PROV_DEVICE_REG_HUB_NOT_SPECIFIED"},
        {6, "PROV_DEVICE_RESULT_INVALID_STATE", "NULL"},
        {10, "PROV_DEVICE_RESULT_ERROR", "NULL"},
        {13, "PROV_DEVICE_RESULT_DISABLED", "NULL"},
        {14, "NULL", "NULL"},
        {20, "NULL", "NULL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(PROV_DEVICE_RESULTStrings(static_cast<PROV_DEVICE_RESULT>(c.value)), c.result);
        EXPECT_STREQ(PROV_DEVICE_REG_STATUSStrings(static_cast<PROV_DEVICE_REG_STATUS>(c.value)), c.status);
    }
}

} // namespace
