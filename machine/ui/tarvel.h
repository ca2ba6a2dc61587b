// GUI link: the messages between the machine application and the GUI engine of the colour
// display, and the handlers of the messages the GUI sends, one per 16-bit message id.
//
// For now the message type and the handler list: modules register their handlers at start-up
// and on mode entries (the key layer registers its button ids); the link's task looks up the
// handler of each received message here and calls it with the message. The list has no lock:
// registrations after start-up only replace the handler of an id that is already listed, which
// is a single pointer store. Nothing is persisted.
#pragma once

#include "cblist.h"

#include <cstdint>

// One message: id, number of data bytes, the bytes.
struct tarvel_Msg_t {
    uint16_t id;
    uint16_t len;
    uint8_t *data;
};

// Adds or replaces the handler of a message id; a handler receives a pointer to the received
// tarvel_Msg_t. The list is created with the first registration.
void tarvel_Register(uint16_t id, cblist_Handler_t handler);
// 1 and the handler of the id, or 0 when none is registered.
int tarvel_Handler_Find(uint16_t id, cblist_Handler_t *handler);
