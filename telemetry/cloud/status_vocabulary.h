// Status vocabularies of the cloud link: how a cloud command, a desired-properties document of the
// device twin and a firmware-update job ended, as a status and a status detail. Each code travels
// as its number and as texts: the enumerator's name and a readable message.
//
// The rows live once, in status_vocabulary.def; this header expands them into the six
// enumerations and declares the twelve lookups. A lookup takes any signed 32-bit code and returns
// a new text: the row's name or message for a listed code, otherwise the miss text of that
// enumeration, which its name and message lookups share ("Unknown Command Status Code" ...).
// Nothing is logged and nothing throws.
//
// Users: the command intake and worker and the command handlers (replies), the device twin
// (answers to desired documents, the firmware job's acceptance) and the firmware updater (its
// status document). The tables are constant data and the lookups keep no state, so every thread
// calls them without a lock. Nothing is persisted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum Command_Status : int32_t {
#define COMMAND_STATUS(code, name, message) name = code,
#include "status_vocabulary.def"
};

enum Command_Status_Detail : int32_t {
#define COMMAND_STATUS_DETAIL(code, name, message) name = code,
#include "status_vocabulary.def"
};

enum Twin_Status : int32_t {
#define TWIN_STATUS(code, name, message) name = code,
#include "status_vocabulary.def"
};

enum Twin_Status_Detail : int32_t {
#define TWIN_STATUS_DETAIL(code, name, message) name = code,
#include "status_vocabulary.def"
};

enum Fota_Status : int32_t {
#define FOTA_STATUS(code, name, message) name = code,
#include "status_vocabulary.def"
};

enum Fota_Status_Detail : int32_t {
#define FOTA_STATUS_DETAIL(code, name, message) name = code,
#include "status_vocabulary.def"
};

std::string command_status_name(int32_t code);
std::string command_status_message(int32_t code);
std::string command_status_detail_name(int32_t code);
std::string command_status_detail_message(int32_t code);

std::string twin_status_name(int32_t code);
std::string twin_status_message(int32_t code);
std::string twin_status_detail_name(int32_t code);
std::string twin_status_detail_message(int32_t code);

std::string fota_status_name(int32_t code);
std::string fota_status_message(int32_t code);
std::string fota_status_detail_name(int32_t code);
std::string fota_status_detail_message(int32_t code);

// One row of a vocabulary, and a whole vocabulary: its rows in code order. Tests and tools walk
// these; the lookups above are the callers' way in.
struct Status_Row {
    int32_t code;
    const char *name;
    const char *message;
};

struct Status_Vocabulary {
    const Status_Row *rows;
    size_t count;
    const char *miss_text;
};

enum Status_Family {
    STATUS_FAMILY_COMMAND,
    STATUS_FAMILY_COMMAND_DETAIL,
    STATUS_FAMILY_TWIN,
    STATUS_FAMILY_TWIN_DETAIL,
    STATUS_FAMILY_FOTA,
    STATUS_FAMILY_FOTA_DETAIL,
};

const Status_Vocabulary &status_vocabulary(Status_Family family);
