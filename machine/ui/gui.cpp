/*
 * Connects the display's GUI to the rest of the machine. Start-up opens the link, registers the
 * handlers, polls for a first message and then sends the language and self-propel settings. After
 * that, incoming messages drive the code: commands suspend or resume the system, request manual
 * mode or get an answer sent back, while log-in and log-out change the operator id and the
 * operator log. That id is the state shared between handlers and readers, so it is written and
 * read under its own mutex.
 */
#include "gui.h"

#include "canmgr.h"
#include "clock.h"
#include "display.h"
#include "eventmgr.h"
#include "fault.h"
#include "hooks.h"
#include "json.h"
#include "log.h"
#include "parameter_accessors.h"
#include "tarvel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Leaves room for the terminating zero within the 256-byte cap in gui_Operator_ID.
constexpr size_t OPERATOR_ID_MAX = 255;
constexpr uint8_t PACK_NODE = 45;
constexpr int READY_WAIT_MS = 60000;
constexpr int READY_STEP_MS = 10;

std::mutex g_operator_mutex;
std::string g_operator_id;

void operator_id_set(const std::string &id)
{
    std::lock_guard<std::mutex> lock(g_operator_mutex);
    g_operator_id = id.substr(0, OPERATOR_ID_MAX);
}

// Copies text into a fixed-width field: cut to the width, not terminated when it fills it.
void put_field(uint8_t *out, size_t width, const std::string &text)
{
    // Bytes past a shorter text stay as the caller left them, so the caller clears the buffer
    // first.
    std::memcpy(out, text.data(), std::min(width, text.size()));
}

// Reads the value low byte first: bytes 0x0D 0x00 give 13, the resume-one-step command. Data
// shorter than two bytes reads as 0, which gui_Command_Event handles like a sent 0.
uint16_t first_word(const tarvel_Msg_t *m)
{
    if (m->len < 2 || !m->data) {
        return 0;
    }
    return static_cast<uint16_t>(m->data[0] | (m->data[1] << 8));
}

} // namespace

void gui_Identity_Build(uint8_t *out)
{
    // Pads short fields with zeros and covers bytes 10 to 34, which no field below writes.
    std::memset(out, 0, GUI_IDENTITY_LEN);
    put_field(out, 5, hook_Software_Version(cM_USER_INTERFACE));
    put_field(out + 5, 5, hook_Hardware_Version(cM_USER_INTERFACE));
    unsigned long profile =
        std::strtoul(parameter_BatteryProfile_To_String(parameter_Get_BatteryProfile()), nullptr, 10);
    // Low byte first: profile 300 (0x012C) is stored as 0x2C, 0x01. Bits above the sixteenth are
    // dropped.
    out[35] = static_cast<uint8_t>(profile);
    out[36] = static_cast<uint8_t>(profile >> 8);
    put_field(out + 37, 14, parameter_Get_Serial());
    put_field(out + 51, 6, hook_Software_Version(cM_LION_PACK_BMS));
    put_field(out + 57, 6, hook_Hardware_Version(cM_LION_PACK_BMS));
}

// Serves two message ids, so the id is tested before the value: 0 clears the fault under one and
// requests the identity under the other.
void gui_Command_Event(void *message)
{
    const auto *m = static_cast<const tarvel_Msg_t *>(message);
    uint16_t value = first_word(m);
    if (m->id == GUI_MSG_FAULT_FLAG) {
        if (value == 1) {
            fault_Set(GUI_FAULT_CODE);
        } else if (value == 0) {
            fault_Clear(GUI_FAULT_CODE);
        }
        return;
    }
    if (m->id != GUI_MSG_COMMAND) {
        return;
    }
    switch (value) {
    case GUI_COMMAND_RESUME:
    case GUI_COMMAND_RESUME_ONE_STEP:
        hook_Suspend_All(0);
        break;
    case GUI_COMMAND_SUSPEND:
        hook_Suspend_All(1);
        break;
    case 0: {
        uint8_t identity[GUI_IDENTITY_LEN];
        gui_Identity_Build(identity);
        tarvel_Send_Bytes(GUI_MSG_IDENTITY, identity, GUI_IDENTITY_LEN);
        break;
    }
    case GUI_COMMAND_MANUAL_MODE:
        hook_Manual_Mode_Request(true);
        break;
    case 0x1000:
        // The check tells offline but the message carries online, hence the inversion.
        tarvel_Send_Value(GUI_MSG_PACK_ONLINE, canmgr_Offline_Check(PACK_NODE) ? 0 : 1);
        break;
    default:
        break;
    }
}

void gui_Login_Event(void *message)
{
    const auto *m = static_cast<const tarvel_Msg_t *>(message);
    // The data is text of at most len bytes; the copy always ends in a zero.
    std::string text(reinterpret_cast<const char *>(m->data), m->data ? m->len : 0);
    text = text.substr(0, text.find('\0'));
    json_Item_t *tree = json_Parse(text.c_str());
    if (tree) {
        json_Item_t *name = json_Get_Object_Item(tree, "name");
        // Name and id are tested separately, so one that is not a string does not stop the other
        // from being used.
        if (json_Is_String(name)) {
            log_Syslog(LOG_INFO, "user '%s' logged in", json_Get_String_Value(name));
        }
        json_Item_t *id = json_Get_Object_Item(tree, "id");
        if (json_Is_String(id)) {
            operator_id_set(json_Get_String_Value(id));
            eventmgr_Start_Operator_Log(json_Get_String_Value(id));
        }
        // Comes after the last use of the strings read from the tree.
        json_Delete(tree);
        // The GUI shows the new operator's screen: the next quiet refresh differs and is sent.
        display_Quiet(-1);
    } else {
        log_Syslog(LOG_ERR, "could not parse login message");
    }
    // Runs after a failed parse too.
    hook_Login_Reset();
}

void gui_Logout_Event(void *)
{
    log_Syslog(LOG_INFO, "user logged out");
    operator_id_set("");
    eventmgr_Stop_Operator_Log();
}

void gui_User_Record_Event(void *)
{
    // The GUI's user record is read and has no further effect.
}

void gui_Operator_ID(char *buffer, size_t size)
{
    if (!buffer || size == 0) {
        return;
    }
    size = std::min<size_t>(size, 256);
    std::lock_guard<std::mutex> lock(g_operator_mutex);
    // The zero-size return above keeps size - 1 from wrapping. With size 16 and a 20-character id,
    // 15 characters and the zero are written.
    size_t n = std::min(size - 1, g_operator_id.size());
    std::memcpy(buffer, g_operator_id.data(), n);
    buffer[n] = '\0';
}

void gui_Events_Init()
{
    tarvel_Init();
    operator_id_set("");
    eventmgr_Operator_Reader_Set(gui_Operator_ID);
    tarvel_Register(GUI_MSG_FAULT_FLAG, gui_Command_Event);
    tarvel_Register(GUI_MSG_COMMAND, gui_Command_Event);
    tarvel_Register(GUI_MSG_LOGIN, gui_Login_Event);
    tarvel_Register(GUI_MSG_LOGOUT, gui_Logout_Event);
    tarvel_Register(GUI_MSG_USER_RECORD, gui_User_Record_Event);

    // Up to 6000 polls of 10 ms. When they run out, start-up carries on and still sends the
    // messages below.
    for (int waited = 0; waited < READY_WAIT_MS; waited += READY_STEP_MS) {
        if (tarvel_Is_Ready() && tarvel_Message_Received()) {
            log_Syslog(LOG_INFO, "Crank Tx and Rx ready, msg received Ok");
            break;
        }
        clock_Sleep_us(READY_STEP_MS * 1000);
    }

    tarvel_User_Record_t record = {};
    record.uuid = 1;
    std::snprintf(record.language, sizeof record.language, "%s",
                  parameter_Language_To_String(parameter_Get_Language()));
    tarvel_Send_User_Record(GUI_MSG_LANGUAGE, 5, &record);
    tarvel_Send_Value(GUI_MSG_SELF_PROPEL, parameter_Get_SelfPropel_Installed() ? 1 : 0);
}
