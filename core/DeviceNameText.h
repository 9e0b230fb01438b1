#pragma once
#include <string>

namespace zv {

// A device's name comes from the device (lockdown's DeviceName, adb's model) and may hold
// anything: control characters, line breaks, bidirectional overrides, a megabyte of text. These
// turn it into what the user interface shows and what a log line keeps. Stateless; any thread.
class DeviceNameText {
  public:
    // Characters of a shown name at most; a longer name ends in an ellipsis.
    static constexpr int kShownCharacters = 64;

    // The name as rows, window titles and alerts show it: control, line-separator and
    // bidirectional formatting characters gone (a run of them between words becomes one space),
    // white space at both ends trimmed, at most kShownCharacters characters.
    static std::string shown(const std::string& raw);
    // The name as a log line keeps it: printable text as it is, everything else escaped
    // ("\n", "\x01", "\u202e"), bytes beyond the first kLoggedBytes counted, not written.
    static std::string logged(const std::string& raw);
    static constexpr size_t kLoggedBytes = 1024;
};

}  // namespace zv
