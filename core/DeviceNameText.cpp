/*
 * Both functions cap the bytes they read, decode them as UTF-8 and walk whole code points, so a
 * huge name costs no more than its cap. One drops and collapses characters for display, the other
 * escapes them for a log. They share the two character tests below and keep nothing between calls.
 */
#include "core/DeviceNameText.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <cstdio>

namespace zv {

namespace {

// Characters that reorder or hide the text around them, or break it into lines.
bool isFormatting(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

// The upper bound leaves out 0xA0, the no-break space: shown() tests for it separately and
// logged() writes it unescaped.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// No name is longer than this many bytes worth reading: the rest can never be shown.
constexpr size_t kReadBytes = DeviceNameText::kShownCharacters * 4 * 4;

}  // namespace

std::string DeviceNameText::shown(const std::string& raw) {
    const QString text = QString::fromUtf8(raw.data(), static_cast<qsizetype>(std::min(raw.size(), kReadBytes)));
    std::u32string kept;
    bool gap = false;
    for (char32_t c : text.toUcs4()) {
        if (isControl(c) || isFormatting(c) || c == U' ' || c == 0xA0 || c == 0x3000) {
            gap = true;
            continue;
        }
        // A gap is written only once another character follows it, which trims both ends: "
        // a\n\nb " gives "a b".
        if (gap && !kept.empty()) kept += U' ';
        gap = false;
        kept += c;
        if (kept.size() > kShownCharacters) break;
    }
    // 64 characters stay whole; more are cut to 63 plus the ellipsis. Input beyond kReadBytes may
    // leave fewer kept characters, hence the min below, which stops resize from padding with
    // zeros.
    if (kept.size() > kShownCharacters || (raw.size() > kReadBytes && !kept.empty())) {
        // The ellipsis takes the place of the last character.
        kept.resize(std::min<size_t>(kept.size(), kShownCharacters - 1));
        while (!kept.empty() && kept.back() == U' ') kept.pop_back();
        kept += char32_t(0x2026);
    }
    return QString::fromUcs4(kept.data(), static_cast<qsizetype>(kept.size())).toStdString();
}

std::string DeviceNameText::logged(const std::string& raw) {
    const size_t length = std::min(raw.size(), kLoggedBytes);
    const QString text = QString::fromUtf8(raw.data(), static_cast<qsizetype>(length));
    std::string out;
    char buffer[16];
    for (char32_t c : text.toUcs4()) {
        // Doubling the backslash keeps a name that really holds "\n" as two characters apart from
        // an escaped line feed.
        if (c == U'\\') {
            out += "\\\\";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
            out += buffer;
        } else if (isControl(c) || isFormatting(c)) {
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out += QString::fromUcs4(&c, 1).toStdString();
        }
    }
    if (raw.size() > length) out += "... (" + std::to_string(raw.size()) + " bytes)";
    return out;
}

}  // namespace zv
