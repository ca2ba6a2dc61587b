#include "actcontrol.h"

#include "il_object.h"

uint8_t actcontrol_State() { return IL_Object_Read_U8(ACTCONTROL_ID_STATE); }
uint8_t actcontrol_Position() { return IL_Object_Read_U8(ACTCONTROL_ID_POSITION); }
uint8_t actcontrol_Position_Target() { return IL_Object_Read_U8(ACTCONTROL_ID_POSITION_TARGET); }

int actcontrol_Run_To_Position(uint8_t position)
{
    return IL_Object_Write(ACTCONTROL_ID_RUN_TO_POSITION, &position);
}

void actcontrol_Speed_Set(uint16_t speed) { IL_Object_Write_U16(ACTCONTROL_ID_SPEED, speed); }

uint16_t actcontrol_Speed() { return IL_Object_Refresh_U16(ACTCONTROL_ID_SPEED); }
