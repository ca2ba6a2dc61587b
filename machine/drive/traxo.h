// Propel drive: the thin layer through which the rest of the machine reaches the drive's serial
// link (txi), and the link's periodic task.
//
// Callers: start-up runs traxo_Init once, after the power module; Traxo_Task is the body of slot 10
// (every 20 ms) on the main thread; the propel facade, the debug console and the USB service link
// queue requests from the main thread, each in its own slot (0, 1, 2). Locks: only those of the
// link (see txi.h). Nothing is persisted.
#pragma once

#include <atomic>
#include <cstdint>

void traxo_Init();
void Traxo_Task();

// Queue a request; 0 when the slot is busy, else 1. A read's value arrives later in *result.
int traxo_Get_Value(int slot, uint32_t tag, uint32_t tag_class, std::atomic<uint16_t> *result);
int traxo_Set_Value(int slot, uint32_t tag, uint32_t tag_class, uint16_t value);
int traxo_Request_Busy(int slot);
uint16_t traxo_Get_Passive_Tag(int index);
uint16_t traxo_Error();
void traxo_Supervision_Enable(int on);
