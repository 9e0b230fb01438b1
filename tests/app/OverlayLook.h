#pragma once
// The not-connected overlay as a person sees it: which of its contents show, its picture and
// its status text.
#include <ostream>
#include <string>

#include "phone_window/ZVUnConnectView.h"

namespace zvtest {

struct Look {
    bool title, causes, status, button, bar;
    std::string picture, statusText;
    bool operator==(const Look&) const = default;
};

inline Look lookOf(const zv::ZVUnConnectView& v) {
    return Look{!v.textViewTitle->isHidden(), !v.textViewConnect->isHidden(), !v.textViewLoading->isHidden(),
                !v.buttonConnect->isHidden(), !v.progress->isHidden(),        v.imageConnect->image().name(),
                v.textViewLoading->text()};
}

inline std::ostream& operator<<(std::ostream& os, const Look& l) {
    return os << "title " << l.title << " causes " << l.causes << " status " << l.status << " button "
              << l.button << " bar " << l.bar << " " << l.picture << " '" << l.statusText << "'";
}

inline const Look kConnecting{false, false, true, false, false, "loading", "正在连接您的手机"};
inline const Look kNotConnected{true, true, false, true, false, "CONNECT_ERROR_1", "正在连接您的手机"};

}  // namespace zvtest
