// The machine application's composition: the one place that knows every room. It registers the
// functions of the upper rooms (the service rooms; machine control, the drive and the nodes'
// devices over the rooms below them) as the hooks (hooks.h) the lower rooms call.
//
// Called by main as its first step, before any thread runs, and by tests that run the lower
// rooms together with the upper ones. Takes no lock and persists nothing.
#pragma once

// Registers every hook; calling it again registers the same functions again.
void composition_Hooks_Register();
