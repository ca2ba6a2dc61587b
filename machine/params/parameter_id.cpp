/*
 * Maps numeric ids to parameter rows and converts between raw value bytes and the typed row
 * accessors. The map is built, sorted and checked at compile time, so lookups need no set-up call.
 * Reads and writes both find the entry first, then let its kind choose the byte format and the
 * accessor. Read answers share one static buffer, which the next read overwrites.
 */
#include "parameter_id.h"

#include "bytes.h"
#include "parameter.h"

#include <cstring>
#include <string>

namespace {

// The default branch takes the three boolean kinds, so a kind added to parameter_Kind_t is treated
// as boolean until it gets a case here.
constexpr parameter_Id_Kind_t id_kind(parameter_Kind_t kind)
{
    switch (kind) {
    case PARAMETER_KIND_INTEGER:
        return PARAMETER_ID_INTEGER;
    case PARAMETER_KIND_TEXT:
        return PARAMETER_ID_TEXT;
    case PARAMETER_KIND_ENUM:
    case PARAMETER_KIND_PROFILE:
        return PARAMETER_ID_ENUMERATED;
    default:
        return PARAMETER_ID_BOOLEAN;
    }
}

struct IdMap {
    parameter_Id_Entry_t entries[PARAMETER_ID_COUNT];
    int count;
};

constexpr IdMap build_map()
{
    IdMap map{};
    for (uint16_t r = 0; r < PARAMETER_ROW_COUNT; ++r) {
        const parameter_Row_Def_t &row = parameter_Row_Table[r];
        if (row.id == 0) {
            continue;
        }
        // Checked before the write, so the array is never indexed past its end. The count then
        // becomes 230, which fails the assertion.
        if (map.count == PARAMETER_ID_COUNT) {
            ++map.count; // too many: the static_assert below reports it
            break;
        }
        parameter_Id_Entry_t entry{row.id, parameter_Option_Table[row.option].name, row.key,
                                   id_kind(row.kind), static_cast<parameter_Row_Id_t>(r)};
        // Insertion step: larger ids move up one slot until the new one fits. With 3 and 41
        // placed, id 10 moves 41 to slot 2 and lands in slot 1.
        int at = map.count++;
        while (at > 0 && map.entries[at - 1].id > entry.id) {
            map.entries[at] = map.entries[at - 1];
            --at;
        }
        map.entries[at] = entry;
    }
    return map;
}

constexpr IdMap id_map = build_map();

// Goes over the whole array, where an unfilled entry would count as boolean (kind 0); the count
// assertion rules such entries out.
constexpr int count_kind(parameter_Id_Kind_t kind)
{
    int count = 0;
    for (const parameter_Id_Entry_t &entry : id_map.entries) {
        count += entry.kind == kind;
    }
    return count;
}

static_assert(id_map.count == PARAMETER_ID_COUNT, "229 parameters carry an id");
// The four kinds add up to the map: 73 + 118 + 20 + 18 = 229.
static_assert(count_kind(PARAMETER_ID_BOOLEAN) == 73);
static_assert(count_kind(PARAMETER_ID_INTEGER) == 118);
static_assert(count_kind(PARAMETER_ID_TEXT) == 20);
static_assert(count_kind(PARAMETER_ID_ENUMERATED) == 18);

uint8_t result_buffer[PARAMETER_ID_BUFFER_SIZE];

// A 300-byte text returns 256: 255 bytes of it and the final zero. Shorter texts are followed by
// the zeros the caller has already written.
int put_text(const std::string &text)
{
    size_t n = text.size() < PARAMETER_ID_BUFFER_SIZE ? text.size() : PARAMETER_ID_BUFFER_SIZE;
    memcpy(result_buffer, text.data(), n);
    result_buffer[PARAMETER_ID_BUFFER_SIZE - 1] = 0;
    return static_cast<int>(n);
}

} // namespace

const parameter_Id_Entry_t *const parameter_Id_Map = id_map.entries;

const parameter_Id_Entry_t *parameter_Id_Find(uint32_t id)
{
    // Signed bounds matter: for an id below the first entry, high ends at -1 and stops the loop.
    // Id 0 is never found, since rows without an id are left out of the map.
    int low = 0;
    int high = PARAMETER_ID_COUNT - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        if (parameter_Id_Map[middle].id == id) {
            return &parameter_Id_Map[middle];
        }
        if (parameter_Id_Map[middle].id < id) {
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    return nullptr;
}

int parameter_Set_By_Id(uint32_t id, const void *value, size_t length)
{
    const parameter_Id_Entry_t *entry = parameter_Id_Find(id);
    if (entry == nullptr || value == nullptr) {
        return 0;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(value);
    // The USB link's changes are a person's: one that cannot be stored is undone.
    parameter_Person_Changes person;
    // Stays in force when the bytes do not fit the kind, so a malformed value returns 0 without a
    // setter call.
    parameter_Result_t result = PARAMETER_REJECTED;
    switch (entry->kind) {
    case PARAMETER_ID_BOOLEAN:
        if (length == 1 && bytes[0] <= 1) {
            result = parameter_Row_Set_Boolean(entry->row, bytes[0] == 1);
        }
        break;
    case PARAMETER_ID_INTEGER:
        if (length == 4) {
            // Bytes 18 03 00 00 give 792 and FF FF FF FF gives -1.
            result = parameter_Row_Set_Integer(entry->row,
                                               static_cast<int32_t>(bytes_Get_U32_LE(bytes)));
        }
        break;
    case PARAMETER_ID_TEXT:
        // The setter refuses a text that is not UTF-8 or is over the row's limit.
        if (memchr(bytes, 0, length) == nullptr) {
            const std::string text(reinterpret_cast<const char *>(bytes), length);
            result = parameter_Row_Set_Text(entry->row, text.c_str());
        }
        break;
    case PARAMETER_ID_ENUMERATED:
        if (memchr(bytes, 0, length) == nullptr) {
            const std::string text(reinterpret_cast<const char *>(bytes), length);
            int32_t number = parameter_Row_From_String(entry->row, text.c_str());
            // A text of no entry converts to 0, which may name the first entry: such a text is
            // refused here instead of storing that entry.
            const char *named = parameter_Row_Entry(entry->row, number);
            if (named != nullptr && text == named) {
                result = parameter_Row_Set_Number(entry->row, number);
            }
        }
        break;
    }
    return result == PARAMETER_OK ? 1 : result == PARAMETER_NOT_SAVED ? -1 : 0;
}

int parameter_Get_By_Id(uint32_t id, uint8_t **out)
{
    *out = result_buffer;
    // Clears what a longer earlier answer left behind the new value.
    memset(result_buffer, 0, sizeof result_buffer);
    const parameter_Id_Entry_t *entry = parameter_Id_Find(id);
    if (entry == nullptr) {
        return 0;
    }
    switch (entry->kind) {
    case PARAMETER_ID_BOOLEAN:
        result_buffer[0] = parameter_Row_Get_Boolean(entry->row) ? 1 : 0;
        return 1;
    case PARAMETER_ID_INTEGER:
        bytes_Put_U32_LE(result_buffer,
                         static_cast<uint32_t>(parameter_Row_Get_Integer(entry->row)));
        return 4;
    case PARAMETER_ID_TEXT:
        return put_text(parameter_Row_Get_Text(entry->row));
    case PARAMETER_ID_ENUMERATED:
        return put_text(
            parameter_Row_To_String(entry->row, parameter_Row_Get_Number(entry->row)));
    }
    return 0;
}
