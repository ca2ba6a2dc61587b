// Test helpers for code that builds or reads JSON trees (tests only): an owning pointer that
// releases a tree with json_Delete, and the printed text of a tree as a std::string.
#pragma once

#include "json.h"

#include <memory>
#include <string>

struct JsonTreeDeleter {
    void operator()(json_Item_t *item) const { json_Delete(item); }
};
using JsonTree = std::unique_ptr<json_Item_t, JsonTreeDeleter>;

// The compact text of the item, or "<none>" when the print fails.
inline std::string print_json(const json_Item_t *item)
{
    char *text = json_Print_Unformatted(item);
    if (!text) {
        return "<none>";
    }
    std::string result(text);
    json_Free(text);
    return result;
}
