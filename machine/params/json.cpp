/*
 * Turns JSON text into a tree of linked items, lets callers build, search and edit such trees, and
 * prints them back without line breaks or indentation. Parsing runs through parse_value and
 * parse_container, which call each other and share one Parser; printing walks the tree through
 * print_value into one growing Printer buffer. A container points only at its first child, and
 * siblings are doubly linked, the first having a null prev. Items own their key and text as
 * separate heap copies. json_Delete also frees the siblings that follow an item, so a member must
 * be unlinked before it is deleted alone. Failures come back as null or false, and a half-built
 * result is released first.
 */
#include "json.h"

#include "utf8.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

// Containers nest at most this deep; opening one more is a parse error.
constexpr int max_depth = 1000;
// The longest number text handed to the decimal conversion.
constexpr size_t number_text_max = 63;
// A printed number, padding included, may not be longer than this.
constexpr int32_t printed_number_max = 25;
// Only the first allocation has this size; reserve enlarges the buffer whenever the output
// outgrows it.
constexpr size_t print_buffer_start = 256;

// The zeroed block is what makes a new item valid: null links, no key, no text, width 0 and no
// marks. Code that builds items relies on this and sets only the fields it needs. The memory comes
// from calloc because json_Delete gives it back with free.
json_Item_t *new_item(int32_t type)
{
    json_Item_t *item = static_cast<json_Item_t *>(std::calloc(1, sizeof(json_Item_t)));
    if (item) {
        item->type = type;
    }
    return item;
}

char *copy_text(const char *text)
{
    size_t size = std::strlen(text) + 1;
    char *copy = static_cast<char *>(std::malloc(size));
    if (copy) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

// Walks to the end of the list, so each call costs time in proportion to the children already
// there. The item must be unlinked: a leftover next would pull foreign siblings into this
// container. The first child keeps its null prev, which unlink_member uses to recognise it.
void append_child(json_Item_t *container, json_Item_t *item)
{
    json_Item_t *last = container->child;
    if (!last) {
        container->child = item;
        return;
    }
    while (last->next) {
        last = last->next;
    }
    last->next = item;
    item->prev = last;
}

// Folds ASCII letters only and ignores the process locale, so bytes of multi-byte UTF-8 characters
// compare exactly.
unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool keys_equal_folded(const char *a, const char *b)
{
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        unsigned char cx = fold(*x);
        if (cx != fold(*y)) {
            return false;
        }
        // Both bytes are equal here, so a zero means that both keys end at the same place. A key
        // that is only a prefix of the other fails the comparison above, where its NUL meets a
        // letter.
        if (cx == 0) {
            return true;
        }
    }
}

// Searches from the front and returns the first match, so with duplicate keys the earliest member
// hides the later ones. The item stays owned by the object.
json_Item_t *find_member(const json_Item_t *object, const char *key, bool case_sensitive)
{
    if (!object || !key) {
        return nullptr;
    }
    for (json_Item_t *c = object->child; c; c = c->next) {
        // Array elements have no key unless one was given to them earlier, and strcmp must not see
        // a null pointer.
        if (!c->key) {
            continue;
        }
        if (case_sensitive ? std::strcmp(c->key, key) == 0 : keys_equal_folded(c->key, key)) {
            return c;
        }
    }
    return nullptr;
}

// An item still linked in some child list cannot join another one: both lists would own it.
bool is_linked(const json_Item_t *item)
{
    return item->next || item->prev;
}

// Gives the item its own copy of the key. The copy is made before the old key goes, since the
// caller may pass the item's own key. False (item unchanged) when memory runs out.
bool take_key(json_Item_t *item, const char *key)
{
    char *copy = copy_text(key);
    if (!copy) {
        return false;
    }
    std::free(item->key);
    item->key = copy;
    return true;
}

// Adds a freshly created member; on any failure the member is released and null returned.
json_Item_t *add_new_member(json_Item_t *object, const char *key, json_Item_t *item)
{
    if (!item) {
        return nullptr;
    }
    // take_key comes last in the test because it needs a valid item and key. No check for an
    // existing key is made: adding "a" twice leaves two members, both are printed, and lookups
    // find the first.
    if (!object || !key || !take_key(item, key)) {
        json_Delete(item);
        return nullptr;
    }
    append_child(object, item);
    return item;
}

// ---- parser ----

locale_t c_locale()
{
    // Created once on first use and kept for the life of the process. A locale whose decimal
    // separator is a comma would make strtod stop at the point and read "1.5" as 1. If newlocale
    // fails, this stays null and parse_number falls back to plain strtod.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool is_number_char(unsigned char c)
{
    return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// True when the n characters at text are one number as JSON writes it: an optional minus, an
// integer part without leading zeros, optionally a point with at least one digit, optionally an
// exponent with at least one digit. The decimal conversion takes more ("-.5", "007", "1."), which
// must not be read as some other number.
bool is_json_number(const char *text, size_t n)
{
    size_t i = 0;
    // Moves the shared index past a run of digits and reports whether there was at least one,
    // which the integer part, the fraction and the exponent all require.
    auto digits = [&] {
        size_t first = i;
        while (i < n && is_digit(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        return i > first;
    };
    if (i < n && text[i] == '-') {
        ++i;
    }
    // A leading zero is the whole integer part. For "007" the index stops at 1, neither a point
    // nor an exponent follows, and the final comparison of 1 with 3 rejects the text.
    if (i < n && text[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < n && text[i] == '.') {
        ++i;
        if (!digits()) {
            return false;
        }
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (!digits()) {
            return false;
        }
    }
    return i == n;
}

// The range tests come before the cast because converting a double outside the int32_t range is
// undefined. They also catch the infinity that strtod returns for a text such as "1e999".
// Examples: 1.5 gives 2, -2.5 gives -3, and 3e9 gives 2147483647.
int32_t saturate_round(double value)
{
    if (value >= 2147483647.0) {
        return INT32_MAX;
    }
    if (value <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(std::round(value)); // halves away from zero
}

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = fold(c);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Four hexadecimal digits of either case; false when any of them is not one.
bool hex4(const unsigned char *s, uint32_t *code)
{
    uint32_t value = 0;
    // Stops at the first byte that is not a digit, the terminating NUL included, so it cannot run
    // past the end of the text. The digits "00e9" give 0xE9; on failure the output is left unset.
    for (int i = 0; i < 4; ++i) {
        int d = hex_digit(s[i]);
        if (d < 0) {
            return false;
        }
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    *code = value;
    return true;
}

// Writes one to four bytes and returns the position after them. For example 0xE9 becomes 0xC3
// 0xA9. The caller must have joined surrogate pairs already, since a lone half would be encoded
// here without complaint.
unsigned char *put_utf8(unsigned char *out, uint32_t code)
{
    if (code < 0x80) {
        *out++ = static_cast<unsigned char>(code);
    } else if (code < 0x800) {
        *out++ = static_cast<unsigned char>(0xC0 | (code >> 6));
        *out++ = static_cast<unsigned char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out++ = static_cast<unsigned char>(0xE0 | (code >> 12));
        *out++ = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (code & 0x3F));
    } else {
        *out++ = static_cast<unsigned char>(0xF0 | (code >> 18));
        *out++ = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (code & 0x3F));
    }
    return out;
}

// State of one parse, passed by reference through the recursion. The input must end with a NUL,
// because the scanning loops have no other bound. After a failure the cursor and depth are not
// restored, as a null result ends the whole parse.
struct Parser {
    const unsigned char *cursor;
    int depth;
    int32_t marks; // JSON_MARK_* of the string or number parsed last
    // Request bodies (json_Parse_Whole): a text must be whole as JSON gives it, so a raw control
    // character and a \u0000, which no text of this tree can hold, are errors instead of marks.
    bool strict;
};

const unsigned char *skip_whitespace(const unsigned char *p)
{
    // Subtracting 1 wraps a NUL round to 255, so the single comparison also stops at the end of
    // the text. A space, 0x20, becomes 0x1F and is skipped.
    while (static_cast<unsigned char>(*p - 1) < 0x20) { // bytes 0x01 to 0x20
        ++p;
    }
    return p;
}

// Decodes the escapes between start and end (the closing quotation mark) into out, which holds
// at least end - start + 1 bytes: every escape is at least as long as what it stands for.
bool decode_escapes(const unsigned char *s, const unsigned char *end, unsigned char *out, int32_t *marks,
                    bool strict)
{
    while (s < end) {
        if (*s != '\\') {
            *out++ = *s++;
            continue;
        }
        // The closing-quote scan stepped over each backslash with its byte, so s[1] is before end.
        unsigned char c = s[1];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            *out++ = c;
            s += 2;
            continue;
        case 'b':
            *out++ = 0x08;
            s += 2;
            continue;
        case 'f':
            *out++ = 0x0C;
            s += 2;
            continue;
        case 'n':
            *out++ = 0x0A;
            s += 2;
            continue;
        case 'r':
            *out++ = 0x0D;
            s += 2;
            continue;
        case 't':
            *out++ = 0x09;
            s += 2;
            continue;
        case 'u':
            break;
        default:
            return false;
        }
        uint32_t code;
        // The length test keeps the six bytes of the escape inside the string, so the digits
        // cannot be taken from beyond the closing quotation mark.
        if (end - s < 6 || !hex4(s + 2, &code)) {
            return false;
        }
        s += 6;
        if (code >= 0xDC00 && code <= 0xDFFF) {
            return false; // low half without its high half
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low;
            if (end - s < 6 || s[0] != '\\' || s[1] != 'u' || !hex4(s + 2, &low) || low < 0xDC00 ||
                low > 0xDFFF) {
                return false;
            }
            code = 0x10000 + (((code & 0x3FF) << 10) | (low & 0x3FF));
            s += 6;
        }
        // Without strict, decoding goes on after the NUL, so a bad escape later in the string
        // still makes the parse fail. Readers of the C string see only the part before it.
        if (code == 0) {
            if (strict) {
                return false;
            }
            *marks |= JSON_MARK_CUT; // the NUL ends the text there
        }
        out = put_utf8(out, code);
    }
    *out = 0;
    return true;
}

// Parses the string whose opening quotation mark is at the cursor. Returns its own decoded copy,
// or null on a syntax error or when memory runs out.
char *parse_string_text(Parser &ps)
{
    const unsigned char *start = ps.cursor + 1;
    const unsigned char *end = start;
    bool escaped = false;
    for (;;) {
        unsigned char c = *end;
        if (c == '"') {
            break;
        }
        if (c == 0) {
            return nullptr; // no closing quotation mark
        }
        if (c < 0x20 && ps.strict) {
            return nullptr; // JSON has control characters in a text only as escapes
        }
        if (c == '\\') {
            // The step below skips two bytes, so a backslash just before the terminating NUL would
            // carry the scan past the end of the input.
            if (end[1] == 0) {
                return nullptr;
            }
            escaped = true;
            end += 2;
        } else {
            ++end;
        }
    }
    size_t length = static_cast<size_t>(end - start);
    unsigned char *text = static_cast<unsigned char *>(std::malloc(length + 1));
    if (!text) {
        return nullptr;
    }
    if (!escaped) {
        std::memcpy(text, start, length);
        text[length] = 0;
    } else if (!decode_escapes(start, end, text, &ps.marks, ps.strict)) {
        // The decoder fails after part of the text may have been written, and nobody else holds
        // the buffer yet.
        std::free(text);
        return nullptr;
    }
    ps.cursor = end + 1;
    return reinterpret_cast<char *>(text);
}

// Kept out of line so that its text buffer is not part of every nesting level's stack frame.
__attribute__((noinline)) bool parse_number(Parser &ps, int32_t *value)
{
    const unsigned char *p = ps.cursor;
    // Plain integer texts (the bulk of every file) are converted directly; up to 18 digits the
    // result is exactly what the decimal conversion gives.
    const unsigned char *q = p + (*p == '-');
    const unsigned char *digits = q;
    uint64_t magnitude = 0;
    // Eighteen digits stay below 10^18 and fit in both the unsigned and the signed 64-bit type, so
    // neither the sum nor the negation below can overflow. With a nineteenth digit the loop stops
    // on a digit, which sends the number to the decimal conversion.
    while (is_digit(*q) && q - digits < 18) {
        magnitude = magnitude * 10 + (*q - '0');
        ++q;
    }
    // Taken only when the digits are the whole number. In "12.5" or "1e3" the next byte is a point
    // or an "e", so the decimal conversion starts again from the first character.
    if (q > digits && !is_number_char(*q)) {
        if (*digits == '0' && q - digits > 1) {
            return false; // leading zeros
        }
        int64_t v = (*p == '-') ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        *value = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
        // The mark records that the stored value differs from the text: 2147483648 is stored as
        // 2147483647 and marked, while 2147483647 is stored unmarked.
        if (*value != v) {
            ps.marks |= JSON_MARK_ROUNDED;
        }
        ps.cursor = q;
        return true;
    }
    char text[number_text_max + 1];
    size_t n = 0;
    while (n < number_text_max && is_number_char(p[n])) {
        text[n] = static_cast<char>(p[n]);
        ++n;
    }
    text[n] = 0;
    char *used_end = text;
    locale_t locale = c_locale();
    double converted = locale ? strtod_l(text, &used_end, locale) : std::strtod(text, &used_end);
    // Checks just the part that strtod consumed. From "1-2" that is "1", which is accepted; the
    // cursor then stands on the minus, and a surrounding container rejects it as neither a comma
    // nor its closing bracket.
    if (used_end == text || !is_json_number(text, static_cast<size_t>(used_end - text))) {
        return false;
    }
    *value = saturate_round(converted);
    // Compares with the unrounded value, so 1e3 is stored as 1000 without a mark, while 1.5
    // becomes 2 and is marked.
    if (static_cast<double>(*value) != converted) {
        ps.marks |= JSON_MARK_ROUNDED;
    }
    ps.cursor = p + (used_end - text);
    return true;
}

json_Item_t *parse_value(Parser &ps);

// Entered with the cursor on the opening bracket. Each round reads an optional key and a value,
// then needs a comma or the matching bracket. Every break leads to one exit that deletes the
// container with the children linked so far; a key not yet given to an item must be freed before
// the break.
json_Item_t *parse_container(Parser &ps, bool is_object)
{
    if (ps.depth >= max_depth) {
        return nullptr;
    }
    json_Item_t *container = new_item(is_object ? JSON_TYPE_OBJECT : JSON_TYPE_ARRAY);
    if (!container) {
        return nullptr;
    }
    const unsigned char close = is_object ? '}' : ']';
    ++ps.depth;
    ps.cursor = skip_whitespace(ps.cursor + 1);
    // The empty container is handled before the loop, since the loop demands a member in every
    // round. That is also why a trailing comma fails: in "[1,]" the next value would start with
    // the closing bracket.
    if (*ps.cursor == close) {
        ++ps.cursor;
        --ps.depth;
        return container;
    }
    // Keeping the last child makes each append constant in time, where append_child would walk the
    // whole list again.
    json_Item_t *last = nullptr;
    for (;;) {
        char *key = nullptr;
        if (is_object) {
            ps.cursor = skip_whitespace(ps.cursor);
            if (*ps.cursor != '"' || !(key = parse_string_text(ps))) {
                break;
            }
            ps.cursor = skip_whitespace(ps.cursor);
            if (*ps.cursor != ':') {
                std::free(key);
                break;
            }
            ++ps.cursor;
        }
        json_Item_t *item = parse_value(ps);
        if (!item) {
            std::free(key);
            break;
        }
        // Ownership of the key passes to the item here, and from now on json_Delete releases it.
        // For array elements it is null.
        item->key = key;
        if (last) {
            last->next = item;
            item->prev = last;
        } else {
            container->child = item;
        }
        last = item;
        ps.cursor = skip_whitespace(ps.cursor);
        if (*ps.cursor == ',') {
            ++ps.cursor;
            continue;
        }
        if (*ps.cursor == close) {
            ++ps.cursor;
            --ps.depth;
            return container;
        }
        break;
    }
    json_Delete(container);
    return nullptr;
}

// Chooses the type from the first byte after whitespace and leaves the cursor just behind the
// value. What follows is for the caller to judge: "nullx" yields a null item here, and the stray
// "x" is then refused by parse_container or json_Parse_Whole.
json_Item_t *parse_value(Parser &ps)
{
    const unsigned char *p = skip_whitespace(ps.cursor);
    ps.cursor = p;
    switch (*p) {
    case 'n':
        // strncmp stops at a NUL, so a text cut off as "nu" is not read beyond its end.
        if (std::strncmp(reinterpret_cast<const char *>(p), "null", 4) == 0) {
            ps.cursor = p + 4;
            return new_item(JSON_TYPE_NULL);
        }
        return nullptr;
    case 'f':
        if (std::strncmp(reinterpret_cast<const char *>(p), "false", 5) == 0) {
            ps.cursor = p + 5;
            return new_item(JSON_TYPE_FALSE);
        }
        return nullptr;
    case 't':
        if (std::strncmp(reinterpret_cast<const char *>(p), "true", 4) == 0) {
            ps.cursor = p + 4;
            json_Item_t *item = new_item(JSON_TYPE_TRUE);
            if (item) {
                item->int_value = 1;
            }
            return item;
        }
        return nullptr;
    case '"': {
        // Cleared first because parsing only adds marks; otherwise those of an earlier key or
        // value would end up on this item.
        ps.marks = 0;
        char *text = parse_string_text(ps);
        if (!text) {
            return nullptr;
        }
        json_Item_t *item = new_item(JSON_TYPE_STRING);
        if (!item) {
            std::free(text);
            return nullptr;
        }
        item->text_value = text;
        item->marks = ps.marks;
        return item;
    }
    case '[':
        return parse_container(ps, false);
    case '{':
        return parse_container(ps, true);
    default:
        break;
    }
    if (*p == '-' || is_digit(*p)) {
        int32_t value;
        ps.marks = 0;
        if (!parse_number(ps, &value)) {
            return nullptr;
        }
        json_Item_t *item = new_item(JSON_TYPE_NUMBER);
        if (item) {
            item->int_value = value;
            item->marks = ps.marks;
        }
        return item;
    }
    return nullptr;
}

// ---- printer ----

struct Printer {
    char *buffer;
    size_t length;
    size_t capacity;
};

// Makes room for n more bytes and the terminating NUL; grows to twice the size then needed.
bool reserve(Printer &pr, size_t n)
{
    // With 250 bytes written and 10 more to come, 261 are needed, so a buffer of 256 grows to 522.
    // Doubling keeps the number of reallocations small.
    size_t needed = pr.length + n + 1;
    if (needed <= pr.capacity) {
        return true;
    }
    size_t capacity = needed * 2;
    char *grown = static_cast<char *>(std::realloc(pr.buffer, capacity));
    // When realloc fails the old block is still valid and stays in the Printer, where
    // json_Print_Unformatted frees it.
    if (!grown) {
        return false;
    }
    pr.buffer = grown;
    pr.capacity = capacity;
    return true;
}

bool put(Printer &pr, const char *text, size_t n)
{
    if (!reserve(pr, n)) {
        return false;
    }
    std::memcpy(pr.buffer + pr.length, text, n);
    pr.length += n;
    return true;
}

bool put_char(Printer &pr, char c)
{
    if (!reserve(pr, 1)) {
        return false;
    }
    pr.buffer[pr.length++] = c;
    return true;
}

// Pads on the right with spaces, which JSON allows after a value: "42" with width 6 takes six
// bytes. A width of zero, a negative one, or one no larger than the text adds nothing.
bool put_padded(Printer &pr, const char *text, size_t n, int32_t width)
{
    size_t total = (width > 0 && static_cast<size_t>(width) > n) ? static_cast<size_t>(width) : n;
    if (!reserve(pr, total)) {
        return false;
    }
    std::memcpy(pr.buffer + pr.length, text, n);
    std::memset(pr.buffer + pr.length + n, ' ', total - n);
    pr.length += total;
    return true;
}

bool print_number(Printer &pr, int32_t value, int32_t width)
{
    // The longest text, "-2147483648", has 11 characters. Digits are written from the end towards
    // the front, as the division yields the lowest digit first.
    char digits[12];
    char *end = digits + sizeof digits;
    char *p = end;
    // Negation is done in unsigned arithmetic because -INT32_MIN does not fit in int32_t.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) {
        *--p = '-';
    }
    size_t n = static_cast<size_t>(end - p);
    // Too large a width fails the whole print instead of being reduced. The digits alone take at
    // most 11 bytes, so checking the width is enough to bound the output.
    if (width > printed_number_max) {
        return false;
    }
    return put_padded(pr, p, n, width);
}

// Extra bytes that the escaped form of each byte needs: 1 for the two-character escapes, 5 for
// the \u00xx form, 0 for bytes copied unchanged.
struct EscapeTable {
    unsigned char extra[256];
    constexpr EscapeTable() : extra()
    {
        // The order matters: all control characters first get the long form, then those with a
        // short escape are lowered to 1.
        for (int c = 0; c < 0x20; ++c) {
            extra[c] = 5;
        }
        extra[0x22] = extra[0x5C] = 1; // quotation mark, backslash
        extra[0x08] = extra[0x09] = extra[0x0A] = extra[0x0C] = extra[0x0D] = 1;
    }
};
constexpr EscapeTable escape_table;

// Measures first, reserves once, then writes without further bounds checks. The table and the
// switch must therefore agree on the size of every escape. A text of "a" and a line feed has
// length 2 and extra 1; with two quotation marks that makes 5 bytes. A null text or key prints as
// an empty string.
bool print_string(Printer &pr, const char *text)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text ? text : "");
    size_t length = 0;
    size_t extra = 0;
    unsigned char any = 0;
    for (; s[length]; ++length) {
        extra += escape_table.extra[s[length]];
        // Collects the bits of all bytes, so pure ASCII text, whose high bit is never set, skips
        // the UTF-8 check.
        any |= s[length];
    }
    if ((any & 0x80) && !utf8_Valid_Text(reinterpret_cast<const char *>(s), length)) {
        std::string repaired = utf8_Repaired(reinterpret_cast<const char *>(s), length);
        // The second call goes through the same check, so the recursion ends only because the
        // repaired text is expected to be valid. The string object must live until that call
        // returns.
        return print_string(pr, repaired.c_str());
    }
    if (!reserve(pr, length + extra + 2)) {
        return false;
    }
    char *out = pr.buffer + pr.length;
    *out++ = '"';
    if (extra == 0) {
        std::memcpy(out, s, length);
        out += length;
    } else {
        static const char hex[] = "0123456789abcdef";
        for (size_t i = 0; i < length; ++i) {
            unsigned char c = s[i];
            if (!escape_table.extra[c]) {
                *out++ = static_cast<char>(c);
                continue;
            }
            *out++ = '\\';
            switch (c) {
            case '"':
            case '\\':
                *out++ = static_cast<char>(c);
                break;
            case 0x08:
                *out++ = 'b';
                break;
            case 0x09:
                *out++ = 't';
                break;
            case 0x0A:
                *out++ = 'n';
                break;
            case 0x0C:
                *out++ = 'f';
                break;
            case 0x0D:
                *out++ = 'r';
                break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = hex[c >> 4];
                *out++ = hex[c & 0xF];
                break;
            }
        }
    }
    *out++ = '"';
    pr.length = static_cast<size_t>(out - pr.buffer);
    return true;
}

// Recurses into children and stops at the first failure, which discards the whole output. Only
// true and numbers honour the width; the other types ignore it.
bool print_value(Printer &pr, const json_Item_t *item)
{
    switch (item->type) {
    case JSON_TYPE_FALSE:
        return put(pr, "false", 5);
    case JSON_TYPE_TRUE:
        return put_padded(pr, "true", 4, item->width);
    case JSON_TYPE_NULL:
        return put(pr, "null", 4);
    case JSON_TYPE_NUMBER:
        return print_number(pr, item->int_value, item->width);
    case JSON_TYPE_STRING:
        return print_string(pr, item->text_value);
    case JSON_TYPE_RAW:
        // Raw text goes out unescaped and unchecked, so whoever creates the item must supply valid
        // JSON for the result to be valid.
        return put(pr, item->text_value, std::strlen(item->text_value));
    case JSON_TYPE_ARRAY:
    case JSON_TYPE_OBJECT: {
        bool is_object = item->type == JSON_TYPE_OBJECT;
        if (!put_char(pr, is_object ? '{' : '[')) {
            return false;
        }
        for (const json_Item_t *c = item->child; c; c = c->next) {
            if (c != item->child && !put_char(pr, ',')) {
                return false;
            }
            if (is_object && (!print_string(pr, c->key) || !put_char(pr, ':'))) {
                return false;
            }
            if (!print_value(pr, c)) {
                return false;
            }
        }
        return put_char(pr, is_object ? '}' : ']');
    }
    default:
        return false; // type 0, or not a single type code
    }
}

// Takes the item out without freeing it. Clearing its links is essential: json_Delete follows next
// and would otherwise free the siblings left in the object.
void unlink_member(json_Item_t *object, json_Item_t *item)
{
    if (item->prev) {
        item->prev->next = item->next;
    } else {
        object->child = item->next;
    }
    if (item->next) {
        item->next->prev = item->prev;
    }
    item->next = nullptr;
    item->prev = nullptr;
}

void delete_member(json_Item_t *object, const char *key, bool case_sensitive)
{
    json_Item_t *item = find_member(object, key, case_sensitive);
    if (item) {
        unlink_member(object, item);
        json_Delete(item);
    }
}

// Puts the replacement in the place of the first member with that key, so the order of members is
// kept. If no member matches, nothing is inserted and the replacement remains the caller's.
void replace_member(json_Item_t *object, const char *key, json_Item_t *replacement,
                    bool case_sensitive)
{
    if (!replacement || !key) {
        return;
    }
    // A replacement that is linked is accepted only if it is the very member found under this key.
    // The call then just renews its key, which can change the letter case in a case-insensitive
    // replace.
    if (is_linked(replacement) && find_member(object, key, case_sensitive) != replacement) {
        return;
    }
    if (!take_key(replacement, key)) {
        return;
    }
    // Searches with the new copy because take_key may have freed the text behind the key argument,
    // when the caller passed the replacement's own key.
    json_Item_t *old = find_member(object, replacement->key, case_sensitive);
    if (!old || old == replacement) {
        return;
    }
    replacement->next = old->next;
    replacement->prev = old->prev;
    if (old->next) {
        old->next->prev = replacement;
    }
    if (old->prev) {
        old->prev->next = replacement;
    } else {
        object->child = replacement;
    }
    // Without this, deleting the old member would also free the siblings now linked to the
    // replacement.
    old->next = nullptr;
    old->prev = nullptr;
    json_Delete(old);
}

} // namespace

// Reads one value and ignores whatever follows it; json_Parse_Whole is the variant that refuses
// trailing text. The caller owns the result and releases it with json_Delete.
json_Item_t *json_Parse(const char *text)
{
    if (!text) {
        return nullptr;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    // Skips a UTF-8 byte order mark. The tests run from left to right and stop at the first
    // mismatch, so a shorter text is not read past its NUL.
    if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        p += 3;
    }
    Parser ps{p, 0, 0, false};
    return parse_value(ps);
}

json_Item_t *json_Parse_Whole(const char *text, size_t length)
{
    // The byte at text[length] must be readable and zero, since the parser finds the end by the
    // NUL. A NUL inside the given length is refused, because parsing would stop there and the rest
    // would go unnoticed.
    if (!text || std::memchr(text, 0, length) != nullptr || text[length] != 0) {
        return nullptr;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    if (length >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        p += 3;
    }
    Parser ps{p, 0, 0, true};
    json_Item_t *item = parse_value(ps);
    // Only whitespace may follow the value: "{} " is accepted and "{} x" is not.
    if (item && *skip_whitespace(ps.cursor) != 0) {
        json_Delete(item);
        return nullptr;
    }
    return item;
}

// Returns a NUL-terminated block that the caller releases with json_Free, or null if memory runs
// out or an item cannot be printed.
char *json_Print_Unformatted(const json_Item_t *item)
{
    if (!item) {
        return nullptr;
    }
    Printer pr{static_cast<char *>(std::malloc(print_buffer_start)), 0, print_buffer_start};
    if (!pr.buffer) {
        return nullptr;
    }
    if (!print_value(pr, item)) {
        std::free(pr.buffer);
        return nullptr;
    }
    pr.buffer[pr.length] = 0;
    // Trims the spare capacity. If that fails the larger block is still intact, so it is returned
    // instead.
    char *exact = static_cast<char *>(std::realloc(pr.buffer, pr.length + 1));
    return exact ? exact : pr.buffer;
}

void json_Free(void *block)
{
    std::free(block);
}

json_Item_t *json_Create_Object(void)
{
    return new_item(JSON_TYPE_OBJECT);
}

json_Item_t *json_Create_Array(void)
{
    return new_item(JSON_TYPE_ARRAY);
}

namespace {

// Copies the text, so the caller's buffer may go away afterwards. A null text creates no item,
// which means raw and string items made here have text that print_value can measure.
json_Item_t *create_text_item(int32_t type, const char *text)
{
    if (!text) {
        return nullptr;
    }
    json_Item_t *item = new_item(type);
    if (!item) {
        return nullptr;
    }
    item->text_value = copy_text(text);
    if (!item->text_value) {
        std::free(item);
        return nullptr;
    }
    return item;
}

} // namespace

json_Item_t *json_Create_Raw(const char *text)
{
    return create_text_item(JSON_TYPE_RAW, text);
}

json_Item_t *json_Create_String(const char *text)
{
    return create_text_item(JSON_TYPE_STRING, text);
}

json_Item_t *json_Create_Number(int32_t value)
{
    json_Item_t *item = new_item(JSON_TYPE_NUMBER);
    if (item) {
        item->int_value = value;
    }
    return item;
}

json_Item_t *json_Create_Bool(int flag)
{
    return new_item(flag ? JSON_TYPE_TRUE : JSON_TYPE_FALSE);
}

json_Item_t *json_Create_Null(void)
{
    return new_item(JSON_TYPE_NULL);
}

// Makes an independent copy with its own key and texts. The links to siblings are not copied, so
// the result can be added to another container at once. With recurse zero a container is copied
// without its children.
json_Item_t *json_Duplicate(const json_Item_t *item, int recurse)
{
    if (!item) {
        return nullptr;
    }
    json_Item_t *copy = new_item(item->type);
    if (!copy) {
        return nullptr;
    }
    copy->int_value = item->int_value;
    copy->width = item->width;
    copy->marks = item->marks;
    if ((item->key && !(copy->key = copy_text(item->key))) ||
        (item->text_value && !(copy->text_value = copy_text(item->text_value)))) {
        json_Delete(copy);
        return nullptr;
    }
    if (!recurse) {
        return copy;
    }
    json_Item_t *last = nullptr;
    for (const json_Item_t *c = item->child; c; c = c->next) {
        json_Item_t *child = json_Duplicate(c, 1);
        if (!child) {
            // The children copied so far are already linked, so deleting the copy releases them
            // too.
            json_Delete(copy);
            return nullptr;
        }
        if (last) {
            last->next = child;
            child->prev = last;
        } else {
            copy->child = child;
        }
        last = child;
    }
    return copy;
}

void json_Add_Item_To_Object(json_Item_t *object, const char *key, json_Item_t *item)
{
    // take_key stands last because it alone changes the item, so a refused item keeps its old key.
    // On success the object owns the item. A refusal is silent and leaves ownership with the
    // caller.
    if (object && key && item && object != item && !is_linked(item) && take_key(item, key)) {
        append_child(object, item);
    }
}

// Takes ownership under the same conditions as the object variant. A key the item already has is
// kept, but printing an array leaves it out.
void json_Add_Item_To_Array(json_Item_t *array, json_Item_t *item)
{
    if (!array || !item || array == item || is_linked(item)) {
        return;
    }
    append_child(array, item);
}

json_Item_t *json_Add_Null_To_Object(json_Item_t *object, const char *key)
{
    return add_new_member(object, key, json_Create_Null());
}

json_Item_t *json_Add_True_To_Object(json_Item_t *object, const char *key)
{
    return add_new_member(object, key, json_Create_Bool(1));
}

json_Item_t *json_Add_Bool_To_Object(json_Item_t *object, const char *key, int flag)
{
    return add_new_member(object, key, json_Create_Bool(flag));
}

json_Item_t *json_Add_Number_To_Object(json_Item_t *object, const char *key, int32_t value)
{
    return add_new_member(object, key, json_Create_Number(value));
}

// A null text needs no check of its own: json_Create_String returns null for it and add_new_member
// passes that on. The returned item belongs to the object and must not be deleted separately.
json_Item_t *json_Add_String_To_Object(json_Item_t *object, const char *key, const char *text)
{
    return add_new_member(object, key, json_Create_String(text));
}

json_Item_t *json_Add_Object_To_Object(json_Item_t *object, const char *key)
{
    return add_new_member(object, key, json_Create_Object());
}

json_Item_t *json_Get_Object_Item(const json_Item_t *object, const char *key)
{
    return find_member(object, key, false);
}

json_Item_t *json_Get_Object_Item_Case_Sensitive(const json_Item_t *object, const char *key)
{
    return find_member(object, key, true);
}

int json_Has_Object_Item(const json_Item_t *object, const char *key)
{
    return find_member(object, key, false) ? 1 : 0;
}

// Counts by walking the list and also works for objects. Items without children, and null, give 0.
int json_Get_Array_Size(const json_Item_t *item)
{
    int count = 0;
    if (item) {
        for (const json_Item_t *c = item->child; c; c = c->next) {
            ++count;
        }
    }
    return count;
}

json_Item_t *json_Get_Array_Item(const json_Item_t *item, int32_t index)
{
    if (!item || index < 0) {
        return nullptr;
    }
    json_Item_t *c = item->child;
    // An index past the end runs the list out and returns null. As each call starts from the first
    // child, a loop over all indexes takes quadratic time; following next is cheaper.
    while (c && index > 0) {
        c = c->next;
        --index;
    }
    return c;
}

// Returns the item's own text, valid only as long as the item is. Raw items give null, although
// they hold text too.
const char *json_Get_String_Value(const json_Item_t *item)
{
    return (item && item->type == JSON_TYPE_STRING) ? item->text_value : nullptr;
}

int json_Is_True(const json_Item_t *item)
{
    return item && item->type == JSON_TYPE_TRUE;
}

int json_Is_Bool(const json_Item_t *item)
{
    return item && (item->type == JSON_TYPE_TRUE || item->type == JSON_TYPE_FALSE);
}

int json_Is_Null(const json_Item_t *item)
{
    return item && item->type == JSON_TYPE_NULL;
}

int json_Is_Number(const json_Item_t *item)
{
    return item && item->type == JSON_TYPE_NUMBER;
}

int json_Is_String(const json_Item_t *item)
{
    return item && item->type == JSON_TYPE_STRING;
}

// Stores the width without checking it; one above the limit for a number shows up only when
// json_Print_Unformatted returns null. The width is returned even when the item is null.
int32_t json_Set_Width(json_Item_t *item, int32_t width)
{
    if (item) {
        item->width = width;
    }
    return width;
}

json_Item_t *json_Detach_Item_Via_Pointer(json_Item_t *parent, json_Item_t *item)
{
    if (!parent || !item) {
        return nullptr;
    }
    // A first child must be the parent's; a later one must be linked back from its neighbour.
    // Anything else is not in this list, and unlinking it would damage the tree.
    if (item->prev ? item->prev->next != item : parent->child != item) {
        return nullptr;
    }
    // From here on the caller owns the item, which keeps its key and children and can be added
    // elsewhere.
    unlink_member(parent, item);
    return item;
}

void json_Delete_Item_From_Object(json_Item_t *object, const char *key)
{
    delete_member(object, key, false);
}

void json_Delete_Item_From_Object_Case_Sensitive(json_Item_t *object, const char *key)
{
    delete_member(object, key, true);
}

void json_Replace_Item_In_Object(json_Item_t *object, const char *key, json_Item_t *replacement)
{
    replace_member(object, key, replacement, false);
}

void json_Replace_Item_In_Object_Case_Sensitive(json_Item_t *object, const char *key,
                                                json_Item_t *replacement)
{
    replace_member(object, key, replacement, true);
}

// Frees the item, everything below it and all siblings after it. Siblings are handled by the loop
// and only children by recursion, so stack use grows with nesting depth and not with list length.
// Null is accepted and does nothing.
void json_Delete(json_Item_t *item)
{
    while (item) {
        // Read before the item is freed, as its memory may not be touched afterwards.
        json_Item_t *next = item->next;
        json_Delete(item->child);
        std::free(item->key);
        std::free(item->text_value);
        std::free(item);
        item = next;
    }
}
