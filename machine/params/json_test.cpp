#include "json.h"
#include "json_testing.h"

#include <climits>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

namespace {

// Passes a C string, so a NUL inside the text ends it for the parser. A failed parse gives an
// empty JsonTree, which a test must rule out before it dereferences the result.
JsonTree parse(const std::string &text)
{
    return JsonTree(json_Parse(text.c_str()));
}

// ---- numbers ----

struct NumberCase {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits and underscores.
    const char *name;
    const char *text;
    bool parses;
    // Read only when parses is true; rows that must fail carry 0 as filler.
    int32_t value;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter;
// without it the struct would be dumped as raw bytes.
void PrintTo(const NumberCase &c, std::ostream *os) { *os << c.name; }

// Halves round away from zero, not to even: 2.5 gives 3 and -1.5 gives -2. Values outside 32 bits
// stop at the nearest limit, so 3000000000 gives INT32_MAX. "1-2" and "4e" parse because a number
// ends where it can no longer continue and the rest of a top-level text is ignored. "1." fails,
// since a point must be followed by a digit.
const NumberCase number_cases[] = {
    {"half_up", "1.5", true, 2},
    {"half_up_even", "2.5", true, 3},
    {"negative_half", "-1.5", true, -2},
    {"below_half", "0.49", true, 0},
    {"half_to_one", "0.5", true, 1},
    {"negative_half_to_minus_one", "-0.5", true, -1},
    {"exponent", "1e3", true, 1000},
    {"exponent_upper_signed", "1E+2", true, 100},
    {"small_exponent", "1e-2", true, 0},
    {"zero", "0", true, 0},
    {"negative_zero", "-0", true, 0},
    {"zero_fraction", "0.5e1", true, 5},
    {"exponent_leading_zeros", "1e02", true, 100},
    {"largest", "2147483647", true, INT32_MAX},
    {"smallest", "-2147483648", true, INT32_MIN},
    {"above_32_bits", "3000000000", true, INT32_MAX},
    {"below_32_bits", "-3000000000", true, INT32_MIN},
    {"just_below_max_rounds_up", "2147483646.6", true, INT32_MAX},
    {"fraction_above_max", "2147483647.4", true, INT32_MAX},
    {"twenty_digits", "12345678901234567890", true, INT32_MAX},
    {"huge_exponent", "1e400", true, INT32_MAX},
    {"huge_negative_exponent", "-1e400", true, INT32_MIN},
    {"whitespace_around", " \t\r\n 42 \n", true, 42},
    {"minus_then_number_alone", "1-2", true, 1},
    {"trailing_exponent_letter", "4e", true, 4},
    {"plus_sign", "+1", false, 0},
    {"leading_point", ".5", false, 0},
    {"lone_minus", "-", false, 0},
    {"minus_letter", "-e5", false, 0},
    // Texts the decimal conversion would read but that are no JSON numbers.
    {"minus_point", "-.5", false, 0},
    {"leading_zeros", "007", false, 0},
    {"negative_leading_zero", "-01", false, 0},
    {"leading_zeros_long", "0000000000000000000001", false, 0},
    {"zero_then_fraction_leading_zeros", "00.5", false, 0},
    {"point_without_digits", "1.", false, 0},
    {"point_then_exponent", "1.e3", false, 0},
    {"negative_point_without_digits", "-2.", false, 0},
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, RoundAndSaturate)
{
    const NumberCase &c = GetParam();
    JsonTree item = parse(c.text);
    // A rejected text must give no item at all, and returning here keeps the checks below from
    // dereferencing null.
    if (!c.parses) {
        EXPECT_EQ(item, nullptr);
        return;
    }
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->type, JSON_TYPE_NUMBER);
    EXPECT_EQ(item->int_value, c.value);
    // A parsed number starts without padding, however many blanks surrounded it in the text.
    EXPECT_EQ(item->width, 0);
}

// The lambda replaces GoogleTest's numeric suffixes with the case names, so a failing row can be
// found and filtered by name, as in Table/Numbers.RoundAndSaturate/half_up.
INSTANTIATE_TEST_SUITE_P(Table, Numbers, ::testing::ValuesIn(number_cases),
                         [](const ::testing::TestParamInfo<NumberCase> &info) { return info.param.name; });

// ---- syntax ----

struct SyntaxCase {
    const char *name;
    const char *text;
    // The compact form, which can differ from text: whitespace is dropped and numbers appear as
    // the stored integers.
    const char *printed; // nullptr: the parse fails
};

void PrintTo(const SyntaxCase &c, std::ostream *os) { *os << c.name; }

// What follows a value matters only inside a container. "truex" alone parses as true with the x
// left unread, but "[truex]" fails because a comma or bracket must come next; "4e" in the number
// table and "[1.0e]" here differ for the same reason. In "[-0,0.25,1E1,-1e-1]" the items round to
// 0, 0, 10 and 0. The literal with \x1f is split in two because a hex escape would otherwise
// swallow the digit 1 after it.
const SyntaxCase syntax_cases[] = {
    {"empty", "", nullptr},
    {"whitespace_only", " \t\n\r", nullptr},
    {"unknown_start", "x", nullptr},
    {"short_literal", "nul", nullptr},
    {"literal_letters_only", "truex", "true"},
    {"literal_in_array_needs_separator", "[truex]", nullptr},
    {"false", "false", "false"},
    {"null", "null", "null"},
    {"nested", "{\"a\":[1,true]}", "{\"a\":[1,true]}"},
    {"whitespace_between_tokens", " { \"a\" : [ 1 , null ] , \"b\" : { } } ", "{\"a\":[1,null],\"b\":{}}"},
    {"control_bytes_are_whitespace", "\x01[\x1f" "1\x02]", "[1]"},
    {"rest_not_examined", "{\"a\":1} and more", "{\"a\":1}"},
    {"byte_order_mark", "\xEF\xBB\xBF{}", "{}"},
    {"byte_order_mark_alone", "\xEF\xBB\xBF", nullptr},
    {"empty_array", "[]", "[]"},
    {"empty_object", "{}", "{}"},
    {"number_then_minus_in_array", "[1-2]", nullptr},
    {"non_json_numbers_in_containers", "{\"a\":-.5}", nullptr},
    {"leading_zero_in_array", "[012]", nullptr},
    {"exponent_without_digits_in_array", "[1.0e]", nullptr},
    {"json_numbers_in_array", "[-0,0.25,1E1,-1e-1]", "[0,0,10,0]"},
    {"trailing_comma_array", "[1,]", nullptr},
    {"missing_separator", "[1 2]", nullptr},
    {"missing_close_bracket", "[1", nullptr},
    {"trailing_comma_object", "{\"a\":1,}", nullptr},
    {"missing_colon", "{\"a\" 1}", nullptr},
    {"key_not_string", "{a:1}", nullptr},
    {"number_key", "{1:1}", nullptr},
    {"missing_close_brace", "{\"a\":1", nullptr},
    {"missing_value", "{\"a\":}", nullptr},
    {"unterminated_string", "\"abc", nullptr},
    {"backslash_at_end", "\"abc\\", nullptr},
    {"bad_escape", "\"\\x\"", nullptr},
    {"error_deep_inside", "{\"a\":[{\"b\":[1,2,{\"c\":tru}]}]}", nullptr},
    {"duplicate_keys_kept", "{\"k\":1,\"k\":2}", "{\"k\":1,\"k\":2}"},
};

class Syntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, ParseAndPrintBack)
{
    const SyntaxCase &c = GetParam();
    JsonTree item = parse(c.text);
    // A null expectation means the whole parse fails, even when the error lies deep inside: no
    // partial tree is returned.
    if (!c.printed) {
        EXPECT_EQ(item, nullptr);
        return;
    }
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(print_json(item.get()), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Table, Syntax, ::testing::ValuesIn(syntax_cases),
                         [](const ::testing::TestParamInfo<SyntaxCase> &info) { return info.param.name; });

TEST(JsonParse, LiteralsAndTheirValues)
{
    JsonTree t = parse("[true,false,null]");
    ASSERT_NE(t, nullptr);
    // Borrowed pointers into t; they stay valid as long as t is neither changed nor released.
    const json_Item_t *a = json_Get_Array_Item(t.get(), 0);
    const json_Item_t *b = json_Get_Array_Item(t.get(), 1);
    const json_Item_t *c = json_Get_Array_Item(t.get(), 2);
    EXPECT_EQ(a->type, JSON_TYPE_TRUE);
    // A parsed true carries 1 in int_value, unlike one made by json_Create_Bool, which carries 0
    // (see CreatedItems).
    EXPECT_EQ(a->int_value, 1);
    EXPECT_EQ(b->type, JSON_TYPE_FALSE);
    EXPECT_EQ(b->int_value, 0);
    EXPECT_EQ(c->type, JSON_TYPE_NULL);
    EXPECT_EQ(json_Get_Array_Size(t.get()), 3);
    // The sibling list is open at both ends: the first item has no prev and the last no next, so
    // prev of the first child can't be used to reach the last.
    EXPECT_EQ(a->prev, nullptr);
    EXPECT_EQ(b->prev, a);
    EXPECT_EQ(c->next, nullptr);
    // Array elements have no key, so code that walks children must expect null here.
    EXPECT_EQ(a->key, nullptr);
}

TEST(JsonParse, ObjectMembersKeepOrderAndKeys)
{
    JsonTree t = parse("{\"z\":1,\"a\":\"x\",\"m\":{\"n\":[]}}");
    ASSERT_NE(t, nullptr);
    const char *keys[] = {"z", "a", "m"};
    int i = 0;
    for (const json_Item_t *c = t->child; c; c = c->next, ++i) {
        // Stops before keys is read past its end should the list be longer than expected; the
        // count after the loop catches a shorter one.
        ASSERT_LT(i, 3);
        EXPECT_STREQ(c->key, keys[i]);
    }
    EXPECT_EQ(i, 3);
    // Looks up the second member, which shows that a string value and its key are stored
    // separately.
    EXPECT_STREQ(json_Get_String_Value(json_Get_Object_Item(t.get(), "a")), "x");
}

TEST(JsonParse, NestingLimitIsAThousand)
{
    // Builds depth opening characters followed by as many closing ones, so nested(2, '[', ']') is
    // "[[]]".
    auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
    };
    // The limit is inclusive: the thousandth level is still accepted and the next one fails the
    // parse.
    EXPECT_NE(parse(nested(1000, '[', ']')), nullptr);
    EXPECT_EQ(parse(nested(1001, '[', ']')), nullptr);

    std::string objects;
    // Each round opens one object whose value is the next one, so the innermost value is the empty
    // array appended after the loop. Mixing the two kinds shows that objects and arrays count
    // against one common limit.
    for (int i = 0; i < 999; ++i) {
        objects += "{\"k\":";
    }
    objects += "[]" + std::string(999, '}');
    EXPECT_NE(parse(objects), nullptr); // 999 objects and one array: 1000 containers
    // One more array around the 1000 containers makes 1001.
    EXPECT_EQ(parse("[" + objects + "]"), nullptr);
}

// ---- strings ----

struct StringCase {
    const char *name;
    const char *text;   // a JSON string literal
    // Compared as a C string, so it describes the text up to the first NUL.
    const char *stored; // nullptr: the parse fails
};

void PrintTo(const StringCase &c, std::ostream *os) { *os << c.name; }

const StringCase string_cases[] = {
    {"plain", "\"abc\"", "abc"},
    {"empty", "\"\"", ""},
    {"quote_backslash_slash", "\"a\\\"b\\\\c\\/d\"", "a\"b\\c/d"},
    {"control_escapes", "\"\\b\\f\\n\\r\\t\"", "\x08\x0C\x0A\x0D\x09"},
    {"ascii_code", "\"\\u0041\"", "A"},
    {"two_byte_code", "\"\\u00e9\"", "\xC3\xA9"},
    {"three_byte_code_upper_hex", "\"\\u20AC\"", "\xE2\x82\xAC"},
    {"surrogate_pair", "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
    {"surrogate_pair_upper", "\"x\\uD83D\\uDE00y\"", "x\xF0\x9F\x98\x80y"},
    {"highest_pair", "\"\\udbff\\udfff\"", "\xF4\x8F\xBF\xBF"},
    {"code_zero_ends_text", "\"ab\\u0000cd\"", "ab"},
    {"raw_control_bytes_kept", "\"a\x01\x1f" "b\"", "a\x01\x1f" "b"},
    {"raw_utf8_kept", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
    {"lone_low", "\"\\udc00\"", nullptr},
    {"lone_high", "\"\\ud83d\"", nullptr},
    {"high_then_text", "\"\\ud83dabcdef\"", nullptr},
    {"high_then_non_low", "\"\\ud83d\\u0041\"", nullptr},
    {"high_then_high", "\"\\ud83d\\ud83d\"", nullptr},
    {"high_then_short_escape", "\"\\ud83d\\ude0\"", nullptr},
    {"short_escape_before_quote", "\"\\u12\"", nullptr},
    {"escaped_quote_inside_code", "\"\\u12\\\"\"", nullptr},
    {"non_hex_code", "\"\\u12g4\"", nullptr},
    {"unknown_escape", "\"\\x41\"", nullptr},
};

class Strings : public ::testing::TestWithParam<StringCase> {};

TEST_P(Strings, EscapesAndCodes)
{
    const StringCase &c = GetParam();
    JsonTree item = parse(c.text);
    // Rows that fail stop here, so the key check further down runs only for literals that decode.
    if (!c.stored) {
        EXPECT_EQ(item, nullptr);
        return;
    }
    ASSERT_NE(item, nullptr);
    // Must be fatal, since text_value is meaningful only for a string item.
    ASSERT_EQ(item->type, JSON_TYPE_STRING);
    EXPECT_STREQ(item->text_value, c.stored);
    // Keys decode by the same rules.
    JsonTree object = parse(std::string("{") + c.text + ":0}");
    // The literal now stands in the key position, as in {"abc":0}, and the decoded text is
    // expected on the child instead of the root.
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->child->key, c.stored);
}

INSTANTIATE_TEST_SUITE_P(Table, Strings, ::testing::ValuesIn(string_cases),
                         [](const ::testing::TestParamInfo<StringCase> &info) { return info.param.name; });

// What the parser could not keep is marked on the item, and copies keep the mark.
TEST(JsonParse, MarksWhatParsingChanged)
{
    const struct {
        const char *text;
        int32_t marks;
    } cases[] = {
        {"12", 0},
        {"-2147483648", 0},
        {"2.0", 0},
        {"1e3", 0},
        {"1.5", JSON_MARK_ROUNDED},
        {"0.49", JSON_MARK_ROUNDED},
        {"2147483648", JSON_MARK_ROUNDED},
        {"-2147483649", JSON_MARK_ROUNDED},
        {"12345678901234567890", JSON_MARK_ROUNDED},
        {"1e400", JSON_MARK_ROUNDED},
        {"\"ab\"", 0},
        {"\"a\\u00e9\"", 0},
        {"\"ab\\u0000cd\"", JSON_MARK_CUT},
        {"\"\\u0000\"", JSON_MARK_CUT},
    };
    for (const auto &c : cases) {
        JsonTree item = parse(c.text);
        ASSERT_NE(item, nullptr) << c.text;
        EXPECT_EQ(item->marks, c.marks) << c.text;
        // The copy is a separate tree with its own owner, so both item and copy are released at
        // the end of the round.
        JsonTree copy(json_Duplicate(item.get(), 1));
        EXPECT_EQ(copy->marks, c.marks) << c.text;
        // Inside a container each item has its own marks.
        JsonTree array = parse(std::string("[\"x\",") + c.text + ",7]");
        ASSERT_NE(array, nullptr) << c.text;
        // The neighbours "x" and 7 are exact, so a mark on either would mean that state from the
        // middle item had leaked into another one.
        EXPECT_EQ(array->child->marks, 0) << c.text;
        EXPECT_EQ(array->child->next->marks, c.marks) << c.text;
        EXPECT_EQ(array->child->next->next->marks, 0) << c.text;
    }
}

// A whole text is one value and nothing else: no NUL byte within it, only whitespace after; its
// texts and keys as JSON has them, control characters only escaped and no \u0000, which a text
// here cannot hold. The lenient parse of files keeps taking what it took.
TEST(JsonParse, WholeTextIsOneValue)
{
    // Compares the strict and the lenient parse on the same bytes. A text with a NUL inside needs
    // std::string with an explicit length, as a plain literal would end at the NUL: {"a":1} is 7
    // characters, and the NUL and the blank make 9.
    const struct {
        std::string text;
        bool parses;
        bool lenient; // what json_Parse makes of it
    } cases[] = {
        {"{\"a\":1}", true, true},
        {" {\"a\":1} \r\n\t", true, true},
        {"\xEF\xBB\xBF[1]", true, true},
        {"{\"a\":1} x", false, true},
        {"{\"a\":1}{}", false, true},
        {"1 2", false, true},
        {std::string("{\"a\":1}\0 ", 9), false, true},
        {std::string("{\"a\":\"x\0y\"}", 11), false, false},
        {"", false, false},
        {"   ", false, false},
        {"{\"value\":\"a\x01" "b\"}", false, true},
        {"{\"value\":\"a\tb\"}", false, true},
        {"{\"value\":\"a\nb\"}", false, true},
        {"{\"value\":\"a\x1F\"}", false, true},
        {"{\"val\tue\":1}", false, true},
        {"{\"value\":\"a\\u0001b\\t\\n\x7F\"}", true, true},
        {"{\"value\":\"x\\u0000y\"}", false, true},
        {"{\"filename\":\"/tmp/fotaStage/abw.bin\\u0000/../../etc/passwd\"}", false, true},
        {"{\"value\\u0000x\":1}", false, true},
        {"[\"\\u0000\"]", false, true},
    };
    for (const auto &c : cases) {
        // The length is passed separately, which is how a NUL in the middle can be noticed.
        JsonTree item(json_Parse_Whole(c.text.c_str(), c.text.size()));
        EXPECT_EQ(item != nullptr, c.parses) << c.text;
        // Sees the same text only up to its first NUL. So the 9-byte case reads as a complete
        // {"a":1} and parses, while the 11-byte case ends inside the string "x and fails.
        JsonTree lenient(json_Parse(c.text.c_str()));
        EXPECT_EQ(lenient != nullptr, c.lenient) << c.text;
    }
}

// Printed texts are always UTF-8: a byte that begins no well-formed sequence prints as U+FFFD,
// well-formed sequences print as they are.
TEST(JsonPrint, TextsPrintAsUtf8)
{
    // Replacement goes byte by byte: after a bad byte the next one is tried afresh. The three
    // bytes ED A0 80 therefore print as three U+FFFD, not one. Each replacement takes three bytes,
    // so the printed text can be longer than the stored one even without escapes.
    const struct {
        const char *text;
        const char *printed;
    } cases[] = {
        {"plain", "\"plain\""},
        {"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", "\"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80\""},
        {"bad\xFF\xFE", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // surrogate half
        {"a\xE2\x9C", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // cut short
        {"\"\xFF\n", "\"\\\"\xEF\xBF\xBD\\n\""},                         // with escapes
    };
    for (const auto &c : cases) {
        JsonTree item(json_Create_String(c.text));
        char *printed = json_Print_Unformatted(item.get());
        // Checked before the comparison because a failed print returns null.
        ASSERT_NE(printed, nullptr);
        EXPECT_STREQ(printed, c.printed) << c.text;
        // The printed buffer belongs to the caller and goes back through json_Free, not through
        // json_Delete, which is for items.
        json_Free(printed);
    }
}

TEST(JsonPrint, RawTextPrintsAsItStands)
{
    JsonTree object(json_Create_Object());
    // The object takes over the raw item, so nothing here deletes it separately.
    json_Add_Item_To_Object(object.get(), "data", json_Create_Raw("{\"a\":1  ,\"b\":[true ]}"));
    char *printed = json_Print_Unformatted(object.get());
    // The blanks inside the raw text survive, which shows that it is copied to the output and not
    // parsed and printed again.
    EXPECT_STREQ(printed, "{\"data\":{\"a\":1  ,\"b\":[true ]}}");
    json_Free(printed);
    // Without a text there is no item, so a caller must check the result before using it.
    EXPECT_EQ(json_Create_Raw(nullptr), nullptr);
}

TEST(JsonPrint, StringEscapes)
{
    JsonTree s(json_Create_String("q\" b\\ \x08\x09\x0A\x0C\x0D \x01\x1f\x7f / \xC3\xA9"));
    EXPECT_EQ(print_json(s.get()), "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xC3\xA9\"");
    JsonTree o(json_Create_Object());
    // Keys go through the same escaping as values; an unescaped line break here would make the
    // output invalid JSON.
    json_Add_Number_To_Object(o.get(), "line\nbreak", 1);
    EXPECT_EQ(print_json(o.get()), "{\"line\\nbreak\":1}");
}

// ---- widths ----

struct WidthCase {
    const char *name;
    // A maker instead of a finished item, so that each item is created inside its own test and
    // released there; the static table itself owns nothing.
    json_Item_t *(*make)();
    int32_t width;
    const char *printed;
};

void PrintTo(const WidthCase &c, std::ostream *os) { *os << c.name; }

json_Item_t *make_792() { return json_Create_Number(792); }
json_Item_t *make_minus5() { return json_Create_Number(-5); }
// The longest 32-bit integer in print: ten digits and a sign, 11 characters.
json_Item_t *make_min() { return json_Create_Number(INT32_MIN); }
json_Item_t *make_true() { return json_Create_Bool(1); }
json_Item_t *make_false() { return json_Create_Bool(0); }
json_Item_t *make_null() { return json_Create_Null(); }
json_Item_t *make_text() { return json_Create_String("ab"); }

// A width is a minimum length filled with blanks on the right: 792 at width 5 gets two blanks.
// Widths that are negative or shorter than the text add nothing and cut nothing. For numbers 25 is
// the largest width that prints; at 26 the print fails instead of clamping. For true the four
// letters count, so width 5 adds one blank, while false, null and strings ignore their width.
const WidthCase width_cases[] = {
    {"number_padded", make_792, 5, "792  "},
    {"number_width_0", make_minus5, 0, "-5"},
    {"number_width_below_length", make_792, 2, "792"},
    {"number_negative_width", make_792, -7, "792"},
    {"number_width_11", make_min, 11, "-2147483648"},
    {"number_width_25", make_792, 25, "792                      "},
    {"number_width_26_fails", make_792, 26, "<none>"},
    {"true_padded", make_true, 5, "true "},
    {"true_width_below_4", make_true, 2, "true"},
    {"true_width_11", make_true, 11, "true       "},
    {"false_never_padded", make_false, 5, "false"},
    {"null_never_padded", make_null, 8, "null"},
    {"string_never_padded", make_text, 8, "\"ab\""},
};

class Widths : public ::testing::TestWithParam<WidthCase> {};

TEST_P(Widths, PadNumbersAndTrue)
{
    const WidthCase &c = GetParam();
    JsonTree item(c.make());
    // The setter stores and returns what it is given, -7 and 26 included; an unusable width shows
    // up only when the item is printed.
    EXPECT_EQ(json_Set_Width(item.get(), c.width), c.width);
    EXPECT_EQ(print_json(item.get()), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Table, Widths, ::testing::ValuesIn(width_cases),
                         [](const ::testing::TestParamInfo<WidthCase> &info) { return info.param.name; });

TEST(JsonPrint, WidthsInsideAFileShapedTree)
{
    JsonTree t = parse("{\"General\":{\"Level\":50,\"On\":true,\"Off\":false}}");
    ASSERT_NE(t, nullptr);
    json_Item_t *general = json_Get_Object_Item(t.get(), "General");
    EXPECT_EQ(print_json(t.get()), "{\"General\":{\"Level\":50,\"On\":true,\"Off\":false}}");
    // At width 11 the number 50 is followed by nine blanks and true by seven. The width set on
    // false below has no effect on the output.
    json_Set_Width(json_Get_Object_Item(general, "Level"), 11);
    json_Set_Width(json_Get_Object_Item(general, "On"), 11);
    json_Set_Width(json_Get_Object_Item(general, "Off"), 11);
    const std::string padded = "{\"General\":{\"Level\":50         ,\"On\":true       ,\"Off\":false}}";
    // The blanks stand between the value and the comma or brace, where JSON allows whitespace, so
    // the padded text remains valid JSON.
    EXPECT_EQ(print_json(t.get()), padded);
    // Read back, the blanks are whitespace and the widths are 0 again.
    JsonTree again = parse(padded);
    ASSERT_NE(again, nullptr);
    // The width is a property of the item in memory and isn't recovered from the text; whoever
    // needs padding after a parse must set it again.
    EXPECT_EQ(json_Get_Object_Item(json_Get_Object_Item(again.get(), "General"), "Level")->width, 0);
    EXPECT_EQ(print_json(again.get()), "{\"General\":{\"Level\":50,\"On\":true,\"Off\":false}}");
}

TEST(JsonPrint, InvalidTypeAnywhereFails)
{
    JsonTree t = parse("{\"a\":[1,{\"b\":2}]}");
    ASSERT_NE(t, nullptr);
    // Goes down to the innermost member, so the failure has to travel up through an object, an
    // array and the root.
    json_Item_t *b = json_Get_Object_Item(json_Get_Array_Item(json_Get_Object_Item(t.get(), "a"), 1), "b");
    b->type = JSON_TYPE_INVALID;
    EXPECT_EQ(print_json(t.get()), "<none>");
    // An item must have exactly one type; a combination is rejected just like the invalid type,
    // and no partial text is returned.
    b->type = JSON_TYPE_NUMBER | JSON_TYPE_STRING;
    EXPECT_EQ(print_json(t.get()), "<none>");
    EXPECT_EQ(print_json(nullptr), "<none>");
}

TEST(JsonPrint, LargeDocumentRoundTrips)
{
    // Well past the printer's first buffer, so it grows several times.
    JsonTree t(json_Create_Object());
    // Builds 40 sections of 30 members each. The values s * 1000 - k include negative numbers,
    // from 0 down to -9 in section 0.
    for (int s = 0; s < 40; ++s) {
        // The new section is already owned by t; the returned pointer is only borrowed to fill it.
        json_Item_t *section = json_Add_Object_To_Object(t.get(), ("Section" + std::to_string(s)).c_str());
        for (int k = 0; k < 10; ++k) {
            std::string key = "Key" + std::to_string(k);
            // Adding returns the new member, so its width can be set in the same expression.
            json_Set_Width(json_Add_Number_To_Object(section, (key + "n").c_str(), s * 1000 - k), 11);
            json_Add_Bool_To_Object(section, (key + "b").c_str(), k & 1);
            json_Add_String_To_Object(section, (key + "s").c_str(), "text with \"quotes\"\n");
        }
    }
    std::string first = print_json(t.get());
    // Guards the purpose of the test: should the document shrink below this size, it might no
    // longer exercise the growth of the buffer.
    ASSERT_GT(first.size(), 20000u);
    JsonTree again = parse(first);
    ASSERT_NE(again, nullptr);
    // Parsing leaves the widths at 0, so they are restored before comparing. The check for numbers
    // matters: a width on a true member would pad it, although it had none in the first print.
    for (json_Item_t *section = again->child; section; section = section->next) {
        for (json_Item_t *m = section->child; m; m = m->next) {
            if (json_Is_Number(m)) {
                json_Set_Width(m, 11);
            }
        }
    }
    EXPECT_EQ(print_json(again.get()), first);
}

// ---- lookup ----

TEST(JsonLookup, CaseInsensitiveAndSensitive)
{
    JsonTree t = parse("{\"a\":1,\"A\":2,\"Mixed_Key9\":3,\"\xC3\xA9\":4}");
    ASSERT_NE(t, nullptr);
    // Without regard to case both "a" and "A" match, and the first in list order wins. Code that
    // must tell such keys apart needs the case-sensitive lookup.
    EXPECT_EQ(json_Get_Object_Item(t.get(), "A")->int_value, 1);
    EXPECT_EQ(json_Get_Object_Item_Case_Sensitive(t.get(), "A")->int_value, 2);
    EXPECT_EQ(json_Get_Object_Item_Case_Sensitive(t.get(), "a")->int_value, 1);
    EXPECT_EQ(json_Get_Object_Item(t.get(), "mIXED_kEY9")->int_value, 3);
    EXPECT_EQ(json_Get_Object_Item_Case_Sensitive(t.get(), "mixed_key9"), nullptr);
    EXPECT_EQ(json_Get_Object_Item(t.get(), "\xC3\x89"), nullptr); // only ASCII letters fold
    // A key must match over its full length; a prefix isn't enough.
    EXPECT_EQ(json_Get_Object_Item(t.get(), "Mixed_Key"), nullptr);
    EXPECT_EQ(json_Has_Object_Item(t.get(), "MIXED_KEY9"), 1);
    EXPECT_EQ(json_Has_Object_Item(t.get(), "b"), 0);
    EXPECT_EQ(json_Get_Object_Item(nullptr, "a"), nullptr);
    EXPECT_EQ(json_Get_Object_Item(t.get(), nullptr), nullptr);
    EXPECT_EQ(json_Has_Object_Item(nullptr, "a"), 0);
}

TEST(JsonLookup, ArrayPositions)
{
    JsonTree t = parse("[10,20,30]");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(json_Get_Array_Size(t.get()), 3);
    EXPECT_EQ(json_Get_Array_Item(t.get(), 0)->int_value, 10);
    EXPECT_EQ(json_Get_Array_Item(t.get(), 2)->int_value, 30);
    // Positions outside the list give null and aren't clamped or counted from the end.
    EXPECT_EQ(json_Get_Array_Item(t.get(), 3), nullptr);
    EXPECT_EQ(json_Get_Array_Item(t.get(), -1), nullptr);
    EXPECT_EQ(json_Get_Array_Item(nullptr, 0), nullptr);
    EXPECT_EQ(json_Get_Array_Size(nullptr), 0);
    // The size is the number of children, so an item that isn't a container counts as 0.
    EXPECT_EQ(json_Get_Array_Size(json_Get_Array_Item(t.get(), 0)), 0);
    JsonTree o = parse("{\"x\":1,\"y\":2}");
    EXPECT_EQ(json_Get_Array_Size(o.get()), 2); // objects count their members too
    EXPECT_STREQ(json_Get_Array_Item(o.get(), 1)->key, "y");
}

TEST(JsonLookup, TypeTests)
{
    JsonTree t = parse("[true,false,null,1,\"s\",[],{}]");
    ASSERT_NE(t, nullptr);
    // Rows: true, false, null, number, string, array, object; columns: the five tests.
    const int expected[7][5] = {
        {1, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0},
        {0, 0, 0, 0, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
    };
    for (int i = 0; i < 7; ++i) {
        const json_Item_t *item = json_Get_Array_Item(t.get(), i);
        // Adds the row number to failure messages, as the expectations below look alike for each
        // row.
        SCOPED_TRACE(i);
        EXPECT_EQ(json_Is_True(item), expected[i][0]);
        EXPECT_EQ(json_Is_Bool(item), expected[i][1]);
        EXPECT_EQ(json_Is_Null(item), expected[i][2]);
        EXPECT_EQ(json_Is_Number(item), expected[i][3]);
        EXPECT_EQ(json_Is_String(item), expected[i][4]);
        // The string getter doubles as a type test: it gives null for the six items that aren't
        // strings.
        EXPECT_EQ(json_Get_String_Value(item) != nullptr, expected[i][4] == 1);
    }
    // The tests return 0 or 1, so a sum of 0 means that none of them accepts a null item.
    EXPECT_EQ(json_Is_True(nullptr) + json_Is_Bool(nullptr) + json_Is_Null(nullptr) +
                  json_Is_Number(nullptr) + json_Is_String(nullptr),
              0);
}

// ---- building and changing ----

TEST(JsonBuild, CreatedItems)
{
    JsonTree number(json_Create_Number(-7));
    EXPECT_EQ(number->type, JSON_TYPE_NUMBER);
    EXPECT_EQ(number->int_value, -7);
    // Any nonzero argument is meant as true, which is why 42 is used here and not 1.
    JsonTree yes(json_Create_Bool(42));
    EXPECT_EQ(yes->type, JSON_TYPE_TRUE);
    EXPECT_EQ(yes->int_value, 0); // only a parsed true carries 1
    JsonTree no(json_Create_Bool(0));
    EXPECT_EQ(no->type, JSON_TYPE_FALSE);
    const char source[] = "copied";
    JsonTree text(json_Create_String(source));
    // The item must hold its own copy: source lives on the stack, and the item releases its text
    // later.
    EXPECT_NE(text->text_value, source);
    EXPECT_STREQ(text->text_value, "copied");
    EXPECT_EQ(json_Create_String(nullptr), nullptr);
    JsonTree empty(json_Create_Array());
    EXPECT_EQ(print_json(empty.get()), "[]");
}

TEST(JsonBuild, AddMembersKeepsDuplicates)
{
    JsonTree o(json_Create_Object());
    EXPECT_NE(json_Add_Number_To_Object(o.get(), "k", 1), nullptr);
    EXPECT_NE(json_Add_True_To_Object(o.get(), "t"), nullptr);
    EXPECT_NE(json_Add_Bool_To_Object(o.get(), "f", 0), nullptr);
    EXPECT_NE(json_Add_Null_To_Object(o.get(), "n"), nullptr);
    EXPECT_NE(json_Add_String_To_Object(o.get(), "s", "v"), nullptr);
    json_Item_t *inner = json_Add_Object_To_Object(o.get(), "o");
    ASSERT_NE(inner, nullptr);
    json_Add_Item_To_Object(inner, "a", json_Create_Array());
    // The array inside inner takes the new number, which is then released along with o.
    json_Add_Item_To_Array(json_Get_Object_Item(inner, "a"), json_Create_Number(3));
    // Adding never looks for an existing key, not even the same one in another case; replacing a
    // member takes the separate replace functions.
    EXPECT_NE(json_Add_Number_To_Object(o.get(), "K", 2), nullptr);
    EXPECT_EQ(print_json(o.get()), "{\"k\":1,\"t\":true,\"f\":false,\"n\":null,\"s\":\"v\",\"o\":{\"a\":[3]},\"K\":2}");
    EXPECT_EQ(json_Get_Object_Item(o.get(), "K")->int_value, 1); // the older member
    EXPECT_EQ(json_Get_Object_Item_Case_Sensitive(o.get(), "K")->int_value, 2);
}

TEST(JsonBuild, AddWithoutObjectOrKeyAddsNothing)
{
    JsonTree o(json_Create_Object());
    EXPECT_EQ(json_Add_Number_To_Object(nullptr, "k", 1), nullptr);
    EXPECT_EQ(json_Add_String_To_Object(o.get(), nullptr, "v"), nullptr);
    EXPECT_EQ(json_Add_String_To_Object(o.get(), "k", nullptr), nullptr);
    EXPECT_EQ(json_Add_Object_To_Object(o.get(), nullptr), nullptr);
    // Stays owned by this JsonTree because each of the adds below is refused. Had one of them
    // linked it, both owners would release it.
    JsonTree loose(json_Create_Null());
    json_Add_Item_To_Object(o.get(), nullptr, loose.get());
    json_Add_Item_To_Object(nullptr, "k", loose.get());
    json_Add_Item_To_Array(nullptr, loose.get());
    json_Add_Item_To_Array(o.get(), nullptr);
    EXPECT_EQ(o->child, nullptr);
    EXPECT_EQ(loose->key, nullptr);

    // A member of another list would end up owned twice; it must be detached first.
    JsonTree other = parse("{\"x\":1,\"y\":2}");
    // Borrowed from other and still linked there, so the three calls below must leave both trees
    // as they are.
    json_Item_t *y = json_Get_Object_Item(other.get(), "y");
    json_Add_Item_To_Object(o.get(), "y", y);
    json_Add_Item_To_Array(o.get(), y);
    // Here the replacement is a member of the very object being changed, and x must not be
    // released for it.
    json_Replace_Item_In_Object(other.get(), "x", y);
    EXPECT_EQ(print_json(o.get()), "{}");
    EXPECT_EQ(print_json(other.get()), "{\"x\":1,\"y\":2}");
}

TEST(JsonBuild, AddItemTakesOwnCopyOfKey)
{
    JsonTree from = parse("{\"old\":5}");
    // After detaching, the member has no owner until it is added to the second object.
    json_Item_t *member = json_Detach_Item_Via_Pointer(from.get(), from->child);
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(member->key, "old");
    JsonTree to(json_Create_Object());
    // The argument points into the member itself, so the new copy of the key has to be made before
    // the old key is released.
    json_Add_Item_To_Object(to.get(), member->key, member); // its own key as the new key
    json_Add_Item_To_Object(to.get(), "new", json_Create_Number(6));
    EXPECT_EQ(print_json(to.get()), "{\"old\":5,\"new\":6}");
    EXPECT_EQ(print_json(from.get()), "{}");
}

TEST(JsonChange, DuplicateKeepsWidthAndCopiesChildren)
{
    JsonTree t = parse("{\"a\":[1,{\"b\":\"x\"}],\"c\":true}");
    ASSERT_NE(t, nullptr);
    // Gives the copy something that the text alone wouldn't show; the deep copy then prints "1
    // ".
    json_Set_Width(json_Get_Array_Item(json_Get_Object_Item(t.get(), "a"), 0), 4);
    JsonTree deep(json_Duplicate(t.get(), 1));
    EXPECT_EQ(print_json(deep.get()), "{\"a\":[1   ,{\"b\":\"x\"}],\"c\":true}");
    // The copy keeps the 1 of a parsed true instead of the 0 of a newly created one.
    EXPECT_EQ(json_Get_Object_Item(deep.get(), "c")->int_value, 1);
    EXPECT_NE(json_Get_Object_Item(deep.get(), "a"), json_Get_Object_Item(t.get(), "a"));

    json_Item_t *a = json_Get_Object_Item(t.get(), "a");
    // Without the children the copied array prints as empty. It keeps its key but not its links,
    // so it can be added elsewhere and has to be released on its own.
    JsonTree shallow(json_Duplicate(a, 0));
    EXPECT_EQ(print_json(shallow.get()), "[]");
    EXPECT_STREQ(shallow->key, "a");
    EXPECT_EQ(shallow->next, nullptr);
    EXPECT_EQ(shallow->prev, nullptr);
    EXPECT_EQ(json_Duplicate(nullptr, 1), nullptr);
}

TEST(JsonChange, DetachFromEveryPosition)
{
    JsonTree t = parse("[1,2,3,4]");
    ASSERT_NE(t, nullptr);
    // Detaching hands the item to the caller, hence the JsonTree. Position 1 holds 2, which leaves
    // [1,3,4].
    JsonTree middle(json_Detach_Item_Via_Pointer(t.get(), json_Get_Array_Item(t.get(), 1)));
    EXPECT_EQ(middle->int_value, 2);
    EXPECT_EQ(middle->next, nullptr);
    EXPECT_EQ(middle->prev, nullptr);
    JsonTree first(json_Detach_Item_Via_Pointer(t.get(), json_Get_Array_Item(t.get(), 0)));
    // Positions shift with each removal: after the first item is gone the list is [3,4], so
    // position 1 is now the last item.
    JsonTree last(json_Detach_Item_Via_Pointer(t.get(), json_Get_Array_Item(t.get(), 1)));
    EXPECT_EQ(first->int_value, 1);
    EXPECT_EQ(last->int_value, 4);
    EXPECT_EQ(print_json(t.get()), "[3]");
    // The item that moved to the front must lose its link to the removed one, which would
    // otherwise dangle.
    EXPECT_EQ(t->child->prev, nullptr);
    // Roots and items of another list are refused rather than unlinked.
    EXPECT_EQ(json_Detach_Item_Via_Pointer(t.get(), first.get()), nullptr);
    JsonTree other = parse("[5,6]");
    // The first child of another tree has no prev, just like the first child of t, so a null prev
    // alone can't prove that an item belongs to this list.
    EXPECT_EQ(json_Detach_Item_Via_Pointer(t.get(), other->child), nullptr);
    EXPECT_EQ(json_Detach_Item_Via_Pointer(nullptr, t->child), nullptr);
    EXPECT_EQ(print_json(t.get()), "[3]");
    EXPECT_EQ(print_json(other.get()), "[5,6]");
}

TEST(JsonChange, DeleteMembers)
{
    JsonTree t = parse("{\"a\":1,\"A\":2,\"b\":[1,2],\"c\":3}");
    ASSERT_NE(t, nullptr);
    // Must skip the earlier "a", which the lookup without regard to case would have taken.
    json_Delete_Item_From_Object_Case_Sensitive(t.get(), "A");
    EXPECT_EQ(print_json(t.get()), "{\"a\":1,\"b\":[1,2],\"c\":3}");
    // Matches "b" and releases its array along with it.
    json_Delete_Item_From_Object(t.get(), "B");
    EXPECT_EQ(print_json(t.get()), "{\"a\":1,\"c\":3}");
    // A key that isn't found leaves the object as it was; the same holds for "C" below, where case
    // matters.
    json_Delete_Item_From_Object(t.get(), "missing");
    json_Delete_Item_From_Object_Case_Sensitive(t.get(), "C");
    EXPECT_EQ(print_json(t.get()), "{\"a\":1,\"c\":3}");
    json_Delete_Item_From_Object(t.get(), "A");
    json_Delete_Item_From_Object(t.get(), "c");
    EXPECT_EQ(print_json(t.get()), "{}");
    // With the last member gone the head pointer must be null, not left at released memory.
    EXPECT_EQ(t->child, nullptr);
}

struct ReplaceCase {
    const char *name;
    const char *key;
    bool case_sensitive;
    const char *printed;
};

void PrintTo(const ReplaceCase &c, std::ostream *os) { *os << c.name; }

// The replacement keeps the place of the old member but takes the spelling of the key that was
// passed: replacing "b" through "B" prints "B":9. A miss changes nothing in the object.
const ReplaceCase replace_cases[] = {
    {"first", "a", false, "{\"a\":9,\"b\":2,\"c\":3}"},
    {"middle_any_case", "B", false, "{\"a\":1,\"B\":9,\"c\":3}"},
    {"last", "c", true, "{\"a\":1,\"b\":2,\"c\":9}"},
    {"case_sensitive_miss", "C", true, "{\"a\":1,\"b\":2,\"c\":3}"},
    {"missing", "z", false, "{\"a\":1,\"b\":2,\"c\":3}"},
};

class Replace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(Replace, TakesThePlaceOfTheMember)
{
    const ReplaceCase &c = GetParam();
    JsonTree t = parse("{\"a\":1,\"b\":2,\"c\":3}");
    ASSERT_NE(t, nullptr);
    // A raw pointer, because the owner isn't known yet: the object takes the item if the key is
    // found, otherwise the test must release it.
    json_Item_t *replacement = json_Create_Number(9);
    if (c.case_sensitive) {
        json_Replace_Item_In_Object_Case_Sensitive(t.get(), c.key, replacement);
    } else {
        json_Replace_Item_In_Object(t.get(), c.key, replacement);
    }
    EXPECT_EQ(print_json(t.get()), c.printed);
    bool linked = false;
    for (json_Item_t *m = t->child; m; m = m->next) {
        // Found by address, so a copy linked in place of the item itself would not count.
        linked = linked || m == replacement;
        if (m->next) {
            // The printed text follows only the next pointers, so the backward links are checked
            // separately.
            EXPECT_EQ(m->next->prev, m);
        }
    }
    EXPECT_EQ(t->child->prev, nullptr);
    if (!linked) {
        // The key is set before the lookup has succeeded, so a failed replace still changes the
        // item.
        EXPECT_STREQ(replacement->key, c.key); // still the caller's, with its new key
        json_Delete(replacement);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Replace, ::testing::ValuesIn(replace_cases),
                         [](const ::testing::TestParamInfo<ReplaceCase> &info) { return info.param.name; });

TEST(JsonChange, ReplaceWithItselfOrWithoutArguments)
{
    JsonTree t = parse("{\"a\":1,\"b\":2}");
    ASSERT_NE(t, nullptr);
    json_Item_t *b = json_Get_Object_Item(t.get(), "b");
    // The member is both old and new here, so it must be neither released nor unlinked.
    json_Replace_Item_In_Object(t.get(), b->key, b); // its own key, which it releases first
    EXPECT_EQ(print_json(t.get()), "{\"a\":1,\"b\":2}");
    // A null replacement doesn't act as a delete: "a" is still present for the last step of this
    // test.
    json_Replace_Item_In_Object(t.get(), "a", nullptr);
    JsonTree loose(json_Create_Null());
    json_Replace_Item_In_Object(t.get(), nullptr, loose.get());
    EXPECT_EQ(loose->key, nullptr);
    // The key of the member being replaced may be passed as the key.
    json_Replace_Item_In_Object(t.get(), t->child->key, json_Create_String("new"));
    // The new member carries the key "a" although that argument pointed into the member being
    // released, so the key has to be copied first.
    EXPECT_EQ(print_json(t.get()), "{\"a\":\"new\",\"b\":2}");
}

TEST(JsonChange, DeleteFollowsTheNextChain)
{
    JsonTree t = parse("[[1,2],{\"a\":\"b\"},\"c\"]");
    ASSERT_NE(t, nullptr);
    json_Item_t *chain = t->child;
    // Cuts the chain loose so that t doesn't release the same items again at the end of the test.
    t->child = nullptr;
    json_Delete(chain); // releases all three siblings; the leak checker sees any left behind
    json_Delete(nullptr);
    EXPECT_EQ(print_json(t.get()), "[]");
}

} // namespace
