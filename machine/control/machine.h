// Scrub system: the machine's scrub functions and their requests. So far only the functional-test
// request, which the service console and the USB service link set and the application state
// machine and propel control read.
//
// Threads: set from the console's and the USB link's threads, read from Application_Task and the
// main thread; the flag is one atomic word, no lock. Nothing is persisted.
#pragma once

// The functional-test request flag (false at start).
bool machine_Functional_Test_Mode_Enabled();
void machine_Functional_Test_Mode_Enabled_Set(bool enabled);
