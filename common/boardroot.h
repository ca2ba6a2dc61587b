// Board root: where the board's absolute paths live on this host.
//
// Every absolute board path (/mnt/data, /tmp, /run, /etc, /sys, /dev, /opt, /usr/share/zoneinfo,
// /proc ...) is opened through boardroot_Path. With the environment variable BOARD_ROOT unset or
// empty a path stays as it is (the real board); otherwise it is placed under $BOARD_ROOT, so tests
// and the host run work inside a temporary folder and never touch the host's own files.
//
// A relative BOARD_ROOT is made absolute against the working directory when it is read.
// The variable is read once, on first use. boardroot_Reload reads it again; tests call it after
// they point BOARD_ROOT at a fresh temporary folder. Thread-safe; no locks held across calls.
#pragma once

#include <string>

// The root prefix, "" on the board itself.
const std::string &boardroot_Root();

// Resolves an absolute board path. A relative path is returned unchanged.
std::string boardroot_Path(const std::string &board_path);

// Re-reads BOARD_ROOT from the environment (tests only; the programs read it once at start).
void boardroot_Reload();
