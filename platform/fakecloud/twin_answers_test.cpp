#include "twin_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TwinAnswers, RequestIdIsTheRidItemOfTheQuery)
{
    const struct {
        const char *topic;
        const char *rid;
    } cases[] = {
        {"$iothub/twin/GET/?$rid=7", "7"},
        {"$iothub/twin/PATCH/properties/reported/?$rid=12&$version=3", "12"},
        {"$iothub/twin/res/204/?$version=3&$rid=12", "12"},
        {"$iothub/twin/res/200/?x$rid=5", ""},
        {"$iothub/twin/res/200/?$rid=", ""},
        {"$iothub/twin/GET/$rid=7", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(twin_Request_Id(c.topic), c.rid) << c.topic;
    }
}

// Each row: what happens to the device "d" (and its neighbour "e") in order; "answer <topic>" is
// the cloud's answer, with whether it is lost (true) or goes on to the subscription check.
TEST(TwinAnswers, AnAnswerIsLostOnlyWhenTheConnectionThatAskedHasEnded)
{
    struct Step {
        const char *what; // "login", "gone", "ask", "answer"
        const char *client;
        const char *topic;
        bool lost;
    };
    const char *const get = "$iothub/twin/GET/?$rid=1";
    const char *const answer = "$iothub/twin/res/200/?$rid=1";
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"answered on the same connection", {{"login", "d", "", false}, {"ask", "d", get, false}, {"answer", "d", answer, false}}},
        {"the device left before the answer",
         {{"login", "d", "", false}, {"ask", "d", get, false}, {"gone", "d", "", false}, {"answer", "d", answer, true}}},
        {"a newer login took the id over",
         {{"login", "d", "", false}, {"ask", "d", get, false}, {"login", "d", "", false}, {"answer", "d", answer, true}}},
        {"left and came back",
         {{"login", "d", "", false},
          {"ask", "d", get, false},
          {"gone", "d", "", false},
          {"login", "d", "", false},
          {"answer", "d", answer, true}}},
        {"the new connection asks with the same id again",
         {{"login", "d", "", false},
          {"ask", "d", get, false},
          {"login", "d", "", false},
          {"ask", "d", get, false},
          {"answer", "d", answer, false}}},
        {"an answer to nothing asked goes to the subscription check",
         {{"login", "d", "", false}, {"gone", "d", "", false}, {"answer", "d", answer, false}}},
        {"a request is answered once",
         {{"login", "d", "", false},
          {"ask", "d", get, false},
          {"gone", "d", "", false},
          {"answer", "d", answer, true},
          {"answer", "d", answer, false}}},
        {"another device's login changes nothing",
         {{"login", "d", "", false}, {"ask", "d", get, false}, {"login", "e", "", false}, {"answer", "d", answer, false}}},
        {"a reported patch counts as a request",
         {{"login", "d", "", false},
          {"ask", "d", "$iothub/twin/PATCH/properties/reported/?$rid=4", false},
          {"login", "d", "", false},
          {"answer", "d", "$iothub/twin/res/204/?$rid=4&$version=2", true}}},
        {"what is no twin request or answer is never lost",
         {{"login", "d", "", false},
          {"ask", "d", "$iothub/methods/res/200/?$rid=1", false},
          {"gone", "d", "", false},
          {"answer", "d", "$iothub/methods/POST/test/?$rid=1", false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Twin_Answers answers;
        for (const Step &step : c.steps) {
            const std::string what = step.what;
            if (what == "login") {
                answers.login(step.client);
            } else if (what == "gone") {
                answers.gone(step.client);
            } else if (what == "ask") {
                answers.asked(step.client, step.topic);
            } else {
                EXPECT_EQ(answers.lost(step.client, step.topic), step.lost) << step.topic;
            }
        }
    }
}

} // namespace
