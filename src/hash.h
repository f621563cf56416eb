// String-keyed hash table with time-based expiry (DNS cache, link sets).
// hash_key also names cache files on disk, so its formula must not change.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct HASH_ENTRY {
    time_t stamp = 0;              // set by the user; hash_expire compares it
    std::string key;               // owned copy
    std::shared_ptr<void> value;   // owned; released with the entry
    int spare = 0;
};

struct HASH_TABLE {
    int size = 0;
    std::vector<std::list<HASH_ENTRY>> buckets;  // new entries at the end
};

// Sum over the key's (signed) bytes c of c*20 + (c>>2) + (c>>4) + 8111,
// wrapped to 32 bits, modulo n. Case-sensitive.
int hash_key(int n, std::string_view key);
// n buckets (n < 1 is a fatal assertion).
std::unique_ptr<HASH_TABLE> hash_create(int n);
// Entry whose key equals key ignoring case; null when absent.
HASH_ENTRY* hash_search(HASH_TABLE* t, const char* key);
// Existing entry (the new value is released) or a new one {stamp 0}.
HASH_ENTRY* hash_insert(HASH_TABLE* t, const char* key, std::shared_ptr<void> value);
// Unlinks and frees the entry with this key, if any.
void hash_purge(HASH_TABLE* t, const char* key);
// Removes entries stamped at or before now - age; returns the count.
int hash_expire(HASH_TABLE* t, time_t age, time_t now = time(nullptr));
void hash_destroy(std::unique_ptr<HASH_TABLE> t);
