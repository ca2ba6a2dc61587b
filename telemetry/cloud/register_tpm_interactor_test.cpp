#include "register_tpm_interactor.h"

#include "agent_fixtures.h"
#include "hubclient.h"
#include "read_json_file.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

const char *const CONFIG = "/mnt/data/ZenloConfig.json";

// The machine's TPMRegistered parameter: its read and the writes it gets.
class Parameters : public Settings_Reader_Iface, public Settings_Writer_Iface {
public:
    int read(std::string &out) override
    {
        reads.push_back(path);
        if (!readable) {
            out = "Couldn't connect to server";
            return -1;
        }
        out = value;
        return 0;
    }
    void set_path(const std::string &pointer) override { path = pointer; }
    int write(std::string &err, const std::string &target, const std::string &text) override
    {
        writes.push_back(target + " = " + text);
        if (write_fails) {
            err = "status 500";
            return -1;
        }
        return 0;
    }

    bool readable = true;
    bool write_fails = false;
    std::string value = "false";
    std::string path;
    std::vector<std::string> reads;
    std::vector<std::string> writes;
};

// The provisioning service's answer per ID scope; the scopes in the order registered.
class Registrar : public Register_TPM_Iface {
public:
    int run_register(const std::string &id_scope) override
    {
        scopes.push_back(id_scope);
        const auto found = results.find(id_scope);
        return found != results.end() ? found->second : -1;
    }
    std::map<std::string, int> results;
    std::vector<std::string> scopes;
};

// A back-off that hands out a fixed delay and records its calls.
class Backoff : public Backoff_Iface {
public:
    int64_t next() override
    {
        calls.push_back("next");
        return delay;
    }
    int64_t get() override { return delay; }
    void reset() override { calls.push_back("reset"); }
    int64_t delay = 7;
    std::vector<std::string> calls;
};

class RegisterTpmInteractor : public ::testing::Test {
protected:
    void SetUp() override { hubclient_Set_Time_Scale(1); }

    void write_config(const nlohmann::json &config) { root.write(CONFIG, config.dump()); }

    int run()
    {
        const uint64_t before = clock.seconds();
        const int result = interactor.ensure_registered();
        slept = clock.seconds() - before;
        return result;
    }

    TempBoardRoot root;
    Fake_Clock clock;
    LogCapture logs;
    Parameters parameters;
    Registrar registrar;
    Read_Json_File config_reader{CONFIG, ""};
    Backoff backoff;
    Register_TPM_Interactor interactor{&parameters, &parameters, &registrar, &config_reader, &backoff};
    uint64_t slept = 0;
};

// The decision table: each ID scope registered, failed (configured, refused) or absent.
TEST_F(RegisterTpmInteractor, DecisionTable)
{
    enum Scope { REGISTERED, FAILED, ABSENT };
    const struct {
        Scope primary;
        Scope secondary;
        int result;
        bool written;
    } cases[] = {
        {REGISTERED, REGISTERED, 0, true}, {REGISTERED, ABSENT, 0, true}, {ABSENT, REGISTERED, 0, true},
        {REGISTERED, FAILED, 1, false},    {FAILED, REGISTERED, 2, false}, {FAILED, FAILED, -1, false},
        {FAILED, ABSENT, -1, false},       {ABSENT, FAILED, -1, false},    {ABSENT, ABSENT, -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.primary) + " " + std::to_string(c.secondary));
        Parameters fresh_parameters;
        Registrar fresh_registrar;
        Backoff fresh_backoff;
        Register_TPM_Interactor fresh(&fresh_parameters, &fresh_parameters, &fresh_registrar, &config_reader,
                                      &fresh_backoff);
        nlohmann::json config = {{"device_id", "SC2-4711"}};
        std::vector<std::string> registered;
        if (c.secondary != ABSENT) {
            config["id_scope_secondary"] = "0ne0000000B";
            fresh_registrar.results["0ne0000000B"] = c.secondary == REGISTERED ? 0 : -1;
            registered.push_back("0ne0000000B");
        }
        if (c.primary != ABSENT) {
            config["id_scope_primary"] = "0ne0000000A";
            fresh_registrar.results["0ne0000000A"] = c.primary == REGISTERED ? 0 : -1;
            registered.push_back("0ne0000000A");
        }
        write_config(config);

        const uint64_t before = clock.seconds();
        EXPECT_EQ(fresh.ensure_registered(), c.result);
        // The secondary is always tried first.
        EXPECT_EQ(fresh_registrar.scopes, registered);
        EXPECT_EQ(fresh_parameters.writes,
                  c.written ? std::vector<std::string>{"/parameters/Telemetry/TPMRegistered = true"}
                            : std::vector<std::string>{});
        // Only a failure sleeps its back-off delay; the first call resets the back-off when a scope
        // is configured (the remembered presence was none).
        const bool any_present = c.primary != ABSENT || c.secondary != ABSENT;
        std::vector<std::string> backoff_calls;
        if (any_present) {
            backoff_calls.push_back("reset");
        }
        backoff_calls.push_back(c.result < 0 ? "next" : "reset");
        EXPECT_EQ(fresh_backoff.calls, backoff_calls);
        EXPECT_EQ(clock.seconds() - before, c.result < 0 ? 7u : 0u);
    }
}

// "true" already: no configuration read, no registration, no back-off, no sleep.
TEST_F(RegisterTpmInteractor, RegisteredAlreadyShortCircuits)
{
    write_config({{"id_scope_primary", "0ne0000000A"}});
    parameters.value = "true";
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(parameters.reads, (std::vector<std::string>{"/data/Telemetry/TPMRegistered"}));
    EXPECT_TRUE(registrar.scopes.empty());
    EXPECT_TRUE(parameters.writes.empty());
    EXPECT_TRUE(backoff.calls.empty());
    EXPECT_EQ(slept, 0u);

    // Any other text, or a failed read, registers.
    registrar.results["0ne0000000A"] = 0;
    for (const char *value : {"false", "True", ""}) {
        parameters.value = value;
        registrar.scopes.clear();
        EXPECT_EQ(run(), 0) << value;
        EXPECT_EQ(registrar.scopes, (std::vector<std::string>{"0ne0000000A"})) << value;
    }
    parameters.readable = false;
    registrar.scopes.clear();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(registrar.scopes, (std::vector<std::string>{"0ne0000000A"}));
}

// What counts as absent, with its line: the text null, an empty text, a missing key (a failed read)
// and a missing file.
TEST_F(RegisterTpmInteractor, AbsentScopesAndTheirTexts)
{
    registrar.results["0ne0000000A"] = 0;
    {
        SCOPED_TRACE("null and empty");
        write_config({{"id_scope_primary", "0ne0000000A"}, {"id_scope_secondary", nullptr}});
        EXPECT_EQ(run(), 0);
        EXPECT_TRUE(logs.contains(LOG_INFO, "ID Scope secondary not present in ZenloConfig"));
        write_config({{"id_scope_primary", ""}, {"id_scope_secondary", "null"}});
        logs.clear();
        EXPECT_EQ(run(), -1);
        EXPECT_TRUE(logs.contains(LOG_INFO, "ID Scope secondary not present in ZenloConfig"));
        EXPECT_TRUE(logs.contains(LOG_INFO, "ID Scope primary not present in ZenloConfig"));
    }
    {
        SCOPED_TRACE("missing key");
        write_config({{"id_scope_primary", "0ne0000000A"}});
        logs.clear();
        EXPECT_EQ(run(), 0);
        EXPECT_TRUE(logs.contains(LOG_ERR, "Failed to read ID Scope secondary from ZenloConfig"));
    }
    {
        SCOPED_TRACE("no file");
        unlink(root.path(CONFIG).c_str());
        logs.clear();
        registrar.scopes.clear();
        EXPECT_EQ(run(), -1);
        EXPECT_TRUE(logs.contains(LOG_ERR, "Failed to read ID Scope secondary from ZenloConfig"));
        EXPECT_TRUE(logs.contains(LOG_ERR, "Failed to read ID Scope primary from ZenloConfig"));
        EXPECT_TRUE(registrar.scopes.empty());
        EXPECT_EQ(slept, 7u);
    }
}

// A refused write of the parameter is logged; the device counts as registered all the same.
TEST_F(RegisterTpmInteractor, FailedWriteIsLoggedAndStillRegistered)
{
    write_config({{"id_scope_primary", "0ne0000000A"}});
    registrar.results["0ne0000000A"] = 0;
    parameters.write_fails = true;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(logs.contains(LOG_ERR, "Failed to write TPMRegistered parameter <status 500>."));
}

// The back-off runs on while the set of configured scopes stays the same, and starts again when it
// changes; its delays are slept in whole seconds.
TEST_F(RegisterTpmInteractor, BackoffRestartsWhenTheConfiguredScopesChange)
{
    write_config({{"id_scope_primary", "0ne0000000A"}, {"id_scope_secondary", "0ne0000000B"}});
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(run(), -1);
    backoff.delay = 30;
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(slept, 30u);
    EXPECT_EQ(backoff.calls, (std::vector<std::string>{"reset", "next", "next", "next"}));

    // The secondary leaves the configuration: the back-off starts over.
    backoff.calls.clear();
    write_config({{"id_scope_primary", "0ne0000000A"}});
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(backoff.calls, (std::vector<std::string>{"reset", "next", "next"}));

    // None configured any more: another change; then every call fails and waits.
    backoff.calls.clear();
    unlink(root.path(CONFIG).c_str());
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(backoff.calls, (std::vector<std::string>{"reset", "next", "next"}));
}

} // namespace
