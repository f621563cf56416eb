// The host hash table: the key formula on signed bytes, case-insensitive
// look-ups, first insert kept, chain order, purge and expiry.
#include <gtest/gtest.h>

#include "hash.h"

// Values worked out by hand from: sum of c*20 + (c>>2) + (c>>4) + 8111.
TEST(HashKey, MatchesTheFormula) {
    EXPECT_EQ(hash_key(100000, "a"), 10081);   // 1940 + 24 + 6 + 8111
    EXPECT_EQ(hash_key(1000, "a"), 81);
    EXPECT_EQ(hash_key(256, "ab"), 214);       // 10081 + 10101 = 20182
    EXPECT_EQ(hash_key(100000, "A"), 9431);    // case-sensitive: 1300 + 16 + 4 + 8111
    EXPECT_EQ(hash_key(100000, "\xff"), 8089); // signed byte -1: -20 - 1 - 1 + 8111
    EXPECT_EQ(hash_key(100000, "\x80"), 5511); // signed byte -128: -2560 - 32 - 8 + 8111
    EXPECT_EQ(hash_key(7, ""), 0);
}

TEST(HashTable, InsertKeepsExistingEntryAndSearchIgnoresCase) {
    auto t = hash_create(13);
    HASH_ENTRY* first = hash_insert(t.get(), "host.example", std::make_shared<int>(1));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->stamp, 0);
    HASH_ENTRY* again = hash_insert(t.get(), "HOST.example", std::make_shared<int>(2));
    EXPECT_EQ(again, first);
    EXPECT_EQ(*static_cast<int*>(again->value.get()), 1);
    EXPECT_EQ(hash_search(t.get(), "Host.Example"), first);
    EXPECT_EQ(hash_search(t.get(), "other"), nullptr);
    EXPECT_EQ(hash_search(t.get(), nullptr), nullptr);
    EXPECT_EQ(hash_insert(t.get(), nullptr, std::make_shared<int>(3)), nullptr);
}

TEST(HashTable, ChainsKeepOrderAndPurgeExpire) {
    auto t = hash_create(1);  // one bucket: every key shares the chain
    for (const char* key : {"a", "b", "c"}) hash_insert(t.get(), key, std::make_shared<int>(0));
    ASSERT_EQ(t->buckets[0].size(), 3u);
    EXPECT_EQ(t->buckets[0].back().key, "c");

    hash_purge(t.get(), "b");
    EXPECT_EQ(hash_search(t.get(), "b"), nullptr);
    EXPECT_NE(hash_search(t.get(), "c"), nullptr);

    hash_search(t.get(), "a")->stamp = 1000;
    hash_search(t.get(), "c")->stamp = 1100;
    EXPECT_EQ(hash_expire(t.get(), 100, 1099), 0);  // 1000 > 999
    EXPECT_EQ(hash_expire(t.get(), 100, 1100), 1);  // 1000 <= 1000
    EXPECT_EQ(hash_search(t.get(), "a"), nullptr);
    EXPECT_NE(hash_search(t.get(), "c"), nullptr);
}
