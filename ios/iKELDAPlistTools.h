#pragma once
#include <plist/plist.h>

#include <QVariant>
#include <optional>
#include <string>

namespace zv {

// Property lists of the device library as text and as Qt values.
class iKELDAPlistTools {
  public:
    // The node's XML form; none when there is none or it is empty.
    static std::optional<std::string> plistToString(plist_t plist);
    // The node read back from its XML form: arrays become QVariantList, dictionaries
    // QVariantMap, texts QString, integers qulonglong (negative ones qlonglong), reals double,
    // booleans bool, data QByteArray, dates QDateTime. An invalid QVariant when it does not read.
    static QVariant plistToArray(plist_t plist);
    // Reads an XML or binary property list; an invalid QVariant (and a log line) when it does not.
    static QVariant propertyListWithData(const std::string& bytes);
};

}  // namespace zv
