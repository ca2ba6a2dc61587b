#include "cblist.h"

#include <gtest/gtest.h>

namespace {

void handler_a(void *) {}
void handler_b(void *) {}
void handler_c(void *) {}

size_t length(const cblist_Node_t *list)
{
    size_t n = 0;
    for (const cblist_Node_t *node = list->next; node; node = node->next) {
        ++n;
    }
    return n;
}

// Lists live as long as the process, as they do in the application.
cblist_Node_t *list_one = nullptr;
cblist_Node_t *list_two = nullptr;

TEST(HandlerList, AddFindAndReplace)
{
    cblist_Node_t *&list = list_one;
    cblist_Create(&list);
    ASSERT_NE(list, nullptr);
    cblist_Add(list, 0x800B, handler_a);
    cblist_Add(list, 0x8000, handler_b);
    cblist_Add(list, 0x800B, handler_c); // replaces, keeps the length
    EXPECT_EQ(length(list), 2u);
    cblist_Handler_t found = nullptr;
    EXPECT_EQ(cblist_Find(list, 0x800B, &found), 1);
    EXPECT_EQ(found, &handler_c);
    EXPECT_EQ(cblist_Find(list, 0x8000, &found), 1);
    EXPECT_EQ(found, &handler_b);
    // Entries keep the order in which they were first added.
    EXPECT_EQ(list->next->id, 0x800B);
    EXPECT_EQ(list->next->next->id, 0x8000);
}

TEST(HandlerList, UnknownIdAndNullListFindNothing)
{
    cblist_Node_t *&list = list_two;
    cblist_Create(&list);
    cblist_Add(list, 0x8100, handler_a);
    cblist_Handler_t found = handler_b;
    EXPECT_EQ(cblist_Find(list, 0x8101, &found), 0);
    EXPECT_EQ(found, &handler_b); // untouched
    EXPECT_EQ(cblist_Find(list, 0, &found), 0); // the head node is no entry
    cblist_Add(nullptr, 1, handler_a);
    EXPECT_EQ(cblist_Find(nullptr, 1, &found), 0);
}

} // namespace
