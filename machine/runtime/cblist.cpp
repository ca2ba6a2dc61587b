#include "cblist.h"

#include <cstdio>
#include <new>

void cblist_Create(cblist_Node_t **list)
{
    *list = new (std::nothrow) cblist_Node_t{nullptr, 0, nullptr};
    if (!*list) {
        std::fputs("malloc failed!\n", stderr);
    }
}

void cblist_Add(cblist_Node_t *list, uint16_t id, cblist_Handler_t handler)
{
    if (!list) {
        return;
    }
    cblist_Node_t *last = list;
    for (cblist_Node_t *node = list->next; node; node = node->next) {
        if (node->id == id) {
            node->handler = handler;
            return;
        }
        last = node;
    }
    cblist_Node_t *entry = new (std::nothrow) cblist_Node_t{nullptr, id, handler};
    if (!entry) {
        std::fputs("malloc failed!\n", stderr);
        return;
    }
    last->next = entry;
}

int cblist_Find(const cblist_Node_t *list, uint16_t id, cblist_Handler_t *handler)
{
    if (!list) {
        return 0;
    }
    for (const cblist_Node_t *node = list->next; node; node = node->next) {
        if (node->id == id) {
            *handler = node->handler;
            return 1;
        }
    }
    return 0;
}
