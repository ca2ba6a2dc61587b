// JSON tree: the machine application's one JSON module.
//
// Every JSON text of the machine application passes through here: the parameter definitions and
// values and their file, the JSON document files (jsondoc), the event lists, the histograms, the
// image list and the bodies of the web service. A tree is made of heap items linked as doubly
// linked child lists; the parser turns text into a tree and the printer turns a tree into compact
// text. What sets it apart from a general JSON library:
//   - numbers are signed 32-bit integers only: number texts are rounded (halves away from zero)
//     and saturated to the 32-bit range when parsed, and the item is marked when that changed
//     the number (so that a checked write can refuse 1.5 for an integer);
//   - a text holds no NUL: a \u0000 ends it, and the item is marked as cut;
//   - every item carries a print width, and the printer pads numbers and true with blanks on the
//     right up to it (the parameter store gives each stored value a fixed printed length);
//   - key lookup ignores the case of ASCII letters, with case-sensitive variants;
//   - output is compact only, and always UTF-8: a text byte that begins no well-formed UTF-8
//     sequence prints as U+FFFD.
// Keys need not be unique: duplicates are kept and lookups return the first match.
//
// Threads: no lock and no shared changing state. Separate trees may be used from different threads
// at the same time; one tree must not be read and changed at once (its owner guards it, e.g. the
// parameter store's mutex). Nothing is persisted here. Failures show only as a null result or as
// no effect; nothing is logged.
//
// Memory: items, keys, texts and printed texts come from malloc/realloc and go back through free.
// A printed text belongs to the caller (json_Free or free). Callers read the fields directly
// (walk with child and next, read key, int_value, text_value) and change a tree only through the
// operations below.
#pragma once

#include <cstddef>
#include <cstdint>

enum json_Type_t : int32_t {
    JSON_TYPE_INVALID = 0, // a new item that has not been given a type; printing it fails
    JSON_TYPE_FALSE = 1,
    JSON_TYPE_TRUE = 2,
    JSON_TYPE_NULL = 4,
    JSON_TYPE_NUMBER = 8,
    JSON_TYPE_STRING = 16,
    JSON_TYPE_ARRAY = 32,
    JSON_TYPE_OBJECT = 64,
    JSON_TYPE_RAW = 128, // JSON text made elsewhere, printed as it stands (never parsed)
};

// What the parser could not keep of a value (json_Item_t::marks).
enum : int32_t {
    JSON_MARK_ROUNDED = 1, // a number text that was no exact 32-bit integer (a fraction, or out of range)
    JSON_MARK_CUT = 2,     // a text that held \u0000, kept only up to there
};

struct json_Item_t {
    json_Item_t *next;  // next sibling; null for the last child and for a root
    json_Item_t *prev;  // previous sibling; null for the first child and for a root
    json_Item_t *child; // first child of an array or object; null when empty or not a container
    int32_t type;       // one json_Type_t code
    char *text_value;   // owned text of a string item; null for every other type
    int32_t int_value;  // value of a number; 1 in a parsed true (and its copies); else 0
    char *key;          // owned key while the item is an object member
    int32_t width;      // print width; 0 when created or parsed; changed only by json_Set_Width
    int32_t marks;      // JSON_MARK_* set by the parser (copies keep them); 0 for created items
};

// Parsing and printing.

// Parses one value from a NUL-terminated text (a leading UTF-8 byte-order mark is skipped;
// whatever follows the first complete value is not examined). Returns a new root owned by the
// caller, or null on any error, with nothing left allocated.
json_Item_t *json_Parse(const char *text);
// Parses a whole text of length bytes (text[length] must be NUL), as strictly as JSON asks of a
// request body: null as json_Parse, and also when a NUL byte lies within the length, anything but
// whitespace follows the value, a text or key holds a raw control character (below 0x20), or a
// text or key holds \u0000 (which json_Parse would cut and mark).
json_Item_t *json_Parse_Whole(const char *text, size_t length);
// Prints the item and its subtree as compact JSON. Returns a new NUL-terminated text owned by the
// caller, or null on error (an item of type 0 in the subtree, a padded number longer than 25
// characters, no memory).
char *json_Print_Unformatted(const json_Item_t *item);
// Releases a block that this module allocated (a printed text).
void json_Free(void *block);

// Creation: each result is a new root owned by the caller, or null when memory runs out.

json_Item_t *json_Create_Object(void);
json_Item_t *json_Create_Array(void);
// Holds its own copy of the text; null when the text is null.
json_Item_t *json_Create_String(const char *text);
json_Item_t *json_Create_Number(int32_t value);
// A true item when the flag is non-zero, else a false item.
json_Item_t *json_Create_Bool(int flag);
json_Item_t *json_Create_Null(void);
// Holds its own copy of a JSON text that is printed as it stands: for a document printed once and
// served many times. The caller vouches for the text. Null when the text is null.
json_Item_t *json_Create_Raw(const char *text);
// Copy of the item (type, int_value, width, own key and text); with recurse set, copies of all
// children in order, otherwise a container copies as empty. next and prev of the copy are null.
// Null when the item is null or an allocation fails (a partial copy is released).
json_Item_t *json_Duplicate(const json_Item_t *item, int recurse);

// Insertion.

// Gives the item its own copy of the key (releasing a key it had) and appends it as the object's
// last child. Nothing happens when object, key or item is null, the key cannot be copied, or the
// item is still linked in a child list (detach it first).
// A member with the same key stays: the object then holds both.
void json_Add_Item_To_Object(json_Item_t *object, const char *key, json_Item_t *item);
// Appends the item as the array's last child; nothing happens when either is null or the item is
// still linked in a child list.
void json_Add_Item_To_Array(json_Item_t *array, json_Item_t *item);
// Create a member and add it as json_Add_Item_To_Object does. Each returns the new member, or null
// (adding nothing) when the object or key is null or memory runs out.
json_Item_t *json_Add_Null_To_Object(json_Item_t *object, const char *key);
json_Item_t *json_Add_True_To_Object(json_Item_t *object, const char *key);
json_Item_t *json_Add_Bool_To_Object(json_Item_t *object, const char *key, int flag);
json_Item_t *json_Add_Number_To_Object(json_Item_t *object, const char *key, int32_t value);
json_Item_t *json_Add_String_To_Object(json_Item_t *object, const char *key, const char *text);
json_Item_t *json_Add_Object_To_Object(json_Item_t *object, const char *key);

// Lookup and tests: none of these changes the tree.

// First child whose key equals the given key ignoring the case of ASCII letters; null when object
// or key is null or nothing matches.
json_Item_t *json_Get_Object_Item(const json_Item_t *object, const char *key);
// First child whose key equals the given key byte for byte.
json_Item_t *json_Get_Object_Item_Case_Sensitive(const json_Item_t *object, const char *key);
// 1 when json_Get_Object_Item finds a child, else 0.
int json_Has_Object_Item(const json_Item_t *object, const char *key);
// Number of children (arrays and objects alike); 0 for null and for items without children.
int json_Get_Array_Size(const json_Item_t *item);
// Child at the zero-based position (arrays and objects alike); null for a negative index, an index
// not below the number of children, or a null item.
json_Item_t *json_Get_Array_Item(const json_Item_t *item, int32_t index);
// The text of a string item (still owned by the item); null for every other item.
const char *json_Get_String_Value(const json_Item_t *item);
// 1 when the item exists and has that type, else 0. json_Is_Bool accepts false and true.
int json_Is_True(const json_Item_t *item);
int json_Is_Bool(const json_Item_t *item);
int json_Is_Null(const json_Item_t *item);
int json_Is_Number(const json_Item_t *item);
int json_Is_String(const json_Item_t *item);

// Change.

// Stores the print width in the item (when there is one) and returns it.
int32_t json_Set_Width(json_Item_t *item, int32_t width);
// Unlinks a child of the parent and returns it as a root (next and prev null; its key stays).
// Null when parent or item is null, or when the item is plainly not in the parent's list.
json_Item_t *json_Detach_Item_Via_Pointer(json_Item_t *parent, json_Item_t *item);
// Detach the first member found by the case-insensitive (case-sensitive) lookup and release it
// with its subtree; nothing when no member matches.
void json_Delete_Item_From_Object(json_Item_t *object, const char *key);
void json_Delete_Item_From_Object_Case_Sensitive(json_Item_t *object, const char *key);
// Gives the replacement its own copy of the key, then puts it in the place of the first member
// that the key finds (same position) and releases the old member. When no member matches the tree
// is unchanged and the replacement stays the caller's. Nothing happens for a null key or
// replacement, or when the member found is the replacement itself, and nothing at all when the
// replacement is still linked in another place of a child list.
void json_Replace_Item_In_Object(json_Item_t *object, const char *key, json_Item_t *replacement);
void json_Replace_Item_In_Object_Case_Sensitive(json_Item_t *object, const char *key,
                                                json_Item_t *replacement);
// Releases the item with its key, text and subtree, and every item that follows it through next.
// Call it on roots and detached items only; nothing for null.
void json_Delete(json_Item_t *item);
