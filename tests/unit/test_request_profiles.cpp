// Time windows (wrap-around, the minute boundary, each against absolute)
// and the request, response and time profile sections loaded through the
// real section file and loader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "http_header.h"
#include "log.h"
#include "process.h"
#include "request_profiles.h"
#include "section.h"
#include "test_support.h"

namespace {

// A moment of local time: weekday 0 = Sunday.
struct tm at(int month, int day, int weekday, int hour, int minute) {
    // tm_year counts from 1900, so 126 is 2026. tm_mon counts from 0. Nothing here normalizes the
    // fields, so the weekday given is used as is, even where it does not match the date.
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_wday = weekday;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

// A component that is set to the given value. Components left unset do not limit the window.
tm_partial::Component on(int value) { return {true, value}; }

struct WindowCase {
    const char* what;
    TimeWindow window;
    struct tm now;
    bool inside;
};

// The window is marked active, and the lambda sets its bounds. Its mode stays the TimeWindow
// default, which absolute() overrides.
TimeWindow each(void (*set)(tm_partial& from, tm_partial& to)) {
    TimeWindow w;
    w.active = true;
    set(w.from, w.to);
    return w;
}

TimeWindow absolute(void (*set)(tm_partial& from, tm_partial& to)) {
    TimeWindow w = each(set);
    // In absolute mode, from and to are read as one continuous span rather than as ranges tested
    // field by field.
    w.each = false;
    return w;
}

TEST(TimeWindow, EachAbsoluteWrapAndMinuteBoundary) {
    // With minutes unset, the end hour includes all of its minutes, so Friday 17:59 is inside and
    // 18:00 is not.
    const TimeWindow office = each([](tm_partial& f, tm_partial& t) {
        f.weekday = on(1), t.weekday = on(5), f.hour = on(9), t.hour = on(17);
    });
    // A from value above the to value wraps past midnight: 22:00 through 6:59.
    const TimeWindow night = each([](tm_partial& f, tm_partial& t) { f.hour = on(22), t.hour = on(6); });
    // Wraps over the week: Friday through Monday.
    const TimeWindow weekend = each([](tm_partial& f, tm_partial& t) { f.weekday = on(5), t.weekday = on(1); });
    // Once minutes are set, the end minute is inclusive: 17:15 is inside and 17:16 is not.
    const TimeWindow half_hours = each([](tm_partial& f, tm_partial& t) {
        f.hour = on(9), f.minute = on(30), t.hour = on(17), t.minute = on(15);
    });
    const TimeWindow late = each([](tm_partial& f, tm_partial& t) {
        f.hour = on(22), f.minute = on(30), t.hour = on(6), t.minute = on(15);
    });
    // Only minutes are set, so the window repeats every hour and wraps: :50 through :10.
    const TimeWindow top_of_hour = each([](tm_partial& f, tm_partial& t) { f.minute = on(50), t.minute = on(10); });
    // Month 11 is December. The span wraps over the new year: December 24 to January 2.
    const TimeWindow holidays = absolute([](tm_partial& f, tm_partial& t) {
        f.month = on(11), f.day = on(24), t.month = on(0), t.day = on(2);
    });
    // week_abs and week_each share their bounds. Wednesday 3:00 is inside the single span but
    // fails each's separate hour range of 9 to 17.
    const TimeWindow week_abs = absolute([](tm_partial& f, tm_partial& t) {
        f.weekday = on(1), f.hour = on(9), t.weekday = on(5), t.hour = on(17);
    });
    const TimeWindow week_each = each([](tm_partial& f, tm_partial& t) {
        f.weekday = on(1), f.hour = on(9), t.weekday = on(5), t.hour = on(17);
    });
    const WindowCase cases[] = {
        {"office Mon 9:00", office, at(0, 5, 1, 9, 0), true},
        {"office Fri 17:59", office, at(0, 9, 5, 17, 59), true},
        {"office Fri 18:00", office, at(0, 9, 5, 18, 0), false},
        {"office Mon 8:59", office, at(0, 5, 1, 8, 59), false},
        {"office Sat noon", office, at(0, 10, 6, 12, 0), false},
        {"night 22:00", night, at(0, 1, 4, 22, 0), true},
        {"night 3:00", night, at(0, 1, 4, 3, 0), true},
        {"night 6:59", night, at(0, 1, 4, 6, 59), true},
        {"night 7:00", night, at(0, 1, 4, 7, 0), false},
        {"night 21:59", night, at(0, 1, 4, 21, 59), false},
        {"weekend Fri", weekend, at(0, 9, 5, 12, 0), true},
        {"weekend Sun", weekend, at(0, 11, 0, 12, 0), true},
        {"weekend Mon", weekend, at(0, 12, 1, 12, 0), true},
        {"weekend Tue", weekend, at(0, 13, 2, 12, 0), false},
        {"weekend Thu", weekend, at(0, 15, 4, 12, 0), false},
        {"9:30-17:15 at 9:29", half_hours, at(0, 1, 4, 9, 29), false},
        {"9:30-17:15 at 9:30", half_hours, at(0, 1, 4, 9, 30), true},
        {"9:30-17:15 at 17:15", half_hours, at(0, 1, 4, 17, 15), true},
        {"9:30-17:15 at 17:16", half_hours, at(0, 1, 4, 17, 16), false},
        {"22:30-6:15 at 22:29", late, at(0, 1, 4, 22, 29), false},
        {"22:30-6:15 at 22:30", late, at(0, 1, 4, 22, 30), true},
        {"22:30-6:15 at 6:15", late, at(0, 1, 4, 6, 15), true},
        {"22:30-6:15 at 6:16", late, at(0, 1, 4, 6, 16), false},
        {":50-:10 at :55", top_of_hour, at(0, 1, 4, 13, 55), true},
        {":50-:10 at :05", top_of_hour, at(0, 1, 4, 13, 5), true},
        {":50-:10 at :30", top_of_hour, at(0, 1, 4, 13, 30), false},
        {"holidays Dec 30", holidays, at(11, 30, 3, 12, 0), true},
        {"holidays Jan 1", holidays, at(0, 1, 4, 12, 0), true},
        {"holidays Jan 3", holidays, at(0, 3, 6, 12, 0), false},
        {"holidays Dec 23", holidays, at(11, 23, 3, 12, 0), false},
        // absolute: one span from Monday 9:00 to Friday 17:59
        {"absolute Wed 3:00", week_abs, at(0, 7, 3, 3, 0), true},
        {"each Wed 3:00", week_each, at(0, 7, 3, 3, 0), false},
        {"absolute Mon 8:59", week_abs, at(0, 5, 1, 8, 59), false},
        {"absolute Fri 17:59", week_abs, at(0, 9, 5, 17, 59), true},
        {"absolute Fri 18:00", week_abs, at(0, 9, 5, 18, 0), false},
        {"no ranges", TimeWindow{}, at(5, 5, 5, 5, 5), true},
    };
    // A default TimeWindow is not active and contains every moment.
    for (const WindowCase& c : cases) EXPECT_EQ(c.window.contains(c.now), c.inside) << c.what;
}

// ---- the sections ----

class ProfileSectionsTest : public SectionFileTest {
protected:
    void SetUp() override {
        // If the base setup fails, this stops before the sections are created.
        ASSERT_NO_FATAL_FAILURE(SectionFileTest::SetUp());
        request = std::make_unique<Request_Profiles_Section>();
        response = std::make_unique<Response_Profiles_Section>();
        times = std::make_unique<Time_Profiles_Section>();
    }
    void TearDown() override {
        // Sections are released in the reverse order of their creation, before the base teardown
        // runs.
        times.reset();
        response.reset();
        request.reset();
        SectionFileTest::TearDown();
    }
    // The sections' elements as the whole configuration.
    void load(const std::string& body) {
        std::string error;
        // The loader returns 0 on success. Otherwise it fills error, which is shown on failure.
        ASSERT_EQ(load_config("<quillrook>" + body + "</quillrook>", error), 0) << error;
    }
    static std::string joined(const StringList& l) {
        std::string s;
        // Comma-joined in list order without spaces. An empty list gives an empty string.
        for (const std::string& e : l) s += (s.empty() ? "" : ",") + e;
        return s;
    }
    std::unique_ptr<Request_Profiles_Section> request;
    std::unique_ptr<Response_Profiles_Section> response;
    std::unique_ptr<Time_Profiles_Section> times;
};

std::string rule(const char* element, const std::string& fields) {
    // Every rule is enabled and logged, with an empty comment. Only the condition and action
    // fields differ.
    return std::string("<") + element + "><enabled>true</enabled><comment/><log>true</log>" + fields + "</" +
           element + ">";
}

TEST_F(ProfileSectionsTest, RequestRulesTestEveryConditionAndChain) {
    // Rules run in order, and later ones see earlier results. The second rule needs upload and
    // adds bigpost only at 100 bytes or more: 10 bytes gives "upload", 200 gives "upload,bigpost".
    // The bot rule removes ref again. The referer pattern matches a host in a different case.
    load("<reqProfiles><enabled>true</enabled>" +
         rule("reqProfile", "<methods>POST</methods><add_profiles>upload</add_profiles>") +
         rule("reqProfile", "<profiles>upload</profiles><min_size active=\"true\">100</min_size>"
                            "<add_profiles>bigpost</add_profiles>") +
         rule("reqProfile", "<referer>example\\.org</referer><add_profiles>ref</add_profiles>") +
         rule("reqProfile", "<user_agent>bot</user_agent><remove_profiles>ref</remove_profiles>") +
         rule("reqProfile", "<ports>8080</ports><add_profiles>alt</add_profiles>") +
         rule("reqProfile", "<ports>80</ports><protocols>http</protocols><host>^b\\.test$</host>"
                            "<add_profiles>web</add_profiles>") +
         rule("reqProfile", "<header>\\nX-Test: yes</header><add_profiles>hdr</add_profiles>") +
         rule("reqProfile", "<host>^shop\\.</host><file>^/cart</file><add_profiles>cart,upload</add_profiles>") +
         "</reqProfiles>");
    struct Case {
        const char* head;
        const char* profiles;
    };
    const Case cases[] = {
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", ""},
        {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 10\r\n\r\n", "upload"},
        {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 200\r\n\r\n", "upload,bigpost"},
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nReferer: http://EXAMPLE.org/\r\n\r\n", "ref"},
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nReferer: http://example.org/\r\nUser-Agent: a bot\r\n\r\n",
         ""},
        {"GET http://a.test:8080/ HTTP/1.1\r\nHost: a.test:8080\r\n\r\n", "alt"},
        {"GET / HTTP/1.1\r\nHost: a.test:8080\r\n\r\n", "alt"},  // origin form: the Host header's port
        {"GET / HTTP/1.1\r\nHost: b.test\r\n\r\n", "web"},       // or the scheme's
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Test: yes\r\n\r\n", "hdr"},
        {"GET http://shop.test/cart?x=1 HTTP/1.1\r\nHost: shop.test\r\n\r\n", "cart,upload"},
        {"GET http://shop.test/list HTTP/1.1\r\nHost: shop.test\r\n\r\n", ""},
    };
    for (const Case& t : cases) {
        CONNECTION_T c;
        // The request line and headers are parsed into the connection. Both the profile and its
        // conditions read from them.
        c.request = http_header_parse_request(t.head, -1);
        ASSERT_TRUE(c.request) << t.head;
        // Cart needs both the host and the file pattern, so /list on the same host gets nothing.
        // Its two added names are kept in the order given.
        do_request_profile(&c);
        EXPECT_EQ(joined(c.request_profiles), t.profiles) << t.head;
    }
}

TEST_F(ProfileSectionsTest, ResponseRulesByTypeFramingAndLength) {
    // "either" matches chunked and length-framed responses alike, while "chunked" matches only
    // chunked ones. 1K rules out the 5000-byte page and admits the 10-byte one.
    load("<respProfiles><enabled>true</enabled>" +
         rule("respProfile", "<chunked>either</chunked><add_profiles>any</add_profiles>") +
         rule("respProfile", "<content_type>^text/html</content_type><add_profiles>page</add_profiles>") +
         rule("respProfile", "<chunked>chunked</chunked><add_profiles>stream</add_profiles>") +
         rule("respProfile", "<chunked>either</chunked><max_size active=\"true\">1K</max_size>"
                             "<add_profiles>small</add_profiles>") +
         "</respProfiles>");
    struct Case {
        const char* head;
        const char* profiles;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n", "any,page"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "any,small"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "any,stream,small"},  // no length: not tested
    };
    for (const Case& t : cases) {
        CONNECTION_T c;
        c.response = http_header_parse_response(t.head);
        ASSERT_TRUE(c.response) << t.head;
        do_response_profile(&c);
        EXPECT_EQ(joined(c.response_profiles), t.profiles) << t.head;
    }
}

TEST_F(ProfileSectionsTest, TimeRulesReadTheirRangesAndMode) {
    // Weekday 1–5 with hour 9–17, tested each field alone. Hour 22–6 wraps past midnight. The
    // third rule runs only after night has been added.
    load("<timeProfiles><enabled>true</enabled>" +
         rule("timeProfile", "<weekday active=\"true\">1,5</weekday><hour active=\"true\">9,17</hour>"
                             "<time_match>each</time_match><add_profiles>work</add_profiles>") +
         rule("timeProfile", "<hour active=\"true\">22,6</hour><time_match>each</time_match>"
                             "<add_profiles>night</add_profiles>") +
         rule("timeProfile", "<profiles>night</profiles><remove_profiles>work</remove_profiles>"
                             "<add_profiles>late</add_profiles>") +
         "</timeProfiles>");
    struct Case {
        struct tm now;
        const char* profiles;
    };
    // Wednesday 18:00 falls past the hour range, and Saturday 10:00 falls outside the weekdays. At
    // 23:00, night leads to late, and work was never added.
    const Case cases[] = {
        {at(0, 7, 3, 10, 0), "work"},
        {at(0, 7, 3, 17, 59), "work"},
        {at(0, 7, 3, 18, 0), ""},
        {at(0, 10, 6, 10, 0), ""},
        {at(0, 7, 3, 23, 0), "night,late"},
    };
    for (const Case& t : cases) {
        CONNECTION_T c;
        // The time is passed in, so results do not depend on the clock.
        times->time_profiles_update(&c, t.now);
        EXPECT_EQ(joined(c.time_profiles), t.profiles) << t.now.tm_wday << " " << t.now.tm_hour;
    }
}

TEST_F(ProfileSectionsTest, SwitchedOffSectionAddsNothing) {
    // A rule with no conditions would match any time, so the empty list shows that the
    // switched-off section is skipped.
    load("<timeProfiles><enabled>false</enabled>" + rule("timeProfile", "<add_profiles>always</add_profiles>") +
         "</timeProfiles>");
    CONNECTION_T c;
    times->time_profiles_update(&c, at(0, 1, 4, 12, 0));
    EXPECT_TRUE(c.time_profiles.empty());
    // Loading again with the section on, and reusing the same connection, now adds the
    // unconditional rule's profile.
    load("<timeProfiles><enabled>true</enabled>" + rule("timeProfile", "<add_profiles>always</add_profiles>") +
         "</timeProfiles>");
    times->time_profiles_update(&c, at(0, 1, 4, 12, 0));
    EXPECT_EQ(joined(c.time_profiles), "always");
}

TEST_F(ProfileSectionsTest, PatternThatDoesNotCompileRefusesTheLoad) {
    std::string error;
    // A pattern that fails to compile makes the whole load fail. The error names the section that
    // held it.
    EXPECT_NE(load_config("<quillrook><reqProfiles><enabled>true</enabled>" +
                              rule("reqProfile", "<host>(unclosed</host>") + "</reqProfiles></quillrook>",
                          error),
              0);
    EXPECT_NE(error.find("reqProfiles"), std::string::npos) << error;
}

}  // namespace
