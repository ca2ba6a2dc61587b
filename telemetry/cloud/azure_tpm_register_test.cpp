#include "azure_tpm_register.h"

#include "agent_fixtures.h"
#include "azure_cloud.h"
#include "cloud_fixture.h"
#include "swtpm_fixture.h"
#include "testsupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <syslog.h>

namespace {

const char *const ID_SCOPE = "0ne00ABCDEF";

// A board with its software TPM and the fake cloud's provisioning service behind the host map.
class TpmRegister : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fixture.started) << fixture.broker->log();
        ASSERT_TRUE(fixture.connected);
        fixture.start_tpm();
        // Ten times faster than the board: the 60 waits take 6 s at most.
        hubclient_Set_Time_Scale(10);
    }

    Cloud_Fixture fixture{false, Fake_Cloud_Config{"vorlund-hub.azure-devices.net", "SC2-4711"}};
    LogCapture logs;
};

// The service's answers through the real client: the device id it assigns, or its refusal with
// the reason the agent logs (the service's 401 without a key; a key wrapped for another TPM,
// because the enrollment holds another endorsement key; a disabled registration).
TEST_F(TpmRegister, ServiceAssignsOrRefuses)
{
    Azure_TPM_Register registration;
    EXPECT_EQ(registration.get_device_id(), "");
    EXPECT_EQ(registration.run_register(ID_SCOPE), 0);
    EXPECT_EQ(registration.get_device_id(), "SC2-4711");
    EXPECT_TRUE(logs.contains(LOG_DEBUG, "idscope: 0ne00ABCDEF"));
    EXPECT_TRUE(logs.contains(LOG_INFO, "Registration Information received from service: "
                                        "vorlund-hub.azure-devices.net, deviceId: SC2-4711"));
    EXPECT_TRUE(logs.contains(LOG_DEBUG, "Provisioning Status: <PROV_DEVICE_REG_STATUS_CONNECTED>"));
    EXPECT_EQ(registration.m_registration_result, 1);
    // The challenge and the signed request.
    EXPECT_EQ(fixture.cloud.registrations().size(), 2u);

    // Another board's endorsement key (the other board's root only while it is read).
    std::string other_key;
    {
        TempBoardRoot other;
        SwtpmProcess other_tpm(other.root());
        other_tpm.export_environment();
        ASSERT_EQ(prov_dev_security_init(SECURE_DEVICE_TYPE_TPM), 0);
        PROV_AUTH_HANDLE auth = prov_auth_create();
        BUFFER_HANDLE key = prov_auth_get_endorsement_key(auth);
        STRING_HANDLE text = Azure_Base64_Encode(key);
        other_key = text != nullptr ? STRING_c_str(text) : "";
        STRING_delete(text);
        BUFFER_delete(key);
        prov_auth_destroy(auth);
        fixture.tpm->export_environment();
    }
    ASSERT_FALSE(other_key.empty());
    const std::string id = fixture.cloud.registrations()[0].registration_id;
    const struct {
        const char *name;
        int refusal;
        std::string enrolled_key;
        const char *status;
        const char *line;
    } refusals[] = {
        {"a 401 without a key", 401, "", "assigned", "Failure registering device: PROV_DEVICE_RESULT_UNAUTHORIZED"},
        {"an enrollment with another TPM's endorsement key", 0, other_key, "assigned",
         "Failure registering device: PROV_DEVICE_RESULT_DEV_AUTH_ERROR"},
        {"disabled", 0, "", "disabled", "Failure registering device: PROV_DEVICE_RESULT_DISABLED"},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.name);
        fixture.cloud.refuse_provisioning(c.refusal);
        fixture.cloud.enroll_tpm(id, c.enrolled_key);
        fixture.cloud.set_registration_status(c.status);
        logs.clear();
        EXPECT_EQ(registration.run_register(ID_SCOPE), -1);
        EXPECT_TRUE(logs.contains(LOG_ERR, c.line));
        EXPECT_EQ(registration.m_registration_result, -1);
        EXPECT_FALSE(logs.contains(LOG_ERR, "No response from Prov Device Register, start over."));
        // The id of the last success stays.
        EXPECT_EQ(registration.get_device_id(), "SC2-4711");
    }
}

// The waits on the fake clock (one second each at scale 1), with the result handed in by the
// sleep hook at a chosen second: the service itself stays silent.
Azure_TPM_Register *hooked = nullptr;
uint64_t hook_start_s = 0;
uint64_t hook_answer_s = 0;
PROV_DEVICE_RESULT hook_result = PROV_DEVICE_RESULT_OK;

void answer_at_second()
{
    if (hooked != nullptr && clock_Monotonic_ns() / 1000000000ull - hook_start_s == hook_answer_s) {
        Azure_TPM_Register::register_device_callback(hook_result, "hub-3s.azure-devices.net", "dev-3s", hooked);
    }
}

TEST_F(TpmRegister, WaitsOnTheClock)
{
    fixture.cloud.set_silent(true);
    hubclient_Set_Time_Scale(1);
    const struct {
        const char *name;
        uint64_t answer_s; // 0: none
        PROV_DEVICE_RESULT result;
        int expected;
        uint64_t waited_s;
        const char *line;
        int priority;
    } cases[] = {
        {"success after 3 s", 3, PROV_DEVICE_RESULT_OK, 0, 3,
         "Registration Information received from service: hub-3s.azure-devices.net, deviceId: dev-3s", LOG_INFO},
        {"refused after 1 s", 1, PROV_DEVICE_RESULT_DISABLED, -1, 1,
         "Failure registering device: PROV_DEVICE_RESULT_DISABLED", LOG_ERR},
        {"a result outside the enumeration", 2, static_cast<PROV_DEVICE_RESULT>(20), -1, 2,
         "Failure registering device: NULL", LOG_ERR},
        {"silence", 0, PROV_DEVICE_RESULT_OK, -1, 60, "No response from Prov Device Register, start over.", LOG_ERR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fake_Clock clock;
        Azure_TPM_Register registration;
        hooked = &registration;
        hook_start_s = clock.seconds();
        hook_answer_s = c.answer_s;
        hook_result = c.result;
        clock_Fake_Sleep_Hook_Set(answer_at_second);
        logs.clear();
        EXPECT_EQ(registration.run_register(ID_SCOPE), c.expected);
        clock_Fake_Sleep_Hook_Set(nullptr);
        hooked = nullptr;
        EXPECT_EQ(clock.seconds() - hook_start_s, c.waited_s);
        EXPECT_TRUE(logs.contains(c.priority, c.line));
        EXPECT_TRUE(logs.contains(LOG_DEBUG, "Exiting Azure_TPM_Register::run_register with idscope: <0ne00ABCDEF>, "
                                             "m_registration_result <" +
                                                 std::to_string(c.expected == 0 ? 1 : c.answer_s == 0 ? 0 : -1) +
                                                 ">, prov_device_result <0>, retryReg <" +
                                                 std::to_string(c.waited_s) + ">"));
        EXPECT_EQ(registration.get_device_id(), c.expected == 0 ? "dev-3s" : "");
    }
}

// Without a TPM the client cannot be made: no wait at all.
TEST(TpmRegisterWithoutTpm, FailsAtOnce)
{
    TempBoardRoot root;
    unsetenv("BOARD_TPM_TCTI");
    hubclient_Set_Time_Scale(1);
    Fake_Clock clock;
    LogCapture logs;
    Azure_TPM_Register registration;
    const uint64_t start = clock.seconds();
    EXPECT_EQ(registration.run_register(ID_SCOPE), -1);
    EXPECT_EQ(clock.seconds(), start);
    EXPECT_TRUE(logs.contains(LOG_ERR, "Failed calling Prov_Device_Create."));
    EXPECT_TRUE(logs.contains(LOG_DEBUG, "Exiting Azure_TPM_Register::run_register with idscope: <0ne00ABCDEF>, "
                                         "m_registration_result <0>, prov_device_result <10>, retryReg <0>"));
}

// The cloud object's configuration without a device id takes the one provisioning assigns under
// the primary ID scope.
TEST_F(TpmRegister, CloudWithoutDeviceIdTakesTheAssignedOne)
{
    fixture.root.write(AZURE_CLOUD_CONFIG_PATH, R"({"iothub_endpoint_primary": "hub-a.azure-devices.net",
        "id_scope_primary": "0ne0000000A", "stage_name_primary": "dev-a"})");
    Azure_Cloud cloud(nullptr, nullptr, nullptr, nullptr, nullptr, {});
    EXPECT_EQ(cloud.device_id(), "SC2-4711");
    EXPECT_TRUE(logs.contains(LOG_ERR, "Failed to read device_id from ZenloConfig."));
    EXPECT_TRUE(logs.contains(LOG_DEBUG, "idscope: 0ne0000000A"));
}

} // namespace
