// The bound on property-list nesting: every list read in the process, by the device library or
// by us, is refused when it nests deeper than PlistNesting::kMostLevels, whatever its form, and
// trees of any depth are measured and freed without recursion.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstring>
#include <string>

#include "ios/PlistNesting.h"

using namespace zv;

namespace {

std::string nestedXml(int depth) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    for (int i = 0; i < depth; i++) s += "<array>";
    for (int i = 0; i < depth; i++) s += "</array>";
    return s + "</plist>\n";
}

void bigEndian(std::string* out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Arrays nested `depth` deep as a binary list; with `circle`, the innermost refers to the
// outermost.
std::string nestedBinary(int depth, bool circle = false) {
    std::string s = "bplist00";
    std::vector<uint64_t> offsets;
    for (int i = 0; i < depth; i++) {
        offsets.push_back(s.size());
        const bool innermost = i == depth - 1;
        if (innermost && !circle) {
            s.push_back(static_cast<char>(0xA0));
        } else {
            s.push_back(static_cast<char>(0xA1));
            bigEndian(&s, innermost ? 0 : i + 1, 4);
        }
    }
    const uint64_t table = s.size();
    for (uint64_t o : offsets) bigEndian(&s, o, 4);
    s.append(6, '\0');
    s.push_back(4);
    s.push_back(4);
    bigEndian(&s, depth, 8);
    bigEndian(&s, 0, 8);
    bigEndian(&s, table, 8);
    return s;
}

plist_t parse(const std::string& bytes, bool binary) {
    plist_t node = nullptr;
    if (binary)
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    else
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    return node;
}

}  // namespace

TEST(PlistNesting, TheProcessReadsListsThroughTheBound) { EXPECT_TRUE(PlistNesting::guardsActive()); }

// Each form, at depths around the bound and far beyond it (a depth that overflows a thread's
// stack in the library's own recursion).
TEST(PlistNesting, ListsDeeperThanTheBoundAreRefusedInEitherForm) {
    const int most = PlistNesting::kMostLevels;
    struct Case {
        int depth;
        bool accepted;
    };
    const Case cases[] = {{1, true}, {12, true}, {most, true}, {most + 1, false}, {400000, false}};
    for (bool binary : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(binary ? "binary " : "XML ") + std::to_string(c.depth));
            const std::string bytes = binary ? nestedBinary(c.depth) : nestedXml(c.depth);
            if (binary) {
                EXPECT_EQ(PlistNesting::binaryDepth(bytes.data(), bytes.size(), 1 << 30), c.depth);
            }
            const uint64_t refusedBefore = PlistNesting::refusedOnThisThread();
            plist_t node = parse(bytes, binary);
            EXPECT_EQ(node != nullptr, c.accepted);
            EXPECT_EQ(PlistNesting::refusedOnThisThread() - refusedBefore, c.accepted ? 0u : 1u);
            if (node) {
                EXPECT_EQ(PlistNesting::treeDepth(node), c.depth);
                plist_free(node);
            }
        }
    }
}

TEST(PlistNesting, ABinaryListThatRefersInACircleIsRefused) {
    const std::string bytes = nestedBinary(3, true);
    EXPECT_EQ(PlistNesting::binaryDepth(bytes.data(), bytes.size()), -1);
    EXPECT_EQ(parse(bytes, true), nullptr);
}

TEST(PlistNesting, WideAndSharedListsAreNoDeeperThanTheyAre) {
    // A dictionary of many arrays, one binary object referred to from many places, and bytes
    // that are no binary list at all.
    plist_t dict = plist_new_dict();
    for (int i = 0; i < 2000; i++) {
        plist_t inner = plist_new_array();
        plist_array_append_item(inner, plist_new_string("x"));
        plist_dict_set_item(dict, ("k" + std::to_string(i)).c_str(), inner);
    }
    EXPECT_EQ(PlistNesting::treeDepth(dict), 2);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    EXPECT_EQ(PlistNesting::binaryDepth(bin, length), 2);
    plist_t back = parse(std::string(bin, length), true);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(plist_dict_get_size(back), 2000u);
    plist_free(back);
    free(bin);
    plist_free(dict);
    EXPECT_EQ(PlistNesting::binaryDepth("bplist00", 8), 0);
    EXPECT_EQ(PlistNesting::binaryDepth("not a list at all, not at all, not at all", 41), 0);
}

TEST(PlistNesting, TreesOfAnyDepthAreMeasuredAndFreedWithoutRecursion) {
    plist_t root = plist_new_array();
    plist_t last = root;
    for (int i = 1; i < 400000; i++) {
        plist_t next = plist_new_array();
        plist_array_append_item(last, next);
        last = next;
    }
    EXPECT_EQ(PlistNesting::treeDepth(root, 1 << 30), 400000);
    EXPECT_EQ(PlistNesting::treeDepth(root), PlistNesting::kMostLevels + 1);
    PlistNesting::freeTree(root);
}
