// The Squid-format access record and the metrics text format.
#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "metrics.h"
#include "squid_log.h"

namespace {

// Every record uses the same time, client, size, method, URL, peer and type, so only the codes,
// the status and the user differ between cases.
LogEntry entry(int cachecode, int peercode, int status) {
    LogEntry e;
    e.start = {1700000000, 123456};
    e.client = "10.0.0.7";
    e.set_cachecode(cachecode);
    e.set_peercode(peercode);
    e.status = status;
    e.size = 4096;
    e.method = "GET";
    e.url = "http://example.test/a";
    e.peer = "example.test";
    e.mime = "text/html";
    return e;
}

// CC_TCP_CONNECTION_FAILED is written as TCP_MISS, and status 7 is padded to "007". The
// expectations are substrings, so "HIER_NONE/" does not show whether a host follows. An empty user
// becomes "-", and a blank or newline in the user is percent-escaped.
TEST(SquidRecord, FieldsCodesAndEscaping) {
    struct Case {
        int cachecode, peercode, status;
        std::string user, expected_codes, expected_user;
    } cases[] = {
        {CC_TCP_MISS, PC_DIRECT, 200, "-", "TCP_MISS/200 4096", "- HIER_DIRECT/example.test"},
        {CC_TCP_HIT, PC_NONE, 304, "bob", "TCP_HIT/304 4096", "bob HIER_NONE/example.test"},
        {CC_UNSPECIFIED, PC_NONE, 7, "-", "NONE/007 4096", "- HIER_NONE/"},
        {CC_TCP_CONNECTION_FAILED, PC_CLOEST_DIRECT, 503, "-", "TCP_MISS/503 4096", "- HIER_CLOSEST_DIRECT/"},
        // a blank or control byte would shift or break the columns
        {CC_TCP_DENIED, PC_DIRECT, 403, "ann smith\n", "TCP_DENIED/403 4096", "ann%20smith%0A HIER_DIRECT/"},
        {CC_TCP_MISS, PC_DIRECT, 200, "", "TCP_MISS/200", "- HIER_DIRECT/"},
    };
    for (const Case& c : cases) {
        LogEntry e = entry(c.cachecode, c.peercode, c.status);
        e.user = c.user;
        const std::string line = squid_record(e);
        SCOPED_TRACE(line);
        // rfind with position 0 is a starts-with test: the time 1700000000 with 123456 is written
        // with three decimals, as ".123".
        EXPECT_EQ(line.rfind("1700000000.123 ", 0), 0u);
        EXPECT_EQ(line.back(), '\n');
        // The only newline is the final one, so the escaped user cannot split the record.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_NE(line.find(" 10.0.0.7 " + c.expected_codes), std::string::npos);
        EXPECT_NE(line.find(" GET http://example.test/a " + c.expected_user), std::string::npos);
        EXPECT_NE(line.find(" text/html\n"), std::string::npos);
    }
}

// access_log_format is global: an unknown name returns false and keeps the previous value, and the
// test ends by setting it back to native.
TEST(SquidRecord, FormatOption) {
    EXPECT_TRUE(access_log_format_set("squid"));
    EXPECT_EQ(access_log_format, AccessLogFormat::squid);
    EXPECT_FALSE(access_log_format_set("apache"));
    EXPECT_EQ(access_log_format, AccessLogFormat::squid);
    EXPECT_TRUE(access_log_format_set("native"));
    EXPECT_EQ(access_log_format, AccessLogFormat::native);
}

// A HELP and a TYPE line come first, then one line per sample. An empty label string writes no
// braces, and the label value gets its backslash, quote and newline escaped. 2^64 is printed as
// 1.8446744073709552e+19, while 3 and 0.25 appear as written.
TEST(MetricsText, FamilyLinesAndLabelEscaping) {
    std::string out;
    metrics_family(out, "quillrook_x_total", "counter", "Things.",
                   {{"filter=\"" + metrics_label_value("a\\b\"c\nd") + "\"", 3}, {"", 18446744073709551616.0}, {"", 0.25}});
    EXPECT_EQ(out,
              "# HELP quillrook_x_total Things.\n"
              "# TYPE quillrook_x_total counter\n"
              "quillrook_x_total{filter=\"a\\\\b\\\"c\\nd\"} 3\n"
              "quillrook_x_total 1.8446744073709552e+19\n"
              "quillrook_x_total 0.25\n");
}

}  // namespace
