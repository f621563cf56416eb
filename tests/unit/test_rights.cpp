// The rights and bypass bits against the section file: the access rule's
// lists are read by position (the n-th choice is bit n), so the file and
// the code must name the bits in the same order.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>
#include <vector>

#include "rights.h"
#include "test_support.h"

namespace {

// The choice names of one list under the access section's <select>.
std::vector<std::string> access_choices(const char* list) {
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.LoadFile((source_dir() + "/data/section.xml").c_str()), tinyxml2::XML_SUCCESS);
    std::vector<std::string> names;
    const tinyxml2::XMLElement* select =
        doc.RootElement() ? doc.RootElement()->FirstChildElement("access") : nullptr;
    select = select ? select->FirstChildElement("select") : nullptr;
    const tinyxml2::XMLElement* choices = select ? select->FirstChildElement(list) : nullptr;
    for (auto* e = choices ? choices->FirstChildElement() : nullptr; e; e = e->NextSiblingElement())
        names.emplace_back(e->Name());
    return names;
}

}  // namespace

TEST(Rights, BypassTableFollowsTheSectionFile) {
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(BYPASS_BITS); ++i) {
        EXPECT_EQ(BYPASS_BITS[i].bit, 1u << i) << BYPASS_BITS[i].choice;
        expected.emplace_back(BYPASS_BITS[i].choice);
    }
    EXPECT_EQ(access_choices("bypass_bits"), expected);
}

TEST(Rights, AccessBitsFollowTheSectionFile) {
    const std::vector<std::pair<std::string, uint32_t>> rights = {
        {"interface", ACCESS_INTERFACE}, {"proxy", ACCESS_PROXY},   {"transparent", ACCESS_TRANSPARENT},
        {"hostheader", ACCESS_HOST_HEADER}, {"connect", ACCESS_CONNECT}, {"bypass", ACCESS_BYPASS},
        {"urlcommands", ACCESS_URL_COMMANDS},
    };
    const std::vector<std::string> names = access_choices("access_rights");
    ASSERT_EQ(names.size(), rights.size());
    for (size_t i = 0; i < rights.size(); ++i) {
        EXPECT_EQ(names[i], rights[i].first);
        EXPECT_EQ(rights[i].second, 1u << i) << rights[i].first;
    }
}

// The letters users type: no letter for limits (0x400) or the URL
// blacklist (0x2000), and none in upper case.
TEST(Rights, LettersOfTheBypassCommand) {
    const std::pair<char, uint32_t> cases[] = {
        {'f', 0x1},  {'h', 0x2},  {'m', 0x4},   {'r', 0x8},   {'c', 0x10},  {'w', 0x20}, {'e', 0x40}, {'p', 0x80},
        {'k', 0x100}, {'d', 0x200}, {'a', 0x800}, {'i', 0x1000}, {'F', 0},     {'l', 0},    {'u', 0},    {'\0', 0},
    };
    for (const auto& [letter, bit] : cases) EXPECT_EQ(bypass_letter_bit(letter), bit) << letter;
}
