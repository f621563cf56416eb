// String-keyed hash table (see hash.h).
#include "hash.h"

#include <cstdint>

#include "globals.h"
#include "misc.h"

// Adds c*20 + (c>>2) + (c>>4) + 8111 for each byte, then reduces modulo n. For "A" (65):
// 1300+16+4+8111 = 9431, so n=10 gives bucket 1. An n of zero or less gives 0.
int hash_key(int n, std::string_view key) {
    uint32_t sum = 0;  // unsigned so that overflow wraps instead of being undefined
    for (char ch : key) {
        // Bytes above 127 become negative, so the sum does not depend on whether plain char is
        // signed.
        int c = static_cast<signed char>(ch);
        sum += static_cast<uint32_t>(c * 20 + (c >> 2) + (c >> 4) + 8111);
    }
    return n > 0 ? static_cast<int>(sum % static_cast<uint32_t>(n)) : 0;
}

std::unique_ptr<HASH_TABLE> hash_create(int n) {
    if (n < 1) fatal_assert("src/hash", 32, __func__);
    auto t = std::make_unique<HASH_TABLE>();
    t->size = n;
    t->buckets.resize(static_cast<size_t>(n));
    return t;
}

HASH_ENTRY* hash_search(HASH_TABLE* t, const char* key) {
    if (t == nullptr) fatal_assert("src/hash", 60, __func__);
    if (key == nullptr) return nullptr;
    // The bucket comes from the case-sensitive hash, but keys are compared ignoring case.
    for (HASH_ENTRY& e : t->buckets[hash_key(t->size, key)])
        if (iequals(e.key, key)) return &e;
    return nullptr;
}

HASH_ENTRY* hash_insert(HASH_TABLE* t, const char* key, std::shared_ptr<void> value) {
    if (t == nullptr) fatal_assert("src/hash", 80, __func__);
    if (key == nullptr) return nullptr;
    // A key already present keeps its entry, and the passed value is released.
    if (HASH_ENTRY* existing = hash_search(t, key)) return existing;
    auto& chain = t->buckets[hash_key(t->size, key)];
    chain.push_back(HASH_ENTRY{0, key, std::move(value), 0});
    // Entries live in a std::list, so this pointer stays valid until the entry is purged or
    // expired.
    return &chain.back();
}

void hash_purge(HASH_TABLE* t, const char* key) {
    if (t == nullptr) fatal_assert("src/hash", 110, __func__);
    if (key == nullptr) return;
    auto& chain = t->buckets[hash_key(t->size, key)];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if (iequals(it->key, key)) {
            // An entry found without a value is a fatal assertion.
            if (!it->value) fatal_assert("src/hash", 118, __func__);
            chain.erase(it);
            return;
        }
    }
}

int hash_expire(HASH_TABLE* t, time_t age, time_t now) {
    if (t == nullptr) fatal_assert("src/hash", 135, __func__);
    int removed = 0;
    for (auto& chain : t->buckets) {
        removed += static_cast<int>(
            std::erase_if(chain, [&](const HASH_ENTRY& e) { return e.stamp <= now - age; }));
    }
    return removed;
}

// The table is freed when t leaves scope, and a null table is fatal.
void hash_destroy(std::unique_ptr<HASH_TABLE> t) {
    if (!t) fatal_assert("src/hash", 160, __func__);
}
