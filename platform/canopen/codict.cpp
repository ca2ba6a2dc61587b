/*
 * Finds dictionary entries by binary search and copies values in and out of their storage after
 * checking them. Reads and writes go through codict_Sub, which relies on codict_Find, and pass its
 * abort code on unchanged. Checks come before any copying, so a refused call leaves the
 * destination as it was. No lock is taken here; callers hold the stack mutex.
 */
#include "codict.h"

#include <cstring>

// Values are copied byte for byte with no swapping, which a big-endian host would turn into wrong
// numbers on the bus.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "dictionary values are kept in bus byte order");

const codict_Index_t *codict_Find(const codict_Dict_t *dict, uint16_t index, uint32_t *code)
{
    uint32_t low = 0;
    uint32_t high = dict != nullptr ? dict->count : 0;
    // The match, if there is one, lies in low..high-1, which holds only for ascending entries.
    // With 0x1000 and 0x2000, a search for 0x1005 narrows 0..2 to 0..1, then to 1..1, and ends
    // without a match. A null dictionary starts out empty.
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        const codict_Index_t *entry = &dict->entries[middle];
        if (entry->index == index) {
            if (code != nullptr) {
                *code = CODICT_OK;
            }
            return entry;
        }
        if (entry->index < index) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (code != nullptr) {
        *code = CODICT_NO_OBJECT;
    }
    return nullptr;
}

uint32_t codict_Sub(const codict_Dict_t *dict, uint16_t index, uint8_t subindex,
                    const codict_Sub_t **sub)
{
    uint32_t code = CODICT_OK;
    const codict_Index_t *entry = codict_Find(dict, index, &code);
    if (entry == nullptr) {
        return code;
    }
    // Gaps in the subindex numbering are records of size 0 and count as missing. *sub is set on
    // success alone.
    if (subindex >= entry->count || entry->subs[subindex].size == 0 ||
        entry->subs[subindex].data == nullptr) {
        return CODICT_NO_SUBINDEX;
    }
    *sub = &entry->subs[subindex];
    return CODICT_OK;
}

uint32_t codict_Range(const codict_Dict_t *dict, uint16_t first, uint16_t last,
                      const codict_Index_t **found)
{
    uint32_t low = 0;
    uint32_t high = dict != nullptr ? dict->count : 0;
    while (low < high) { // first entry with index >= first
        uint32_t middle = low + (high - low) / 2;
        if (dict->entries[middle].index < first) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    uint32_t end = low;
    // The last index is inclusive and is compared directly, so 0xFFFF works as an upper limit.
    // When nothing matches, *found becomes null and the result is 0.
    while (end < (dict != nullptr ? dict->count : 0) && dict->entries[end].index <= last) {
        end++;
    }
    *found = end > low ? &dict->entries[low] : nullptr;
    return end - low;
}

int codict_Is_String(uint8_t type)
{
    return type == CODICT_VISIBLE_STRING || type == CODICT_OCTET_STRING || type == CODICT_DOMAIN;
}

uint32_t codict_Read(const codict_Dict_t *dict, uint16_t index, uint8_t subindex, void *dst,
                     uint32_t *size, int check_access)
{
    const codict_Sub_t *sub = nullptr;
    uint32_t code = codict_Sub(dict, index, subindex, &sub);
    if (code != CODICT_OK) {
        return code;
    }
    if (check_access && !(sub->access & CODICT_RO)) {
        return CODICT_WRITE_ONLY;
    }
    // On refusal *size keeps the caller's room; it does not report the size needed.
    if (*size < sub->size) {
        return CODICT_LENGTH_TOO_HIGH;
    }
    std::memcpy(dst, sub->data, sub->size);
    *size = sub->size;
    return CODICT_OK;
}

uint32_t codict_Write(const codict_Dict_t *dict, uint16_t index, uint8_t subindex, const void *src,
                      uint32_t size, int check_access)
{
    const codict_Sub_t *sub = nullptr;
    uint32_t code = codict_Sub(dict, index, subindex, &sub);
    if (code != CODICT_OK) {
        return code;
    }
    if (check_access && !(sub->access & CODICT_WO)) {
        return CODICT_READ_ONLY;
    }
    if (size > sub->size) {
        return CODICT_LENGTH_TOO_HIGH;
    }
    if (size < sub->size && !codict_Is_String(sub->type)) {
        return CODICT_LENGTH_TOO_LOW;
    }
    uint8_t *data = static_cast<uint8_t *>(sub->data);
    if (size > 0) {
        // memmove allows src to overlap the entry's own storage. With size 0, src is not touched.
        std::memmove(data, src, size);
    }
    // Two bytes written to an 8-byte string clear bytes 2 to 7. For numbers the sizes are equal
    // here and nothing is cleared.
    std::memset(data + size, 0, sub->size - size);
    return CODICT_OK;
}

int codict_Get_U32(const codict_Dict_t *dict, uint16_t index, uint8_t subindex, uint32_t *value)
{
    const codict_Sub_t *sub = nullptr;
    // Access rights are not checked, and *value stays unchanged on failure.
    if (codict_Sub(dict, index, subindex, &sub) != CODICT_OK || sub->size > 4) {
        return -1;
    }
    // Starting from zero gives the zero extension: a 2-byte entry fills the low half and the upper
    // half remains 0.
    uint32_t result = 0;
    std::memcpy(&result, sub->data, sub->size);
    *value = result;
    return 0;
}
