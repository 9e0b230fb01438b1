#pragma once
#include <string>

namespace zv {
// Looks a user-interface text up in the localisation tables, with the Chinese text itself as
// the key; the key comes back unchanged when there is no translation.
std::string L(const std::string& key);
}  // namespace zv
