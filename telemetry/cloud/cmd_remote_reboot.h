// The REMOTE_REBOOT cloud command (Cmd_Topic::remote_reboot, declared in command_table.h).
//
// Inside the command's window ("validStart" <= now <= "validEnd", both inclusive, UTC), each image
// the command names in "rebootResources" that the machine application's image list holds gets one
// reboot request (POST /images/<name>/reboot). A name the list does not hold is named in the
// answer ("No image named <...>."): with no image of the machine named, the command fails at once;
// otherwise the others are asked all the same and the command ends in that failure where it would
// have succeeded (after the board's verified reboot, the names kept in its progress as
// "notFound"); it never answers a plain success. Once the board's own image, "UIBoardRootfs", has
// been asked, the command answers WAIT and keeps its progress in the message, under
// ".workerThread": {"commandSent": true, "BootTime": ..., "RebootReason": ...}, the two machine
// parameters as read just after the request. The worker runs it again (also after the agent's
// restart, through its persisted queue); such a run checks the window and, at most every
// REBOOT_VERIFY_INTERVAL_MS on the hub client's time scale, reads the image list, the boot time and
// the reason: a later boot time with a new reason ends the command (SUCCESS when the reason
// contains "Rootfs reboot", FAILURE with REBOOT_WRONG_REASON otherwise). A parameter that cannot be
// read keeps the command waiting; when that happens right after the request, the command keeps
// {"commandSent": true} alone and reads the two again at its next run, without asking again.
//
// Callers: the command worker thread only (Cmd_Topic::reboot_checked is its own). The web-service
// clients of Cmd_Topic are shared with the other handlers on the same thread. Wall time through
// the clock seam (clock_Realtime_s), the verification interval on the monotonic clock.
#pragma once

#include <cstdint>
#include <string>

// The pattern "validStart" and "validEnd" must match whole.
extern const char *const REBOOT_WINDOW_PATTERN;

enum : int { REBOOT_VERIFY_INTERVAL_MS = 10000 };

// Seconds since the epoch of a "%Y-%m-%dT%H:%M:%S" text read as UTC; what follows the seconds is
// ignored and fields that cannot be read stay zero.
int64_t reboot_time_seconds(const std::string &text);
