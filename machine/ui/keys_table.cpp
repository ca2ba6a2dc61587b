#include "keys.h"

// The key sources (row index = source number) and the key maps of the modes.
//
// Map rows: {code, key 1, key 2, type, GUI id}. Keys are the membrane key slots: 0 down pressure,
// 1 solution flow, 2 preset 1, 3 preset 2, 4 detergent, 5 quiet, 6 Ionyx, 7 pad change, 8 vacuum,
// 9 one step; 15 is no key. Types: 2 press, 3 release, 5 hold (0 never fires). Rows are searched
// from the top and the first match wins; each map ends with a row of code 0.

namespace {

constexpr uint32_t N = KEYS_NO_KEY;
constexpr keys_Map_Row_t END = {0, N, N, KEYS_TYPE_NONE, N};

constexpr keys_Source_t key(uint32_t id)
{
    return keys_Source_t{id, 0, 1, 0, 0};
}

} // namespace

const keys_Source_t keys_Sources[KEYS_SOURCE_COUNT] = {
    key(0),      key(1),      key(2),      key(3),      key(4),      key(5),      key(6),      key(7),
    key(8),      key(9),      key(14),
    key(0x8008), key(0x8007), key(0x8015), key(0x8009), key(0x800E), key(0x800D), key(0x8010), key(0x800F),
    key(0x8012), key(0x8011), key(0x8014), key(0x8013), key(0x8005), key(0x8006), key(0x8003), key(0x8004),
    key(0x8016), key(0x8017), key(0x8001), key(0x8002),
    key(0x801A), key(0x8046), key(0x8029), key(0x802A), key(0x802B), key(0x802C), key(0x802D),
};

const keys_Map_Row_t keys_Map_Startup[] = {
    {25, 0, N, 2, N},
    {25, 0, N, 5, N},
    {26, 0, N, 3, N},
    {29, 9, N, 2, 9},
    END,
};

const keys_Map_Row_t keys_Map_Supervisor[] = {
    {1, 0, N, 2, N},
    {2, N, N, 0, N},
    {3, N, N, 0, N},
    {4, 1, N, 2, N},
    {5, N, N, 0, N},
    {6, N, N, 0, N},
    {9, 4, N, 3, N},
    {10, 4, N, 5, N},
    {12, 5, N, 2, N},
    {13, 9, N, 2, N},
    {14, 6, N, 2, N},
    {15, 2, N, 3, N},
    {16, 2, N, 5, N},
    {17, 3, N, 3, N},
    {18, 3, N, 5, N},
    {19, 2, 3, 3, 2},
    {20, 2, 3, 5, 2},
    {37, 8, N, 3, N},
    {38, 8, N, 5, N},
    {23, 0, 1, 5, N},
    {11, 0, 1, 3, N},
    {24, 0, N, 5, N},
    {11, 0, N, 3, N},
    END,
};

const keys_Map_Row_t keys_Map_Manual[] = {
    {1, 0, N, 2, 0},
    {4, 1, N, 2, 1},
    {9, 4, N, 2, 4},
    {12, 5, N, 2, 5},
    {37, 8, N, 2, 8},
    {13, 9, N, 2, 9},
    {14, 6, N, 2, 6},
    {31, N, N, 2, 0x8029},
    {32, N, N, 2, 0x802A},
    {33, N, N, 2, 0x802B},
    {34, N, N, 2, 0x802C},
    {35, N, N, 2, 0x802D},
    {39, 2, N, 2, N},
    END,
};

const keys_Map_Row_t keys_Map_Normal_Membrane[] = {
    {1, 0, N, 2, 0},
    {2, N, N, 0, N},
    {3, N, N, 0, N},
    {4, 1, N, 2, 1},
    {5, N, N, 0, N},
    {6, N, N, 0, N},
    {9, 4, N, 2, 4},
    {10, 4, N, 5, 4},
    {11, 4, N, 3, N},
    {12, 5, N, 2, 5},
    {37, 8, N, 2, 8},
    {13, 9, N, 2, 9},
    {36, 7, N, 2, 7},
    {14, 6, N, 2, 6},
    {15, 2, N, 3, 2},
    {16, 2, N, 5, 2},
    {11, 2, N, 3, N},
    {17, 3, N, 3, 3},
    {18, 3, N, 5, 3},
    {11, 3, N, 3, N},
    {19, 2, 3, 3, 2},
    {20, 2, 3, 5, 2},
    {11, 2, 3, 3, N},
    END,
};

const keys_Map_Row_t keys_Map_Normal_ColorLCD[] = {
    {2, N, N, 2, 0x8005},
    {3, N, N, 2, 0x8006},
    {5, N, N, 2, 0x8003},
    {6, N, N, 2, 0x8004},
    {7, N, N, 2, 0x8016},
    {8, N, N, 2, 0x8017},
    {9, 4, N, 2, 0x8008},
    {10, N, N, 2, 0x8007},
    {12, 5, N, 2, 0x8009},
    {11, N, N, 2, 0x8015},
    {15, 2, N, 2, 0x800E},
    {16, N, N, 2, 0x800D},
    {17, 3, N, 2, 0x8010},
    {18, N, N, 2, 0x800F},
    {19, 2, 3, 2, 0x8012},
    {20, N, N, 2, 0x8011},
    {21, N, N, 2, 0x8014},
    {22, N, N, 2, 0x8013},
    {13, 9, N, 2, 0x8001},
    {14, 6, N, 2, 0x8002},
    {37, 8, N, 2, 0x801A},
    {31, N, N, 2, 0x8029},
    {32, N, N, 2, 0x802A},
    {33, N, N, 2, 0x802B},
    {34, N, N, 2, 0x802C},
    {35, N, N, 2, 0x802D},
    {36, 7, N, 2, 0x8046},
    END,
};
