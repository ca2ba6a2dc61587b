#include "traxo.h"

#include "rtos.h"
#include "txi.h"

void traxo_Init()
{
    txi_Init();
}

void Traxo_Task()
{
    txi_Step();
    rtos_Task_Checkin(RTOS_SLOT_TRAXO, 1);
}

int traxo_Get_Value(int slot, uint32_t tag, uint32_t tag_class, uint16_t *result)
{
    return txi_Parameter_Read(slot, tag, tag_class, result);
}

int traxo_Set_Value(int slot, uint32_t tag, uint32_t tag_class, uint16_t value)
{
    return txi_Parameter_Write(slot, tag, tag_class, value);
}

int traxo_Request_Busy(int slot)
{
    return txi_Request_Busy(slot);
}

uint16_t traxo_Get_Passive_Tag(int index)
{
    return txi_Read_Passive_Tag(index);
}

uint16_t traxo_Error()
{
    return txi_Error();
}

void traxo_Supervision_Enable(int on)
{
    txi_Supervision_Enable(on);
}
