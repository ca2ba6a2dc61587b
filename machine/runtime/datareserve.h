// Data reserve: a small file on the data partition kept for the last saves of an orderly end.
//
// The data partition may fill up while the machine runs (its saves then fail and are retried).
// An orderly end must still store what the next start judges by, above all the flag that says the
// end was orderly (else the next start records a power loss that never happened). The start takes
// DATARESERVE_BYTES of real blocks in "/mnt/data/.reserve" once it has marked the run as under way
// on disk (app_Run_Mark: the mark first, since the room the last end freed may be all there is);
// the orderly end gives them up before its saves, so those find room even on a partition that was
// full.
//
// Called by the start-up (main thread, before the other threads) and by the orderly end's saves
// (one thread). No lock. Persists: "/mnt/data/.reserve" (zeros).
#pragma once

#include <cstddef>

// Room for the saves of an orderly end on a full partition, counted in 4 KiB blocks, the least a
// file takes: the histograms' first save (two folders and 34 small files, 144 KiB), the parameter
// file written through its companion (about 20 kB), and the rest for the event files' companions
// (enough while their lists are short).
constexpr size_t DATARESERVE_BYTES = 256 * 1024;

// Makes the reserve when it is missing or short. 0, or the error number (logged: "data reserve
// not made: <cause>"); a partition already full at start has no reserve.
int datareserve_Take();
// Removes the reserve, so that its room serves the last saves. True when there was one.
bool datareserve_Give_Up();
