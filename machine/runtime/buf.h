// Ring buffer of fixed-size elements over storage that the caller provides, with a high-water mark.
//
// Carries the SDO request queue, the GUI link's receive queues and the USB service link's queues.
// One producer thread and one consumer thread may share a ring: buf_Add, buf_Get and buf_Reset
// take the ring's own mutex; the tests and counts read without it and may be stale by one
// operation. No allocation after buf_Init. Nothing is persisted.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct buf_Ring_t {
    std::atomic<uint32_t> head; // byte offset of the next write
    std::atomic<uint32_t> tail; // byte offset of the oldest element
    std::atomic<uint32_t> full; // head == tail because the ring is full
    uint8_t *storage;
    uint32_t capacity;     // bytes, a multiple of element_size
    uint32_t element_size; // bytes per element
    std::atomic<uint32_t> used_max;
    std::mutex mutex;
};

// Returns 1 when the ring is set up (and emptied with zero-fill), 0 when the capacity is not a
// multiple of the element size (the record is then left untouched).
int buf_Init(buf_Ring_t *r, void *storage, uint32_t capacity, uint32_t element_size);
int buf_Add(buf_Ring_t *r, const void *source);
int buf_Get(buf_Ring_t *r, void *destination);
void buf_Reset(buf_Ring_t *r, int zero_fill);
bool buf_Is_Empty(const buf_Ring_t *r);
bool buf_Is_Full(const buf_Ring_t *r);
uint32_t buf_Count_Total(const buf_Ring_t *r);
uint32_t buf_Count_Free(const buf_Ring_t *r);
uint32_t buf_Count_Used_Max(const buf_Ring_t *r);
void buf_Count_Used_Max_Clear(buf_Ring_t *r);
