#include "crc16.h"

namespace {

// Entry i is the register after shifting byte i, placed in the upper byte of a zero register,
// through eight steps of the polynomial 0x1021.
struct CrcTable {
    uint16_t entry[256];
    constexpr CrcTable() : entry()
    {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned reg = i << 8;
            for (int bit = 0; bit < 8; ++bit) {
                reg = (reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1;
            }
            entry[i] = static_cast<uint16_t>(reg);
        }
    }
};
constexpr CrcTable table;
static_assert(table.entry[1] == 0x1021 && table.entry[2] == 0x2042 && table.entry[255] == 0x1EF0,
              "CRC-16 table for polynomial 0x1021");

} // namespace

uint16_t crc16_Update_Byte(uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>((crc << 8) ^ table.entry[((crc >> 8) ^ byte) & 0xFF]);
}

uint16_t crc16_Update(uint16_t crc, const void *bytes, uint32_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (!p) {
        return crc;
    }
    for (uint32_t i = 0; i < length; ++i) {
        crc = crc16_Update_Byte(crc, p[i]);
    }
    return crc;
}

uint16_t crc16_Compute(const void *bytes, int32_t length)
{
    return length > 0 ? crc16_Update(0xFFFF, bytes, static_cast<uint32_t>(length)) : 0xFFFF;
}
