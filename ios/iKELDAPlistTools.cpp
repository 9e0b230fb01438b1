/*
 * Turns a libplist node into XML text, and property-list bytes into a tree of Qt values.
 * plistToArray joins the two: it writes the node as XML and parses that text again, so the tree
 * walked by toVariant is a separate one, freed afterwards, and the caller keeps its own node.
 * Failure gives an empty optional or an invalid QVariant.
 */
#include "ios/iKELDAPlistTools.h"

#include <QByteArray>
#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>
#include <cstdlib>

#include "platform/SystemLog.h"

namespace zv {

namespace {

// Seconds between 1970 and 2001, the epoch of property-list dates.
constexpr qint64 kPlistEpochOffset = 978307200;

// Child nodes are borrowed; only the root is freed, by propertyListWithData. The root has depth 0,
// so depths 0 to 64 are converted and a deeper node leaves an invalid QVariant in its place, which
// bounds the recursion.
QVariant toVariant(plist_t node, int depth) {
    if (!node || depth > 64) return {};
    switch (plist_get_node_type(node)) {
        case PLIST_ARRAY: {
            QVariantList list;
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; i++) list.append(toVariant(plist_array_get_item(node, i), depth + 1));
            return list;
        }
        case PLIST_DICT: {
            QVariantMap map;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                // A null key marks the end of the dictionary. Each key is a copy to be freed here,
                // while the value still belongs to the node.
                if (!key) break;
                map.insert(QString::fromUtf8(key), toVariant(value, depth + 1));
                free(key);
            }
            free(it);
            return map;
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            QVariant v = QString::fromUtf8(text ? text : "");
            free(text);
            return v;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return QVariant::fromValue<qulonglong>(v);
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return v;
        }
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return v != 0;
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            // QByteArray copies the bytes, zeros included, so the library's buffer can be freed
            // next.
            QVariant v = QByteArray(bytes, static_cast<qsizetype>(length));
            free(bytes);
            return v;
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // The 64-bit offset keeps the whole sum in 64 bits: sec 1 and usec 500000 give
            // 978307201 * 1000 + 500 = 978307201500 ms.
            return QDateTime::fromMSecsSinceEpoch((kPlistEpochOffset + sec) * 1000 + usec / 1000, Qt::UTC);
        }
        default:
            return {};
    }
}

}  // namespace

std::optional<std::string> iKELDAPlistTools::plistToString(plist_t plist) {
    if (!plist) return std::nullopt;
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(plist, &xml, &length);
    if (!xml || length == 0) {
        free(xml);
        return std::nullopt;
    }
    std::string text(xml, length);
    free(xml);
    return text;
}

QVariant iKELDAPlistTools::plistToArray(plist_t plist) {
    auto text = plistToString(plist);
    if (!text) return {};
    return propertyListWithData(*text);
}

QVariant iKELDAPlistTools::propertyListWithData(const std::string& bytes) {
    plist_t root = nullptr;
    // Empty input skips the parser: root stays null and the failure is logged with 0 bytes.
    if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) {
        SystemLog::log("Error: the data is not a property list (" + std::to_string(bytes.size()) + " bytes)");
        return {};
    }
    QVariant value = toVariant(root, 0);
    plist_free(root);
    return value;
}

}  // namespace zv
