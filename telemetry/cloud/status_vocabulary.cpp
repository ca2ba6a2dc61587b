#include "status_vocabulary.h"

namespace {

const Status_Row command_rows[] = {
#define COMMAND_STATUS(code, name, message) {code, #name, message},
#include "status_vocabulary.def"
};
const Status_Row command_detail_rows[] = {
#define COMMAND_STATUS_DETAIL(code, name, message) {code, #name, message},
#include "status_vocabulary.def"
};
const Status_Row twin_rows[] = {
#define TWIN_STATUS(code, name, message) {code, #name, message},
#include "status_vocabulary.def"
};
const Status_Row twin_detail_rows[] = {
#define TWIN_STATUS_DETAIL(code, name, message) {code, #name, message},
#include "status_vocabulary.def"
};
const Status_Row fota_rows[] = {
#define FOTA_STATUS(code, name, message) {code, #name, message},
#include "status_vocabulary.def"
};
const Status_Row fota_detail_rows[] = {
#define FOTA_STATUS_DETAIL(code, name, message) {code, #name, message},
#include "status_vocabulary.def"
};

template <size_t N> constexpr Status_Vocabulary vocabulary(const Status_Row (&rows)[N], const char *miss_text)
{
    return {rows, N, miss_text};
}

// In the order of Status_Family.
const Status_Vocabulary vocabularies[] = {
    vocabulary(command_rows, "Unknown Command Status Code"),
    vocabulary(command_detail_rows, "Unknown Command Status Detail Code"),
    vocabulary(twin_rows, "Unknown Twin Status Code"),
    vocabulary(twin_detail_rows, "Unknown Twin Status Detail Code"),
    vocabulary(fota_rows, "Unknown Fota Status Code"),
    vocabulary(fota_detail_rows, "Unknown Fota Status Detail Code"),
};

// The row of a code (found by its code, never by its position), or null.
const Status_Row *row_of(Status_Family family, int32_t code)
{
    const Status_Vocabulary &v = vocabularies[family];
    for (size_t i = 0; i < v.count; i++) {
        if (v.rows[i].code == code) {
            return &v.rows[i];
        }
    }
    return nullptr;
}

std::string name_of(Status_Family family, int32_t code)
{
    const Status_Row *row = row_of(family, code);
    return row != nullptr ? row->name : vocabularies[family].miss_text;
}

std::string message_of(Status_Family family, int32_t code)
{
    const Status_Row *row = row_of(family, code);
    return row != nullptr ? row->message : vocabularies[family].miss_text;
}

} // namespace

const Status_Vocabulary &status_vocabulary(Status_Family family)
{
    return vocabularies[family];
}

std::string command_status_name(int32_t code)
{
    return name_of(STATUS_FAMILY_COMMAND, code);
}

std::string command_status_message(int32_t code)
{
    return message_of(STATUS_FAMILY_COMMAND, code);
}

std::string command_status_detail_name(int32_t code)
{
    return name_of(STATUS_FAMILY_COMMAND_DETAIL, code);
}

std::string command_status_detail_message(int32_t code)
{
    return message_of(STATUS_FAMILY_COMMAND_DETAIL, code);
}

std::string twin_status_name(int32_t code)
{
    return name_of(STATUS_FAMILY_TWIN, code);
}

std::string twin_status_message(int32_t code)
{
    return message_of(STATUS_FAMILY_TWIN, code);
}

std::string twin_status_detail_name(int32_t code)
{
    return name_of(STATUS_FAMILY_TWIN_DETAIL, code);
}

std::string twin_status_detail_message(int32_t code)
{
    return message_of(STATUS_FAMILY_TWIN_DETAIL, code);
}

std::string fota_status_name(int32_t code)
{
    return name_of(STATUS_FAMILY_FOTA, code);
}

std::string fota_status_message(int32_t code)
{
    return message_of(STATUS_FAMILY_FOTA, code);
}

std::string fota_status_detail_name(int32_t code)
{
    return name_of(STATUS_FAMILY_FOTA_DETAIL, code);
}

std::string fota_status_detail_message(int32_t code)
{
    return message_of(STATUS_FAMILY_FOTA_DETAIL, code);
}
