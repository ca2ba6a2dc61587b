#include "command_table.h"

#include "command_response.h"
#include "status_vocabulary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

class Fixed_Time : public Current_Time_Iface {
public:
    std::string timestamp() override { return "T0"; }
};

TEST(CommandTable, NamesAreExactAndEachHasItsHandler)
{
    Fixed_Time time;
    Timestamp_Holder holder(&time);
    Cmd_Topic topic(&holder);
    const Command_Map map = make_command_map(&topic, nullptr, nullptr);
    std::vector<std::string> names;
    for (const auto &entry : map) {
        names.push_back(entry.first);
        EXPECT_TRUE(static_cast<bool>(entry.second)) << entry.first;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"DIR_STAT", "NET_STAT", "PS_STAT", "REMOTE_REBOOT", "SWITCH_ENDPOINT",
                                                "TEST", "UPLOAD_EVENTS_OOB", "UPLOAD_HISTOGRAMS", "UPLOAD_LOG"}));
    EXPECT_EQ(map.count("test"), 0u);
    EXPECT_EQ(map.count("Upload_Log"), 0u);
}

TEST(CommandTable, TestAnswersHelloWorldOrTheParseFailure)
{
    Fixed_Time time;
    Timestamp_Holder holder(&time);
    Cmd_Topic topic(&holder);
    Command_Map map = make_command_map(&topic, nullptr, nullptr);
    std::string good = "{\"command\":\"TEST\",\"metadata\":{\"message_UUID\":\"u-1\"}}";
    EXPECT_EQ(map.at("TEST")(good, nullptr),
              make_command_response(&holder, COMMAND_STATUS_SUCCESS, COMMAND_STATUS_DETAIL_HELLO_WORLD, "", "u-1"));
    std::string broken = "{\"command\":";
    const nlohmann::json reply = nlohmann::json::parse(map.at("TEST")(broken, nullptr));
    EXPECT_EQ(reply["status"], "COMMAND_STATUS_FAILURE");
    EXPECT_EQ(reply["StatusDetailCode"], COMMAND_STATUS_DETAIL_PARSE_FAIL);
    const std::string message = reply["message"];
    EXPECT_EQ(message.rfind(command_status_detail_message(COMMAND_STATUS_DETAIL_PARSE_FAIL) +
                                ". Command payload <{\"command\":>. Id: 101, At byte: 12, Message: ",
                            0),
              0u)
        << message;
}

} // namespace
