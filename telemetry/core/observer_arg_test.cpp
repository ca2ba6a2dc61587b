// The observer argument's typed text access: a text comes out, anything else fails softly with
// the reason an observer logs.
#include "observer_arg.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(ObserverArg, GetStringGivesTheTextOrAReason)
{
    Observer_Arg text;
    text.value = std::string("{\"RecordedEvents\":[]}");
    bool failed = true;
    EXPECT_EQ(text.getString(&failed), "{\"RecordedEvents\":[]}");
    EXPECT_FALSE(failed);
    EXPECT_EQ(text.error(), "");

    const struct {
        const char *name;
        std::any value;
        const char *held; // the fourth field's start: "1" holds a value, "0" empty
    } cases[] = {
        {"JSON document", nlohmann::json::object(), ",1,"},
        {"pair of id and status", std::make_pair(std::string("id"), 0), ",1,"},
        {"empty", std::any(), ",0,"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Observer_Arg arg;
        arg.value = c.value;
        failed = false;
        EXPECT_EQ(arg.getString(&failed), "");
        EXPECT_TRUE(failed);
        const std::string error = arg.error();
        EXPECT_EQ(error.rfind("getString,", 0), 0u) << error;
        EXPECT_NE(error.find(c.held), std::string::npos) << error;
        EXPECT_EQ(error.substr(error.rfind(',') + 1), c.value.type().name());
    }
}

// A later successful access clears the reason of an earlier failure.
TEST(ObserverArg, SuccessClearsTheError)
{
    Observer_Arg arg;
    bool failed = false;
    arg.getString(&failed);
    ASSERT_TRUE(failed);
    arg.value = std::string("x");
    EXPECT_EQ(arg.getString(&failed), "x");
    EXPECT_FALSE(failed);
    EXPECT_EQ(arg.error(), "");
}

} // namespace
