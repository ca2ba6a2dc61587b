// The GUI engine IO stand-in over real message queues of a temporary board root.
#include "guiio.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class GuiIo : public ::testing::Test {
protected:
    void TearDown() override { guiio_Remove("chan"); }
    TempBoardRoot root;
};

TEST_F(GuiIo, EventTravelsAndDecodes)
{
    EXPECT_EQ(guiio_Open("chan", GUIIO_SEND_NONBLOCK), nullptr) << "a sender does not create the channel";
    guiio_Channel_t *rx = guiio_Open("chan", GUIIO_RECEIVE);
    guiio_Channel_t *tx = guiio_Open("chan", GUIIO_SEND_NONBLOCK);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    const uint8_t data[] = {1, 2, 3};
    guiio_Buffer_t *sent = guiio_Encode("Application", "tarvel_message", "1u1 a", data, sizeof data);
    ASSERT_EQ(guiio_Send(tx, sent), 0);
    guiio_Free(sent);
    guiio_Buffer_t *got = nullptr;
    ASSERT_GT(guiio_Receive(rx, &got), 0);
    guiio_Event_t event;
    ASSERT_EQ(guiio_Decode(got, &event), 0);
    EXPECT_STREQ(event.target, "Application");
    EXPECT_STREQ(event.name, "tarvel_message");
    EXPECT_STREQ(event.format, "1u1 a");
    ASSERT_EQ(event.data_size, 3u);
    EXPECT_EQ(std::memcmp(event.data, data, 3), 0);
    guiio_Free(got);
    guiio_Close(tx);
    guiio_Close(rx);
}

TEST_F(GuiIo, ChannelIsOwnerOnly)
{
    EXPECT_EQ(guiio_Permissions("chan"), -1);
    guiio_Channel_t *rx = guiio_Open("chan", GUIIO_RECEIVE);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(guiio_Permissions("chan"), 0600);
    guiio_Close(rx);
}

TEST_F(GuiIo, MalformedBuffersDoNotDecode)
{
    guiio_Buffer_t *good = guiio_Encode("T", "N", "F", "xy", 2);
    ASSERT_NE(good, nullptr);
    struct Row {
        const char *name;
        size_t cut;     // bytes kept
        int poke_at;    // byte to overwrite, -1 none
        uint8_t value;
    } rows[] = {
        {"shorter than the header", 5, -1, 0},
        {"data cut", good->size - 1, -1, 0},
        {"text without its zero", good->size, 9, 'x'},
        {"text length past the end", good->size, 0, 0xFF},
        {"zero text length", good->size, 2, 0},
    };
    for (const Row &row : rows) {
        std::vector<uint8_t> bytes(good->bytes, good->bytes + row.cut);
        if (row.poke_at >= 0) {
            bytes[static_cast<size_t>(row.poke_at)] = row.value;
        }
        guiio_Buffer_t buffer = {bytes.data(), bytes.size()};
        guiio_Event_t event;
        EXPECT_EQ(guiio_Decode(&buffer, &event), -1) << row.name;
    }
    EXPECT_EQ(guiio_Encode("T", "N", "F", nullptr, GUIIO_MAX_EVENT), nullptr);
    guiio_Free(good);
}

} // namespace
