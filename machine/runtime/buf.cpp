#include "buf.h"

#include <cstring>

namespace {

uint32_t bytes_used(const buf_Ring_t *r)
{
    if (r->full.load()) {
        return r->capacity;
    }
    uint32_t head = r->head.load();
    uint32_t tail = r->tail.load();
    return head >= tail ? head - tail : r->capacity + head - tail;
}

} // namespace

int buf_Init(buf_Ring_t *r, void *storage, uint32_t capacity, uint32_t element_size)
{
    if (element_size == 0 || capacity % element_size != 0) {
        return 0;
    }
    r->head.store(0);
    r->tail.store(0);
    r->full.store(0);
    r->used_max.store(0);
    r->storage = static_cast<uint8_t *>(storage);
    r->capacity = capacity;
    r->element_size = element_size;
    // The std::mutex is ready once the record exists; there is no init step that can fail.
    buf_Reset(r, 1);
    return 1;
}

int buf_Add(buf_Ring_t *r, const void *source)
{
    std::lock_guard<std::mutex> guard(r->mutex);
    if (r->capacity == 0 || r->full.load()) {
        return 0;
    }
    uint32_t head = r->head.load();
    std::memcpy(r->storage + head, source, r->element_size);
    head += r->element_size;
    if (head >= r->capacity) {
        head = 0;
    }
    r->head.store(head);
    if (head == r->tail.load()) {
        r->full.store(1);
    }
    uint32_t used = bytes_used(r);
    if (used > r->used_max.load()) {
        r->used_max.store(used);
    }
    return 1;
}

int buf_Get(buf_Ring_t *r, void *destination)
{
    std::lock_guard<std::mutex> guard(r->mutex);
    if (buf_Is_Empty(r)) {
        return 0;
    }
    uint32_t tail = r->tail.load();
    std::memcpy(destination, r->storage + tail, r->element_size);
    tail += r->element_size;
    if (tail >= r->capacity) {
        tail = 0;
    }
    r->tail.store(tail);
    r->full.store(0);
    return 1;
}

void buf_Reset(buf_Ring_t *r, int zero_fill)
{
    std::lock_guard<std::mutex> guard(r->mutex);
    r->head.store(0);
    r->tail.store(0);
    r->full.store(0);
    if (zero_fill && r->storage && r->capacity) {
        std::memset(r->storage, 0, r->capacity);
    }
}

bool buf_Is_Empty(const buf_Ring_t *r)
{
    return r->head.load() == r->tail.load() && !r->full.load();
}

bool buf_Is_Full(const buf_Ring_t *r)
{
    return r->full.load() != 0;
}

uint32_t buf_Count_Total(const buf_Ring_t *r)
{
    return r->element_size ? r->capacity / r->element_size : 0;
}

uint32_t buf_Count_Free(const buf_Ring_t *r)
{
    return r->element_size ? (r->capacity - bytes_used(r)) / r->element_size : 0;
}

uint32_t buf_Count_Used_Max(const buf_Ring_t *r)
{
    return r->element_size ? r->used_max.load() / r->element_size : 0;
}

void buf_Count_Used_Max_Clear(buf_Ring_t *r)
{
    r->used_max.store(0);
}
