// Property lists of the device library as text and as Qt values.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <QVariantList>
#include <QVariantMap>

#include "ios/iKELDAPlistTools.h"

using zv::iKELDAPlistTools;

// One array of pages, one dictionary on the page and one value of each kind, so that each
// conversion is checked by its own key.
TEST(PlistTools, IconStateLikeNodeReadsBackAsListsAndMaps) {
    plist_t root = plist_new_array();
    plist_t page = plist_new_array();
    plist_t app = plist_new_dict();
    // Setting or appending a node hands it to its container. The single plist_free(root) at the
    // end therefore releases the whole tree, and freeing a child as well would free it twice.
    plist_dict_set_item(app, "bundleIdentifier", plist_new_string("com.zorvel.demo"));
    plist_dict_set_item(app, "displayName", plist_new_string("演示"));
    plist_dict_set_item(app, "iconModDate", plist_new_uint(42));
    plist_dict_set_item(app, "scale", plist_new_real(2.5));
    plist_dict_set_item(app, "hidden", plist_new_bool(1));
    plist_dict_set_item(app, "blob", plist_new_data("ab", 2));
    plist_array_append_item(page, app);
    plist_array_append_item(root, page);

    auto text = iKELDAPlistTools::plistToString(root);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("<plist"), std::string::npos);

    QVariant value = iKELDAPlistTools::plistToArray(root);
    // These two checks must stop the test, because pages[0] below may not be used on an empty
    // list.
    ASSERT_EQ(value.typeId(), QMetaType::QVariantList);
    QVariantList pages = value.toList();
    ASSERT_EQ(pages.size(), 1);
    // value(0) gives an invalid QVariant for an empty page, so a lost dictionary shows up as
    // failed comparisons and not as a crash.
    QVariantMap item = pages[0].toList().value(0).toMap();
    EXPECT_EQ(item["bundleIdentifier"].toString(), "com.zorvel.demo");
    EXPECT_EQ(item["displayName"].toString(), QString::fromUtf8("演示"));
    EXPECT_EQ(item["iconModDate"].toULongLong(), 42u);
    EXPECT_DOUBLE_EQ(item["scale"].toDouble(), 2.5);
    EXPECT_TRUE(item["hidden"].toBool());
    EXPECT_EQ(item["blob"].toByteArray(), QByteArray("ab"));
    plist_free(root);
}

// The QVariant functions report failure as an invalid value, plistToString as an empty optional.
TEST(PlistTools, NothingAndGarbageGiveNothing) {
    EXPECT_FALSE(iKELDAPlistTools::plistToString(nullptr).has_value());
    EXPECT_FALSE(iKELDAPlistTools::plistToArray(nullptr).isValid());
    EXPECT_FALSE(iKELDAPlistTools::propertyListWithData("not a plist <<<").isValid());
    EXPECT_FALSE(iKELDAPlistTools::propertyListWithData("").isValid());
}
