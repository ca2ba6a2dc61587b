#include "tarvel.h"

namespace {

cblist_Node_t *handlers = nullptr;

} // namespace

void tarvel_Register(uint16_t id, cblist_Handler_t handler)
{
    if (!handlers) {
        cblist_Create(&handlers);
    }
    cblist_Add(handlers, id, handler);
}

int tarvel_Handler_Find(uint16_t id, cblist_Handler_t *handler)
{
    return cblist_Find(handlers, id, handler);
}
