// The GUI's own events over the real link: commands, the GUI fault flag, log-in and log-out, and
// the start-up messages of gui_Events_Init, with the test playing the GUI engine.
#include "gui.h"

#include "clock.h"
#include "composition.h"
#include "display.h"
#include "event.h"
#include "fault.h"
#include "json.h"
#include "manual.h"
#include "canmgr.h"
#include "parameter_accessors.h"
#include "sysmgr.h"
#include "tarvel_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class Gui : public GuiLinkTest {
protected:
    void SetUp() override
    {
        composition_Hooks_Register(); // the service rooms' functions behind the hooks
        GuiLinkTest::SetUp();
        fault_Reset();
    }
    void TearDown() override
    {
        event_Store_Free();
        GuiLinkTest::TearDown();
    }

    static void deliver(void (*handler)(void *), uint16_t id, const std::vector<uint8_t> &data)
    {
        std::vector<uint8_t> copy(data);
        copy.push_back(0);
        tarvel_Msg_t message = {id, static_cast<uint16_t>(data.size()), copy.data()};
        handler(&message);
    }
    static void login(const std::string &text)
    {
        deliver(gui_Login_Event, GUI_MSG_LOGIN, std::vector<uint8_t>(text.begin(), text.end()));
    }
    static std::string operator_id()
    {
        char id[300];
        gui_Operator_ID(id, sizeof id);
        return id;
    }
    // The OperatorID properties of the active OperatorLog events, in list order.
    static std::vector<std::string> operator_logs()
    {
        std::vector<std::string> ids;
        json_Item_t *list = event_List_Copy(EVENT_LIST_ACTIVE);
        for (const json_Item_t *e = list->child; e; e = e->next) {
            const json_Item_t *type = json_Get_Object_Item(e, "EventType");
            const json_Item_t *active = json_Get_Object_Item(e, "IsActive");
            if (type && std::strcmp(json_Get_String_Value(type), "OperatorLog") == 0 && json_Is_True(active)) {
                const json_Item_t *id = json_Get_Object_Item(e, "OperatorID");
                ids.push_back(id ? json_Get_String_Value(id) : "?");
            }
        }
        json_Delete(list);
        return ids;
    }
};

TEST_F(Gui, FaultFlagRaisesAndClearsTheGuiFault)
{
    struct {
        uint16_t value;
        bool active;
    } cases[] = {{1, true}, {7, true}, {0, false}, {7, false}};
    for (const auto &c : cases) {
        deliver(gui_Command_Event, GUI_MSG_FAULT_FLAG, {static_cast<uint8_t>(c.value), 0});
        EXPECT_EQ(fault_Is_Active(GUI_FAULT_CODE), c.active) << c.value;
    }
}

TEST_F(Gui, IdentityCommandSendsProfileAndSerialInTheirFields)
{
    start_link();
    ASSERT_EQ(parameter_Set_Serial("SN1234567890ABCDEF"), 0);
    deliver(gui_Command_Event, GUI_MSG_COMMAND, {0, 0});
    guiio_Buffer_t *buffer = nullptr;
    guiio_Event_t event = next_out(&buffer);
    ASSERT_EQ(event.data_size, 4u + GUI_IDENTITY_LEN);
    EXPECT_EQ(hex(event.data, 4), "01 10 3F 00");
    const uint8_t *d = event.data + 4;
    EXPECT_EQ(hex(d + 35, 2), "3D 00"); // battery profile "61"
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 37), 14), "SN1234567890AB");
    // Nothing spills past the serial's 14 bytes: the pack's software version follows.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 51), 6),
              sysmgr_Software_Version(cM_LION_PACK_BMS).append(6, '\0').substr(0, 6));
    guiio_Free(buffer);
}

TEST_F(Gui, IdentityCarriesTheBoardsAndThePacksVersionTexts)
{
    // Board revision 5 on its three lines; the pack's version objects as it reports them.
    for (const char *line : {"500", "501", "502"}) {
        root.write(std::string("/sys/class/gpio/gpio") + line + "/value", line[2] == '1' ? "0\n" : "1\n");
    }
    ASSERT_EQ(parameter_Set_LithiumIonBattery_Installed(true), 0);
    const uint16_t software = 0x0123, hardware = 0x0201;
    canmgr_Object_Write_Local(326, &software); // 0x500A
    canmgr_Object_Write_Local(325, &hardware); // 0x5009
    sysmgr_Init();
    start_link();
    deliver(gui_Command_Event, GUI_MSG_COMMAND, {0, 0});
    guiio_Buffer_t *buffer = nullptr;
    guiio_Event_t event = next_out(&buffer);
    ASSERT_EQ(event.data_size, 4u + GUI_IDENTITY_LEN);
    const std::string d(reinterpret_cast<const char *>(event.data + 4), GUI_IDENTITY_LEN);
    EXPECT_EQ(d.substr(0, 5), "1.9.0");                       // 1.9.0.251 cut to five characters
    EXPECT_EQ(d.substr(5, 5), std::string("5.00\0", 5));      // the board's hardware version
    EXPECT_EQ(d.substr(10, 25), std::string(25, '\0'));
    EXPECT_EQ(d.substr(51, 6), std::string("01.23\0", 6));    // the pack's software version
    EXPECT_EQ(d.substr(57, 6), std::string("02.01\0", 6));    // and its hardware version
    guiio_Free(buffer);
}

TEST_F(Gui, PackQueryAndUnknownCommands)
{
    start_link();
    deliver(gui_Command_Event, GUI_MSG_COMMAND, {0x77, 0x00}); // not a command: nothing is sent
    deliver(gui_Command_Event, GUI_MSG_COMMAND, {0x00, 0x10});
    guiio_Buffer_t *buffer = nullptr;
    guiio_Event_t event = next_out(&buffer);
    // Within the CAN layer's start-up grace no node counts as offline.
    EXPECT_EQ(hex(event.data, event.data_size), "53 00 04 00 01 00 00 00");
    guiio_Free(buffer);
}

TEST_F(Gui, ManualModeCommandSetsTheRequestAndNothingClearsIt)
{
    manual_Mode_Request(false);
    deliver(gui_Command_Event, GUI_MSG_COMMAND, {GUI_COMMAND_MANUAL_MODE, 0});
    EXPECT_TRUE(manual_Mode_Requested());
    deliver(gui_Command_Event, GUI_MSG_COMMAND, {0x77, 0x00});
    deliver(gui_Command_Event, GUI_MSG_FAULT_FLAG, {GUI_COMMAND_MANUAL_MODE, 0}); // the fault flag's 2
    EXPECT_TRUE(manual_Mode_Requested());
    manual_Mode_Request(false);
    deliver(gui_Command_Event, GUI_MSG_FAULT_FLAG, {GUI_COMMAND_MANUAL_MODE, 0});
    EXPECT_FALSE(manual_Mode_Requested());
}

TEST_F(Gui, LoginWithAndWithoutIdAndLogout)
{
    login("{\"name\":\"Ann\",\"id\":\"op-17\"}");
    EXPECT_TRUE(log.contains(LOG_INFO, "user 'Ann' logged in"));
    EXPECT_EQ(operator_id(), "op-17");
    EXPECT_EQ(operator_logs(), std::vector<std::string>{"op-17"});

    login("{\"name\":\"Bob\"}"); // no id: the operator and the log stay
    EXPECT_TRUE(log.contains(LOG_INFO, "user 'Bob' logged in"));
    EXPECT_EQ(operator_id(), "op-17");
    EXPECT_EQ(operator_logs().size(), 1u);

    login("{\"name\":");
    EXPECT_TRUE(log.contains(LOG_ERR, "could not parse login message"));
    EXPECT_EQ(operator_id(), "op-17");

    deliver(gui_Logout_Event, GUI_MSG_LOGOUT, {});
    EXPECT_TRUE(log.contains(LOG_INFO, "user logged out"));
    EXPECT_EQ(operator_id(), "");
    EXPECT_TRUE(operator_logs().empty());
}

TEST_F(Gui, LoginResendsTheQuietIndicator)
{
    ASSERT_EQ(parameter_Set_ColorLCD_Installed(true), PARAMETER_OK);
    start_link();
    display_Forget();
    display_Quiet(3);
    login("{\"name\":\"Ann\"}");
    login("{\"name\":"); // not parsed: the indicator stays
    display_Quiet(3);
    for (const char *expected : {"22 00 04 00 03 00 00 00", "22 00 04 00 FF FF FF FF", "22 00 04 00 03 00 00 00"}) {
        guiio_Buffer_t *buffer = nullptr;
        guiio_Event_t event = next_out(&buffer);
        EXPECT_EQ(hex(event.data, event.data_size), expected);
        guiio_Free(buffer);
    }
}

TEST_F(Gui, OperatorIdIsCutToItsLimits)
{
    login("{\"id\":\"" + std::string(300, 'x') + "\"}");
    EXPECT_EQ(operator_id().size(), 255u);
    char small[4];
    gui_Operator_ID(small, sizeof small);
    EXPECT_STREQ(small, "xxx");
}

TEST_F(Gui, LoginTextEndsAtItsLengthEvenWithoutATerminator)
{
    // Data of exactly len bytes followed by garbage: only len bytes are read.
    std::string text = "{\"id\":\"a\"}";
    std::vector<uint8_t> data(text.begin(), text.end());
    data.insert(data.end(), {'x', 'y', 'z'});
    tarvel_Msg_t message = {GUI_MSG_LOGIN, static_cast<uint16_t>(text.size()), data.data()};
    gui_Login_Event(&message);
    EXPECT_EQ(operator_id(), "a");
}

TEST_F(Gui, InitWaitsForTheGuiThenSendsLanguageAndSelfPropel)
{
    ASSERT_EQ(parameter_Set_Language(parameter_Language_From_String("de-DE")), 0);
    ASSERT_EQ(parameter_Set_SelfPropel_Installed(true), 0);
    gui_out = guiio_Open("tarvel_OUT", GUIIO_RECEIVE);
    ASSERT_NE(gui_out, nullptr);
    // The GUI sends its first message once the link is up; the start-up waits for it (and, should
    // the link never come up, goes on by itself after its own limit).
    std::thread init(gui_Events_Init);
    EXPECT_TRUE(log.wait_for(LOG_INFO, "Connected to tarvel_IN"));
    gui_send(fakegui_Message(GUI_MSG_USER_RECORD, {}));
    init.join();
    EXPECT_TRUE(log.contains(LOG_INFO, "Crank Tx and Rx ready, msg received Ok"));

    guiio_Buffer_t *buffer = nullptr;
    guiio_Event_t event = next_out(&buffer);
    EXPECT_EQ(hex(event.data, 8), "2B 00 05 00 00 00 00 00");
    EXPECT_EQ(hex(event.data + 8, 4), "01 00 00 00"); // uuid 1
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(event.data) + 17), "de-DE");
    guiio_Free(buffer);
    event = next_out(&buffer);
    EXPECT_EQ(hex(event.data, event.data_size), "2A 00 04 00 01 00 00 00");
    guiio_Free(buffer);

    // The handlers are in place: a log-in through the link reaches the operator id.
    std::string text = "{\"id\":\"op-2\"}";
    gui_send(fakegui_Message(GUI_MSG_LOGIN, std::vector<uint8_t>(text.begin(), text.end())));
    wait_queued(2); // the first message waits too
    Tarvel_Task();
    EXPECT_EQ(operator_id(), "op-2");
}

TEST_F(Gui, InitGoesOnWhenTheGuiStaysSilent)
{
    gui_out = guiio_Open("tarvel_OUT", GUIIO_RECEIVE);
    ASSERT_NE(gui_out, nullptr);
    clock_Fake_Enable(1000000000ull);
    gui_Events_Init();
    uint64_t waited = clock_Monotonic_ns() - 1000000000ull;
    clock_Fake_Disable();
    EXPECT_FALSE(log.contains(LOG_INFO, "Crank Tx and Rx ready, msg received Ok"));
    EXPECT_GE(waited, 60000000000ull);
    EXPECT_LT(waited, 61000000000ull);
}

} // namespace
