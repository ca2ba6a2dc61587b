// Boot slots and self-update: the two root file system slots ("/dev/mmcblk0p1" and
// "/dev/mmcblk0p2") and the boot-loader variable "vrd_bootflag" that says which one to boot.
//
// The root file system installer (fwupdate.h) writes a new system into the slot that did not boot
// and sets "try_1" or "try_2" (boot_Flag_Set_Try); the boot loader boots that slot once. At every
// start of the process boot_Mark_Active_Rootfs sets "active_1" or "active_2" for the slot that
// actually booted (read from the kernel command line), and boot_Apply_Self_Update finishes an
// update of this program when the process was started from a ".new" copy: it installs the copy as
// "/opt/vrd/Kestrin" and removes it.
//
// This program also starts again without a reboot (after a crash, on key-on in standby, on leaving
// charge mode), and the USB road never reboots after an installation: a "try" of the other slot
// that an installation of this boot set must survive those starts. The installer leaves a marker
// "/tmp/rootfs_pending" (RAM on the board, so gone at a reboot) naming the flag it set and the
// kernel's boot id; a start that finds the flag still naming the other slot with that marker of
// this boot keeps it. A "try" without it is one the boot loader has tried already and fallen back
// from (or one no installation of this boot set): it is reset to the booted slot, as always.
// The boot-loader environment is reached through "/sbin/fw_printenv" and "/sbin/fw_setenv", which
// need the kernel module "mtd_dataflash" while they run.
//
// The self-update writes the new program beside the installed one ("/opt/vrd/Kestrin.new"),
// syncs it and renames it over "/opt/vrd/Kestrin" (instfile.h), so the installed name always holds
// a whole program; a normal start removes such a copy that a self-update cut short left. Every
// outside program runs with a time limit.
//
// A new program staged as "/tmp/Kestrin.new" waits for the next start, but /tmp is RAM on the
// board: before a board reboot that this program orders, boot_Staged_Program_Keep moves it to the
// data partition ("/mnt/data/Kestrin.next", kept by a reboot and by either slot), and the first
// normal start after the reboot stages it as "/tmp/Kestrin.new" again and ends, so that the start
// script starts it and its self-update installs it. It is staged once: a program that fails to
// start is dropped by the start script, and nothing brings it back.
//
// Called on the main thread during process set-up, before the soft timers and the parameter store
// start, so they only log; boot_Read_Bootloader_Version later from the system information's
// start-up; the boot-flag reader and setter also from the root file system installer's thread.
// boot_Staged_Program_Keep from the thread that orders a reboot (imgmgr_Reboot_Claim).
// No locks (the two start-up results are atomic). Persists the boot-loader variable, the marker,
// the installed program file and the kept program.
#pragma once

#include <string>

constexpr const char *BOOT_PROGRAM = "/opt/vrd/Kestrin";
constexpr const char *BOOT_PROGRAM_COPY = "/opt/vrd/Kestrin.new";
// The new program the start script starts in place of the installed one.
constexpr const char *BOOT_PROGRAM_STAGED = "/tmp/Kestrin.new";
// Where a staged program waits over a reboot.
constexpr const char *BOOT_PROGRAM_KEPT = "/mnt/data/Kestrin.next";
// "<flag> <boot id>" of the "try" that an installation of this boot set.
constexpr const char *BOOT_PENDING_MARKER = "/tmp/rootfs_pending";
// The kernel's id of this boot (a new one at every boot).
constexpr const char *BOOT_ID_FILE = "/proc/sys/kernel/random/boot_id";

enum {
    BOOT_TOOL_LIMIT_MS = 30000, // the boot-loader tools, the module loading and the remounts
};

// The first line of the kernel command line "/proc/cmdline": 0, or -1 after
// "could not open /proc/cmdline" or "could not read /proc/cmdline" (error).
int boot_Kernel_Cmdline(std::string *line);
// The slot a command line booted: 1 when its root parameter (the last "root=" among the blank-separated
// parameters, as the kernel takes it) is "/dev/mmcblk0p1", 2 for "/dev/mmcblk0p2", else 0.
int boot_Rootfs_Slot(const std::string &cmdline);

// The value of "vrd_bootflag" (what follows "vrd_bootflag=" in fw_printenv's first line): 0, or -1
// after "fw_printenv: %s" or "could not read vrd_bootflag. fw_printenv empty output?" (error). The
// caller loads "mtd_dataflash" around it.
int boot_Flag_Read(std::string *value);
// The value of "vrd_bootflag" in fw_printenv's output as boot_Flag_Read takes it: 0, or -1 (value
// cleared) when the first line does not start with "vrd_bootflag=".
int boot_Flag_From_Output(const std::string &output, std::string *value);
// Sets "vrd_bootflag": 0, or -1 after "could not set vrd_bootflag %s" (error). The caller loads
// "mtd_dataflash" around it.
int boot_Flag_Set(const std::string &value);

// Sets "try_<slot>" for a slot an installation has just made whole, after the marker that keeps it
// across this program's starts until the next boot: 0, or -1 after "could not set vrd_bootflag %s"
// (error; the marker is removed again). The caller loads "mtd_dataflash" around it.
int boot_Flag_Set_Try(int slot);
// Forgets the marker: before an installation touches the other slot.
void boot_Pending_Clear();

// Sets "active_<slot>" for the booted slot unless the variable already holds it, or holds the "try"
// of the other slot that an installation of this boot set ("keeping rootfs update pending in slot
// %d", info).
void boot_Mark_Active_Rootfs();
// True when the last boot_Mark_Active_Rootfs kept such a "try": a new system waits for the reboot.
bool boot_Rootfs_Update_Pending();
// Installs the ".new" program the process was started from (and drops a kept one, older). Any
// other start removes the self-update's copy of one cut short, and stages a kept program as
// "/tmp/Kestrin.new" ("machine app update kept over the reboot staged as /tmp/Kestrin.new; ending
// so that it starts", notice) and ends the process with status 0 (main_Orderly_Exit); a kept file
// that is not this program's own regular file is refused ("kept machine app update %s refused:
// %s", error) and removed.
void boot_Apply_Self_Update();
// Before a board reboot: moves a staged "/tmp/Kestrin.new" to "/mnt/data/Kestrin.next", synced
// and renamed into place ("machine app update /tmp/Kestrin.new kept over the reboot as
// /mnt/data/Kestrin.next", notice). Only this program's own regular file with one link is kept (an
// installer's). 1 kept, 0 nothing staged, -1 after "could not keep the machine app update
// /tmp/Kestrin.new over the reboot: %s" (error; the staged file stays).
int boot_Staged_Program_Keep();
// True when boot_Apply_Self_Update installed the program of this start.
bool boot_Self_Update_Applied();
// The boot loader's version ("ver"), first line without its line feed; "" when nothing could be
// read. The text lives in a static buffer of 256 bytes.
const char *boot_Read_Bootloader_Version();
