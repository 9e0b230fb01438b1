/*
 * Reads hexadecimal digits up to the first other character, after an optional "#", white space and
 * "0x", and makes an opaque colour of the low 24 bits. Text without digits gives black.
 */
#include "core/NSColorHex.h"

#include <cctype>
#include <cstdint>

namespace zv {

QColor NSColorHex::colorFromHexadecimalValue(const std::string& text) {
    std::string s = text;
    if (!s.empty() && s[0] == '#') s.erase(0, 1);
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && i + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        i += 2;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); i++) {
        int d = std::isdigit(static_cast<unsigned char>(s[i]))
                    ? s[i] - '0'
                    : (std::tolower(static_cast<unsigned char>(s[i])) - 'a' + 10);
        value = value * 16 + static_cast<uint64_t>(d);
        // The flag stays set because value itself can wrap on longer input. Nine digits,
        // "100000000", give white.
        if (value > 0xFFFFFFFFull) overflow = true;
    }
    // An unsigned 32-bit scanner saturates on overflow.
    uint32_t v = overflow ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
    QColor c;
    // Bits above the low 24 are ignored: "80FF0000" is opaque red.
    c.setRgbF(((v >> 16) & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, (v & 255) / 255.0f, 1.0f);
    return c;
}

}  // namespace zv
