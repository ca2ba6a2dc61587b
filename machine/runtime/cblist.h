// Keyed handler list: a singly linked list mapping a 16-bit message id to a handler.
//
// The GUI link registers its message handlers here (the key layer adds its button ids) on start-up
// paths, and its periodic task dispatches each received message through cblist_Find, on one
// thread. No lock. Nodes are allocated once and never freed; the head node carries no entry.
#pragma once

#include <cstdint>

typedef void (*cblist_Handler_t)(void *message);

struct cblist_Node_t {
    cblist_Node_t *next;
    uint16_t id;
    cblist_Handler_t handler;
};

// Allocates the head node into *list; on allocation failure writes "malloc failed!\n" to the
// standard error stream and leaves *list null.
void cblist_Create(cblist_Node_t **list);
// Replaces the handler of an existing id, or appends a new entry. Nothing happens for a null list.
void cblist_Add(cblist_Node_t *list, uint16_t id, cblist_Handler_t handler);
// 1 and the handler of the first entry with the id; 0 (handler untouched) when there is none.
int cblist_Find(const cblist_Node_t *list, uint16_t id, cblist_Handler_t *handler);
