#pragma once
#include <QColor>
#include <string>

namespace zv {

// Colours from hexadecimal texts such as the enclosure colour an iOS device reports.
class NSColorHex {
  public:
    // "#RRGGBB" or "RRGGBB" (leading white space and "0x" accepted); no digits give opaque black;
    // only the lowest 24 bits of the value count.
    static QColor colorFromHexadecimalValue(const std::string& text);
};

}  // namespace zv
