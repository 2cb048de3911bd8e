#include "apple/PlistValue.h"

#include "apple/SharedApp.h"

#include <gtest/gtest.h>

using apple::PlistValue;
using apple::SharedApp;

TEST(PlistValueTest, NodesCarryTextsDataBooleansAndCollectionsButNoNumbers)
{
    const PlistValue value(PlistValue::Dictionary{
        {"name", "Notes"},
        {"count", 3},
        {"blob", QByteArray("\x01\x02", 2)},
        {"empty", QByteArray()},
        {"list", PlistValue::Array{"a", true, 2.5, PlistValue::Array{}}},
    });
    plist_t node = apple::plistNode(value);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(plist_dict_get_size(node), 4u);
    EXPECT_EQ(plist_dict_get_item(node, "count"), nullptr);

    const PlistValue back = PlistValue::fromNode(node);
    plist_free(node);
    EXPECT_EQ(*back.value("name")->string(), "Notes");
    EXPECT_EQ(std::get<QByteArray>(back.value("blob")->storage()), QByteArray("\x01\x02", 2));
    EXPECT_EQ(std::get<QByteArray>(back.value("empty")->storage()), QByteArray());
    const PlistValue::Array &list = *back.value("list")->array();
    ASSERT_EQ(list.size(), 3u) << "the number was left out";
    EXPECT_TRUE(*list[1].boolean());
    EXPECT_TRUE(list[2].array()->empty());

    EXPECT_EQ(apple::plistNode(PlistValue(7)), nullptr);
    EXPECT_EQ(apple::plistNode(PlistValue()), nullptr);
}

TEST(PlistValueTest, ReadsEveryKindADeviceSendsAndPrintsOnOneLine)
{
    plist_t node = plist_new_dict();
    plist_dict_set_item(node, "Error", plist_new_string("Bad\nname \"x\""));
    plist_dict_set_item(node, "Code", plist_new_uint(42));
    plist_dict_set_item(node, "Real", plist_new_real(0.5));
    plist_dict_set_item(node, "When", plist_new_date(0, 0));
    const PlistValue value = PlistValue::fromNode(node);
    plist_free(node);

    EXPECT_EQ(std::get<quint64>(value.value("Code")->storage()), 42u);
    EXPECT_EQ(std::get<double>(value.value("Real")->storage()), 0.5);
    EXPECT_EQ(std::get<QDateTime>(value.value("When")->storage()),
              QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(value.value("Missing"), nullptr);
    EXPECT_EQ(value.description(),
              QStringLiteral("[\"Error\": \"Bad\\nname \\\"x\\\"\", \"Code\": 42, \"Real\": 0.5, "
                             "\"When\": 2001-01-01T00:00:00Z]"));
    EXPECT_EQ(PlistValue(PlistValue::Dictionary{}).description(), "[:]");
    EXPECT_TRUE(PlistValue::fromNode(nullptr).isNone());
}

TEST(SharedAppTest, ListsOnlyAppsThatShareAndNamesThemByTheFirstNonEmptyName)
{
    struct Case
    {
        const char *what;
        PlistValue::Dictionary info;
        std::optional<SharedApp> expected;
    };
    const Case cases[] = {
        {"Boolean true, display name",
         {{"CFBundleIdentifier", "com.a"}, {"CFBundleDisplayName", "Alpha"}, {"UIFileSharingEnabled", true}},
         SharedApp{"com.a", "Alpha"}},
        {"text YES in capitals",
         {{"CFBundleIdentifier", "com.a"}, {"CFBundleName", "Bundle"}, {"UIFileSharingEnabled", "YES"}},
         SharedApp{"com.a", "Bundle"}},
        {"text 1, empty display name falls to the bundle name",
         {{"CFBundleIdentifier", "com.a"},
          {"CFBundleDisplayName", ""},
          {"CFBundleName", "Bundle"},
          {"UIFileSharingEnabled", "1"}},
         SharedApp{"com.a", "Bundle"}},
        {"no names: the bundle id",
         {{"CFBundleIdentifier", "com.a"}, {"UIFileSharingEnabled", "true"}},
         SharedApp{"com.a", "com.a"}},
        {"empty bundle id is accepted",
         {{"CFBundleIdentifier", ""}, {"UIFileSharingEnabled", true}},
         SharedApp{"", ""}},
        {"text no", {{"CFBundleIdentifier", "com.a"}, {"UIFileSharingEnabled", "no"}}, std::nullopt},
        {"false", {{"CFBundleIdentifier", "com.a"}, {"UIFileSharingEnabled", false}}, std::nullopt},
        {"a number", {{"CFBundleIdentifier", "com.a"}, {"UIFileSharingEnabled", 1}}, std::nullopt},
        {"missing", {{"CFBundleIdentifier", "com.a"}}, std::nullopt},
        {"bundle id not a text", {{"CFBundleIdentifier", 5}, {"UIFileSharingEnabled", true}}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SharedApp::fromInfo(PlistValue(c.info)), c.expected);
    }
}
