// Which sections a slave takes (-S, -E) and the signature of a master's
// document: it holds only for the same key, time and body.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "document_time.h"
#include "globals.h"

#include "sync.h"
#include "sync_key.h"

TEST(SyncSections, OnlyAndExceptListsIgnoringCase) {
    struct Case {
        const char* name;
        const char* only;
        const char* except;
        bool selected;
    } cases[] = {
        {"general", "", "", true},
        {"general", "general,url-filtering", "", true},
        {"URL-Filtering", "general,url-filtering", "", true},
        {"access", "general,url-filtering", "", false},
        {"network", "", "network", false},
        {"network", "", "Access,NETWORK", false},
        {"general", "general", "general", false},
        {"gen", "general", "", false},  // whole names only
    };
    for (const Case& c : cases)
        EXPECT_EQ(sync_section_selected(c.name, c.only, c.except), c.selected) << c.name << " " << c.only << "/" << c.except;
}

TEST(SyncSignature, HoldsOnlyForTheSameKeyTimeAndBody) {
    const std::string key(64, 'a'), other(64, 'b');
    const std::string time = "Sun, 13 Dec 2026 10:00:00 GMT", body = "<quillrook><general/></quillrook>\n";
    const std::string signature = sync_signature(key, time, body);
    EXPECT_EQ(signature.rfind("hmac-sha256=", 0), 0u);
    EXPECT_EQ(signature.size(), 12u + 64u);
    EXPECT_TRUE(sync_signature_valid(key, signature, time, body));
    EXPECT_FALSE(sync_signature_valid(other, signature, time, body));
    EXPECT_FALSE(sync_signature_valid(key, signature, "Sun, 13 Dec 2026 10:00:01 GMT", body));
    EXPECT_FALSE(sync_signature_valid(key, signature, time, body.substr(0, body.size() - 1)));
    EXPECT_FALSE(sync_signature_valid(key, signature.substr(0, signature.size() - 1), time, body));
    EXPECT_FALSE(sync_signature_valid(key, "", time, body));
}

// A slave compares times to the second: two changes in one second must
// still give two times, or the second change never reaches it.
TEST(DocumentTime, EveryChangeIsLaterThanTheLast) {
    documentsynctime.store(time(nullptr));
    const time_t first = documentsynctime.load();
    document_changed();
    const time_t second = documentsynctime.load();
    document_changed();
    EXPECT_LT(first, second);
    EXPECT_LT(second, documentsynctime.load());
}
