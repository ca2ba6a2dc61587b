// The layouts of the data-object records as data (usb_data_layouts.def) with the reader of their
// field texts, and the ids of the object table (usb_data_objects.def) with their layouts. Shared
// by the board, which writes a layout's preset into every record before its values, and by the
// service tool (usbhost), which decodes the records it receives; header-only, with no other
// dependency, so that the tool needs nothing else of the machine application.
//
// Pure data and pure functions: any thread, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

enum usb_Data_Layout_Id_t {
#define USB_DATA_LAYOUT(name, format, length, fields) USB_DATA_LAYOUT_##name,
#include "usb_data_layouts.def"
#undef USB_DATA_LAYOUT
    USB_DATA_LAYOUT_COUNT
};

struct usb_Data_Layout_t {
    uint8_t format;     // byte 3 (the charger's record may carry another format, see its provider)
    uint8_t length;     // L: the record's length in bytes
    const char *fields; // the fields after the header (usb_data_layouts.def)
};

inline constexpr usb_Data_Layout_t usb_Data_Layouts[USB_DATA_LAYOUT_COUNT] = {
#define USB_DATA_LAYOUT(name, format, length, fields) {format, length, fields},
#include "usb_data_layouts.def"
#undef USB_DATA_LAYOUT
};

// The object ids with their layouts, in table order (rows 1..64 of the board's object table).
struct usb_Data_Object_Layout_t {
    uint16_t id;
    usb_Data_Layout_Id_t layout;
};

inline constexpr usb_Data_Object_Layout_t usb_Data_Object_Layouts[] = {
#define USB_DATA_OBJECT(id, layout, provider, where) {id, USB_DATA_LAYOUT_##layout},
#include "usb_data_objects.def"
#undef USB_DATA_OBJECT
};

enum { USB_DATA_OBJECT_COUNT = sizeof usb_Data_Object_Layouts / sizeof usb_Data_Object_Layouts[0] };

// The layout of an object id; null for an id without a row.
inline const usb_Data_Layout_t *usb_Data_Layout_Of(uint16_t id)
{
    for (const usb_Data_Object_Layout_t &row : usb_Data_Object_Layouts) {
        if (row.id == id) {
            return &usb_Data_Layouts[row.layout];
        }
    }
    return nullptr;
}

// Field kinds.
enum usb_Data_Kind_t {
    USB_DATA_U8,
    USB_DATA_I8,
    USB_DATA_U16,
    USB_DATA_I16,
    USB_DATA_U32,
    USB_DATA_I32,
    USB_DATA_FLAGS,
    USB_DATA_S8,
    USB_DATA_S16,
    USB_DATA_S32,
    USB_DATA_SERIAL,
};

// One field of a layout's text (a repeated field once, with its count).
struct usb_Data_Field_t {
    unsigned at;    // first byte
    usb_Data_Kind_t kind;
    unsigned width; // bytes of one field (a scaled field's scale byte included)
    unsigned count; // how many follow one another
    bool has_preset;
    int64_t preset;
    const char *label; // points into the text; label_length characters, 0 when there is none
    size_t label_length;
};

// Bytes of one field of a kind.
inline unsigned usb_Data_Kind_Width(usb_Data_Kind_t kind)
{
    switch (kind) {
    case USB_DATA_U8:
    case USB_DATA_I8:
        return 1;
    case USB_DATA_U16:
    case USB_DATA_I16:
    case USB_DATA_S8:
        return 2;
    case USB_DATA_S16:
        return 3;
    case USB_DATA_U32:
    case USB_DATA_I32:
    case USB_DATA_FLAGS:
        return 4;
    case USB_DATA_S32:
        return 5;
    case USB_DATA_SERIAL:
        return 12;
    }
    return 0;
}

// Reads the field that starts at *text (blanks before it skipped) and moves *text past it: 1 with
// the field, 0 at the end of the text, -1 when the text does not read as a field.
inline int usb_Data_Field_Next(const char **text, usb_Data_Field_t *field)
{
    const char *p = *text;
    while (*p == ' ') {
        p++;
    }
    if (*p == '\0') {
        *text = p;
        return 0;
    }
    char *end = nullptr;
    unsigned long at = std::strtoul(p, &end, 10);
    if (end == p || *end != ':' || at > 255) {
        return -1;
    }
    p = end + 1;
    static const struct {
        const char *name;
        usb_Data_Kind_t kind;
    } kinds[] = {
        {"u8", USB_DATA_U8},       {"i8", USB_DATA_I8},   {"u16", USB_DATA_U16}, {"i16", USB_DATA_I16},
        {"u32", USB_DATA_U32},     {"i32", USB_DATA_I32}, {"flags", USB_DATA_FLAGS},
        {"s8", USB_DATA_S8},       {"s16", USB_DATA_S16}, {"s32", USB_DATA_S32},
        {"serial", USB_DATA_SERIAL},
    };
    size_t name_length = 0;
    while (p[name_length] >= 'a' && p[name_length] <= 'z') {
        name_length++;
    }
    while (p[name_length] >= '0' && p[name_length] <= '9') {
        name_length++;
    }
    bool known = false;
    for (const auto &k : kinds) {
        size_t n = 0;
        while (k.name[n] != '\0' && n < name_length && k.name[n] == p[n]) {
            n++;
        }
        if (k.name[n] == '\0' && n == name_length) {
            field->kind = k.kind;
            known = true;
        }
    }
    if (!known) {
        return -1;
    }
    p += name_length;
    field->at = static_cast<unsigned>(at);
    field->width = usb_Data_Kind_Width(field->kind);
    field->count = 1;
    field->has_preset = false;
    field->preset = 0;
    field->label = nullptr;
    field->label_length = 0;
    if (*p == 'x') {
        unsigned long count = std::strtoul(p + 1, &end, 10);
        if (end == p + 1 || count < 1 || count > 61) {
            return -1;
        }
        field->count = static_cast<unsigned>(count);
        p = end;
    }
    if (*p == '=') {
        long long preset = std::strtoll(p + 1, &end, 10);
        if (end == p + 1) {
            return -1;
        }
        field->has_preset = true;
        field->preset = preset;
        p = end;
    }
    if (*p == ':') {
        p++;
        field->label = p;
        while (p[field->label_length] != ' ' && p[field->label_length] != '\0') {
            field->label_length++;
        }
        p += field->label_length;
    }
    if (*p != ' ' && *p != '\0') {
        return -1;
    }
    *text = p;
    return 1;
}
