/*
 * Translates interface text through Qt's translators, or returns the key without an application
 * object.
 */
#include "platform/Localize.h"

#include <QCoreApplication>

namespace zv {
std::string L(const std::string& key) {
    if (!QCoreApplication::instance()) return key;
    return QCoreApplication::translate("Zorvel", key.c_str()).toStdString();
}
}  // namespace zv
