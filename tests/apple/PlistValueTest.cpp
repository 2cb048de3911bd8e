/*
 * Checks how property lists move between PlistValue, libplist nodes, and binary or XML bytes, and
 * how an app's info dictionary becomes a SharedApp. Hand-built values, nodes and files go in, and
 * the result is compared by its stored type, its text description or its refusal. Malformed or
 * oversized input has to come back as an empty optional, and the entity cases also run under a
 * memory ceiling. Where a libplist node is the source, it is freed before the value is read, so a
 * PlistValue must own everything it holds.
 */
#include "apple/PlistValue.h"

#include "BinaryPlist.h"
#include "MemoryCeiling.h"
#include "apple/PlistParser.h"
#include "apple/SharedApp.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

using apple::PlistValue;
using apple::SharedApp;

TEST(PlistValueTest, NodesCarryTextsDataBooleansAndCollectionsButNoNumbers)
{
    // One entry of each kind, so that a dropped number shows both in the dictionary ("count") and
    // inside an array (2.5). The empty byte array is there because it must stay data and not turn
    // into a missing value.
    const PlistValue value(PlistValue::Dictionary{
        {"name", "Notes"},
        {"count", 3},
        {"blob", QByteArray("\x01\x02", 2)},
        {"empty", QByteArray()},
        {"list", PlistValue::Array{"a", true, 2.5, PlistValue::Array{}}},
    });
    plist_t node = apple::plistNode(value);
    ASSERT_NE(node, nullptr);
    // Five entries went in and "count" is left out, which leaves four.
    EXPECT_EQ(plist_dict_get_size(node), 4u);
    EXPECT_EQ(plist_dict_get_item(node, "count"), nullptr);

    const PlistValue back = PlistValue::fromNode(node);
    plist_free(node);
    EXPECT_EQ(*back.value("name")->string(), "Notes");
    // std::get throws when the storage holds another type, so these lines check the kind as well
    // as the content.
    EXPECT_EQ(std::get<QByteArray>(back.value("blob")->storage()), QByteArray("\x01\x02", 2));
    EXPECT_EQ(std::get<QByteArray>(back.value("empty")->storage()), QByteArray());
    const PlistValue::Array &list = *back.value("list")->array();
    // The array had four elements: "a", true, 2.5 and an empty array. Without 2.5 the later ones
    // move down, so true stays at index 1 and the empty array moves from 3 to 2.
    ASSERT_EQ(list.size(), 3u) << "the number was left out";
    EXPECT_TRUE(*list[1].boolean());
    EXPECT_TRUE(list[2].array()->empty());

    // With a number or nothing at the top there is no node to make, so the result is null and
    // there is nothing to free.
    EXPECT_EQ(apple::plistNode(PlistValue(7)), nullptr);
    EXPECT_EQ(apple::plistNode(PlistValue()), nullptr);
}

TEST(PlistValueTest, ReadsEveryKindADeviceSendsAndPrintsOnOneLine)
{
    // The dictionary takes ownership of the nodes set into it, so the single plist_free below
    // releases them all.
    plist_t node = plist_new_dict();
    plist_dict_set_item(node, "Error", plist_new_string("Bad\nname \"x\""));
    plist_dict_set_item(node, "Code", plist_new_uint(42));
    plist_dict_set_item(node, "Real", plist_new_real(0.5));
    // libplist counts dates from the start of 2001, so zero seconds is 2001-01-01T00:00:00Z, as
    // expected below.
    plist_dict_set_item(node, "When", plist_new_date(0, 0));
    const PlistValue value = PlistValue::fromNode(node);
    plist_free(node);

    EXPECT_EQ(std::get<quint64>(value.value("Code")->storage()), 42u);
    EXPECT_EQ(std::get<double>(value.value("Real")->storage()), 0.5);
    EXPECT_EQ(std::get<QDateTime>(value.value("When")->storage()),
              QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(value.value("Missing"), nullptr);
    // Entries print in the order they were inserted, not sorted: "Error" comes before "Code". Line
    // breaks and quotes inside texts are escaped, which keeps the description on one line.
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
        // std::nullopt means the app is not listed.
        std::optional<SharedApp> expected;
    };
    // Sharing counts as on for Boolean true and for the texts "YES", "1" and "true", but not for
    // the number 1. The name is the display name, then the bundle name, then the bundle id, with
    // an empty display name passed over. The id must be a text but may be empty, in which case the
    // name is empty too.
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

TEST(PlistValueTest, DescriptionsCutLongTextsAndStopAfterSomeThousandCharacters)
{
    // The cut applies to dictionary keys too: the first 4,096 characters are kept, followed by the
    // full length.
    const QString longText(10000, QLatin1Char('a'));
    EXPECT_EQ(PlistValue(PlistValue::Dictionary{{longText, 1}}).description(),
              "[\"" + longText.left(4096) + "\"…(10000 characters): 1]");
    // Uncut, this would print ten million letters (100,000 texts of 100). Each text is short, so
    // it is the limit on the whole description that has to stop it, still closing the bracket.
    const QString many =
        PlistValue(PlistValue::Array(100000, PlistValue(QString(100, QLatin1Char('b'))))).description();
    EXPECT_LT(many.size(), 20000);
    EXPECT_TRUE(many.endsWith("…]"));
}

TEST(PlistParserTest, ReadsBothFormatsAndRefusesWhatIsMalformedOrPastItsLimits)
{
    using apple::PlistParser;
    using testing_support::BinaryPlist;

    // The builder's calls return object numbers, which arrays and dictionaries use to refer to one
    // another; bytes() takes the number of the root.
    BinaryPlist good;
    // A key read as a C string would end at the NUL and become "a", and the lookup below would
    // fail.
    const QString withNul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    const QByteArray binary = good.bytes(good.dictionary({{good.text(withNul), good.integer(7)}}));
    const std::optional<PlistValue> read = PlistParser::parse(binary);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<quint64>(read->value(withNul)->storage()), 7u);

    const std::optional<PlistValue> xml = PlistParser::parse(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><array><true/><integer>-1</integer>"
        "<data>AAE=</data><date>2001-01-01T00:00:00Z</date></array></dict></plist>");
    ASSERT_TRUE(xml);
    const PlistValue::Array &items = *xml->value("a")->array();
    ASSERT_EQ(items.size(), 4u);
    // Integers are stored unsigned, so -1 comes back as its 64-bit pattern, 2^64 - 1.
    EXPECT_EQ(std::get<quint64>(items[1].storage()), quint64(-1));
    EXPECT_EQ(std::get<QByteArray>(items[2].storage()), QByteArray("\0\1", 2));

    // Wraps an empty array `levels` times, giving levels + 1 arrays in all: 61 for the accepted
    // case, 1,001 for the refused one.
    auto nested = [](int levels) {
        BinaryPlist plist;
        int inner = plist.array({});
        for (int i = 0; i < levels; ++i)
            inner = plist.array({inner});
        return plist.bytes(inner);
    };
    EXPECT_TRUE(PlistParser::parse(nested(60)));
    BinaryPlist cycle;
    const int self = cycle.array({1}); // refers to itself
    const QByteArray looping = cycle.bytes(self);
    BinaryPlist wide;
    // Six rounds of an array naming the previous object 25 times: a handful of objects in the
    // file, but 25^6 = 244,140,625 texts once the references are followed.
    int shared = wide.text("x");
    for (int i = 0; i < 6; ++i)
        shared = wide.array(QList<int>(25, shared));
    // The offset table case rewrites the trailer's object count, the eight bytes that start 24
    // from the end, to 9, while the file holds three objects: the dictionary, its key and its
    // integer.
    const struct
    {
        const char *what;
        QByteArray bytes;
    } refused[] = {
        {"nested past the depth limit", nested(1000)},
        {"a reference to itself", looping},
        {"shared references naming 244 million values", wide.bytes(shared)},
        {"cut short", binary.left(binary.size() - 1)},
        {"more objects than the offset table holds",
         binary.left(binary.size() - 24) + QByteArray(7, '\0') + '\x09' + binary.right(16)},
        {"no plist", "hello"},
        {"XML with a raw NUL", QByteArray("<plist><string>a\0b</string></plist>", 36)},
        {"XML of two values", "<plist><true/><false/></plist>"},
        {"XML key without value", "<plist><dict><key>a</key></dict></plist>"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(PlistParser::parse(c.bytes));
    }
}

TEST(PlistParserTest, DeclaredEntitiesAreRefusedAndTextsCountAsTheyAreRead)
{
    using apple::PlistParser;
    const QByteArray doctype =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
        "\"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    // A DOCTYPE that only names the external DTD must still be accepted, and so must the
    // predefined &amp;, which needs no declaration. The comment inside the string adds nothing to
    // the text.
    const std::optional<PlistValue> real =
        PlistParser::parse(doctype + "<plist version=\"1.0\"><string>a &amp; b<!-- c --></string></plist>");
    ASSERT_TRUE(real) << "the declaration every real plist carries";
    EXPECT_EQ(*real->string(), "a & b");

    // Qt's reader lets each reference expand to some 4,000 letters, and counts no total: 20,000
    // references to an entity of 4,000 letters, nested from one of 40, are 160 MB of text.
    const QByteArray laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY a \"" +
                              QByteArray(40, 'l') + "\"><!ENTITY b \"" + QByteArray("&a;").repeated(10) +
                              "\"><!ENTITY c \"" + QByteArray("&b;").repeated(10) + "\">]><plist><string>" +
                              QByteArray("&c;").repeated(20000) + "</string></plist>";
    // Declaring is enough to be refused, even when the entity is never referenced.
    const struct
    {
        const char *what;
        QByteArray bytes;
    } refused[] = {
        {"one entity", "<!DOCTYPE plist [<!ENTITY a \"x\">]><plist><string>&a;</string></plist>"},
        {"an entity never used", "<!DOCTYPE plist [<!ENTITY a \"x\">]><plist><true/></plist>"},
        {"a parameter entity", "<!DOCTYPE plist [<!ENTITY % p \"x\">]><plist><true/></plist>"},
        {"a notation", "<!DOCTYPE plist [<!NOTATION n SYSTEM \"x\">]><plist><true/></plist>"},
        {"nested entities", laughs},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        const QByteArray bytes = c.bytes;
        // Refusal becomes 0 and success 1, so the exit code expected below is 0.
        const auto parse = [bytes] { return PlistParser::parse(bytes) ? 1 : 0; };
        // 64 MiB lies well below the 160 MB that the nested entities would expand to, so expanding
        // first and refusing afterwards would also fail the test.
        const testing_support::CeilingOutcome outcome =
            testing_support::runUnderMemoryCeiling(64 << 20, parse);
        EXPECT_FALSE(outcome.overCeiling) << outcome.peakBytes << " bytes held";
        EXPECT_EQ(outcome.exitCode, 0);
    }

    // Texts count against the byte budget (two bytes a letter) while they are read, pieces
    // between comments included.
    const PlistParser::Limits limits{.bytes = 20};
    // Ten letters at two bytes each use the 20 bytes exactly and pass; the eleventh letter in the
    // next case makes 22.
    EXPECT_TRUE(PlistParser::parse("<plist><string>abcde<!---->fghij</string></plist>", limits));
    EXPECT_FALSE(PlistParser::parse("<plist><string>abcde<!---->fghijk</string></plist>", limits));
    // The budget covers the whole document, not each text: 6 + 5 letters are 22 bytes, though
    // either string alone would fit.
    EXPECT_FALSE(PlistParser::parse(
        "<plist><array><string>abcdef</string><string>ghijk</string></array></plist>", limits));
}

TEST(PlistValueTest, NodesHoldingUPlus0000Convert)
{
    const QString withNul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    plist_t node = nullptr;
    testing_support::BinaryPlist plist;
    // The node is read from binary bytes because plist_new_string takes a NUL-terminated text and
    // could not carry the character.
    const QByteArray bytes = plist.bytes(plist.texts({{withNul, withNul}}));
    plist_from_bin(bytes.constData(), uint32_t(bytes.size()), &node);
    ASSERT_NE(node, nullptr);
    const PlistValue value = PlistValue::fromNode(node);
    plist_free(node);
    // Both the key and its text must keep all three characters, so the length has to come from the
    // node and not from a search for the terminator.
    ASSERT_NE(value.value(withNul), nullptr);
    EXPECT_EQ(*value.value(withNul)->string(), withNul);
}
