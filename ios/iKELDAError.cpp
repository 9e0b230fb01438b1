/*
 * Turns an error into text: its description alone, or a log form such as Error Domain=D Code=5 "x"
 * UserInfo={NSLocalizedDescription=x}.
 */
#include "ios/iKELDAError.h"

namespace zv {

std::string iKELDAError::localizedDescription() const {
    auto it = userInfo_.find(kLocalizedDescriptionKey);
    return it == userInfo_.end() ? std::string() : it->second;
}

std::string iKELDAError::description() const {
    std::string s = "Error Domain=" + domain_ + " Code=" + std::to_string(code_);
    // With no texts the form ends here: domain D and code 5 give Error Domain=D Code=5 "(null)".
    if (userInfo_.empty()) return s + " \"(null)\"";
    auto it = userInfo_.find(kLocalizedDescriptionKey);
    if (it != userInfo_.end()) s += " \"" + it->second + "\"";
    s += " UserInfo={";
    bool first = true;
    for (const auto& [k, v] : userInfo_) {
        s += (first ? "" : ", ") + k + "=" + v;
        first = false;
    }
    return s + "}";
}

std::string describe(const std::optional<iKELDAError>& error) {
    return error ? error->description() : std::string("(null)");
}

}  // namespace zv
