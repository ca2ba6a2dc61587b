#include "prov_device_client.h"

#include "cloud_fixture.h"
#include "iothub.h"
#include "swtpm_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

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

class Provisioning : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fixture.started) << fixture.broker->log();
        ASSERT_TRUE(fixture.connected);
        tpm.reset(new SwtpmProcess(fixture.root.root()));
        tpm->export_environment();
        ASSERT_EQ(prov_dev_security_init(SECURE_DEVICE_TYPE_TPM), 0);
    }

    void TearDown() override
    {
        prov_dev_security_deinit();
        unsetenv("BOARD_TPM_TCTI");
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

    Cloud_Fixture fixture{false, Fake_Cloud_Config{"vorlund-hub.azure-devices.net", "SC2-4711", "fakecloud"}};
    std::unique_ptr<SwtpmProcess> tpm;
};

// The service's answers and what the registration callback makes of them, after the progress
// reports; a silent service gives no result within the agent's 60 waits.
TEST_F(Provisioning, Outcomes)
{
    const struct {
        const char *name;
        int refusal;
        const char *registration_status;
        bool silent;
        const char *result; // null: none
        std::vector<std::string> statuses;
    } cases[] = {
        {"assigned", 0, "assigned", false, "result PROV_DEVICE_RESULT_OK vorlund-hub.azure-devices.net SC2-4711",
         {"status PROV_DEVICE_REG_STATUS_CONNECTED", "status PROV_DEVICE_REG_STATUS_REGISTERING",
          "status PROV_DEVICE_REG_STATUS_ASSIGNING"}},
        {"refused unauthorised", 401, "assigned", false, "result PROV_DEVICE_RESULT_UNAUTHORIZED null null",
         {"status PROV_DEVICE_REG_STATUS_CONNECTED", "status PROV_DEVICE_REG_STATUS_REGISTERING"}},
        {"refused otherwise", 404, "assigned", false, "result PROV_DEVICE_RESULT_ERROR null null",
         {"status PROV_DEVICE_REG_STATUS_CONNECTED", "status PROV_DEVICE_REG_STATUS_REGISTERING"}},
        {"disabled", 0, "disabled", false, "result PROV_DEVICE_RESULT_DISABLED null null",
         {"status PROV_DEVICE_REG_STATUS_CONNECTED", "status PROV_DEVICE_REG_STATUS_REGISTERING",
          "status PROV_DEVICE_REG_STATUS_ASSIGNING"}},
        {"failed", 0, "failed", false, "result PROV_DEVICE_RESULT_ERROR null null",
         {"status PROV_DEVICE_REG_STATUS_CONNECTED", "status PROV_DEVICE_REG_STATUS_REGISTERING",
          "status PROV_DEVICE_REG_STATUS_ASSIGNING"}},
        {"silent", 0, "assigned", true, nullptr,
         {"status PROV_DEVICE_REG_STATUS_CONNECTED", "status PROV_DEVICE_REG_STATUS_REGISTERING"}},
    };
    const std::string id = registration_id();
    ASSERT_EQ(id.size(), PROV_REGISTRATION_ID_LENGTH);
    size_t requests = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixture.cloud.refuse_provisioning(c.refusal);
        fixture.cloud.set_registration_status(c.registration_status);
        fixture.cloud.set_silent(c.silent);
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
        const std::vector<Cloud_Registration> seen = fixture.cloud.registrations();
        ASSERT_EQ(seen.size(), ++requests);
        EXPECT_EQ(seen.back().registration_id, id);
        EXPECT_EQ(seen.back().client_id, id);
        EXPECT_TRUE(seen.back().key_matches);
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
    tpm->stop();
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
