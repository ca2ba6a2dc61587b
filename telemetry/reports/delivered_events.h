// The record of the ended events that a report confirmed by the hub carried, kept until the agent
// has deleted them from the machine application.
//
// The hub's confirmation and the deletions are apart in time (the main loop's next pass, then one
// web-service request per event): a process that ends between them would find the events in the
// machine's list again and send them in its next report. So the confirmation is written to disk
// first: the publisher records the events of a confirmed message, under DELIVERED_EVENTS_KEY of
// the application state, and waits for the disk, before the main loop can see the message as
// delivered; the main loop clears the record once it has run the deletions. A start that finds
// a record (the previous run's) deletes those events before its first report and then clears it.
// The key is kept across every start until then.
//
// A record the state file cannot take (the data partition full) is written whole into a spare
// file instead, a board path in the agent's folder on /tmp (DELIVERED_EVENTS_SPARE): it outlives
// the agent's kill, not a reboot, and a reboot restarts the machine application as well, whose
// events then come from its own files. The state manager keeps the record in its document and
// writes it to its place once room returns; the spare goes with the record at the clear. A start
// reads both, so a killed agent sends no confirmed event again on a full
// partition either.
//
// Threads: record runs on the cloud link's thread (the publisher's confirmation), clear and
// previous on main's; at most one report message is outstanding, so a record and a clear never
// overlap. The application state locks its own document. Not owned.
#pragma once

#include "interfaces.h"

#include <atomic>
#include <string>
#include <vector>

// The application-state key: the UUIDs, ["<uuid>", ...].
extern const char *const DELIVERED_EVENTS_KEY;
// The spare file's board path: the same JSON array.
extern const char *const DELIVERED_EVENTS_SPARE;

class Delivered_Events {
public:
    // spare: the board path of the spare file (its folder made by the caller).
    Delivered_Events(Application_State_Iface *state, std::string spare);

    // The events are on disk when it returns: 0, or the state write's failure (logged), the
    // record then in the spare file when that could be written (logged when not).
    int record(const std::vector<std::string> &uuids);
    // Drops the record, if there is one (written with the next save), and the spare file.
    void clear();
    // What the previous run recorded and did not clear, in its state file and in the spare file
    // (the start keeps it until clear).
    std::vector<std::string> previous();

private:
    Application_State_Iface *state;
    const std::string spare_path;
    // A record is in this run's state.
    std::atomic<bool> held{false};
};
