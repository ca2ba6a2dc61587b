// Fuzz program for the JSON tree: any input that parses must print, the printed text must parse
// to the same tree and print to the same text again, and a deep copy must print the same. Printed
// text never holds a raw byte below 0x20. The parser keeps text bytes as they came, and the printer
// repairs what is not UTF-8, so the reparsed tree holds the repaired texts of the first one. Any
// disagreement aborts, which the fuzzer reports.
#include "json.h"
#include "utf8.h"

#include <cstdlib>
#include <cstring>

namespace {

// With repair set, a is compared as it prints: its texts with what is not UTF-8 repaired.
bool same_text(const char *a, const char *b, bool repair)
{
    if (!a || !b) {
        return !a && !b;
    }
    if (repair) {
        return utf8_Repaired(a, std::strlen(a)) == b;
    }
    return std::strcmp(a, b) == 0;
}

bool same_tree(const json_Item_t *a, const json_Item_t *b, bool repair)
{
    for (; a && b; a = a->next, b = b->next) {
        if (a->type != b->type || a->int_value != b->int_value || !same_text(a->key, b->key, repair) ||
            !same_text(a->text_value, b->text_value, repair) || !same_tree(a->child, b->child, repair)) {
            return false;
        }
    }
    return !a && !b;
}

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (!text) {
        return 0;
    }
    std::memcpy(text, data, size);
    text[size] = 0;
    json_Item_t *tree = json_Parse(text);
    std::free(text);
    if (!tree) {
        return 0;
    }
    char *printed = json_Print_Unformatted(tree);
    check(printed != nullptr);
    for (const unsigned char *p = reinterpret_cast<unsigned char *>(printed); *p; ++p) {
        check(*p >= 0x20);
    }
    json_Item_t *again = json_Parse(printed);
    check(again != nullptr && same_tree(tree, again, true));
    char *printed_again = json_Print_Unformatted(again);
    check(printed_again != nullptr && std::strcmp(printed, printed_again) == 0);
    json_Item_t *copy = json_Duplicate(again, 1);
    check(copy != nullptr && same_tree(copy, again, false));
    char *printed_copy = json_Print_Unformatted(copy);
    check(printed_copy != nullptr && std::strcmp(printed, printed_copy) == 0);

    json_Free(printed);
    json_Free(printed_again);
    json_Free(printed_copy);
    json_Delete(tree);
    json_Delete(again);
    json_Delete(copy);
    return 0;
}
