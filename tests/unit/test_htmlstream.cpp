// The streaming HTML parser: tags and attributes as real pages write them
// (quoting, case, comments, scripts, broken tags, entities), the same tree
// whatever the pieces the bytes arrive in, the bounds on hostile pages;
// and the links of a page made absolute for the prefetch queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "htmlstream.h"
#include "prefetch.h"

namespace {

// Every element in document order as "tag a=v b=w", text nodes as "'text'",
// with one '.' per level of nesting.
void outline(const HtmlNode* node, int level, std::vector<std::string>& out) {
    for (; node; node = node->next) {
        std::string line(static_cast<size_t>(level), '.');
        if (node->is_element()) {
            line += node->tag;
            for (const HtmlAttribute& a : node->attributes) line += " " + a.name + "=" + a.value;
        } else {
            line += "'" + node->text + "'";
        }
        out.push_back(line);
        outline(node->first_child, level + 1, out);
    }
}

std::vector<std::string> parse(const std::string& html, size_t piece = 0) {
    HTMLStream stream;
    if (piece == 0) piece = html.size() ? html.size() : 1;
    for (size_t at = 0; at < html.size(); at += piece)
        stream.Add(html.data() + at, std::min(piece, html.size() - at));
    stream.Flush();
    std::vector<std::string> out;
    outline(stream.root(), 0, out);
    return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(HtmlStream, TagsAsPagesWriteThem) {
    struct Case {
        const char* name;
        const char* html;
        Lines expected;
    } cases[] = {
        {"double, single and no quotes", R"(<img src="a b.png" alt='x "y"' width=10>)",
         {"img src=a b.png alt=x \"y\" width=10"}},
        {"'>' and '=' inside a quoted value", R"(<a href="/q?a=1&b=>2" title='1>0'>t</a>)",
         {"a href=/q?a=1&b=>2 title=1>0", ".'t'"}},
        {"names in any case", R"(<IMG SRC="/A.PNG"><Script SRC=/s.js></SCRIPT>)",
         {"img src=/A.PNG", "script src=/s.js"}},
        {"entities decoded in values", R"(<a href="/x?a=1&amp;b=2&#38;c=&#x33;&lt;&bogus;&">)",
         {"a href=/x?a=1&b=2&c=3<&bogus;&"}},
        {"boolean attribute keeps the next pair", R"(<img ismap src="/m.png">)", {"img ismap= src=/m.png"}},
        {"self-closing and void elements take no children", R"(<p><br/><img src=a>x</p>)",
         {"p", ".br", ".img src=a", ".'x'"}},
        {"comments hide tags", "<!-- <img src=hidden> -- > still --><img src=shown>", {"img src=shown"}},
        {"declarations and instructions make no node", "<!DOCTYPE html><?xml version=1?><b>t</b>", {"b", ".'t'"}},
        {"script text is not markup", "<script>if (a<b) document.write('<img src=x>');</script><img src=y>",
         {"script", ".'if (a<b) document.write('<img src=x>');'", "img src=y"}},
        {"a lone '<' is text", "a < b <3 c", {"'a < b <3 c'"}},
        {"blank text between tags makes no node", "<ul>\n  <li>one</li>\n  <li>two</li>\n</ul>",
         {"ul", ".li", "..'one'", ".li", "..'two'"}},
        {"unclosed elements stay siblings", "<div><p>a<p>b</div>", {"div", ".p", ".'a'", ".p", ".'b'"}},
        {"a stray closing tag is ignored", "</em><b>x</b></i>", {"b", ".'x'"}},
        {"unfinished tag at the end is dropped", "<b>x</b><img src=\"/never", {"b", ".'x'"}},
        {"a '<' without a name is text", "< >x<=y>", {"'< >x<=y>'"}},
        // a '>' inside a quote the tag's end took but no value began
        {"a stray '>' inside a tag", R"(<b="><i x="</s.png/>)", {"b \"= <i= x=</s.png/"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.html), c.expected) << c.name;
        // The tree does not depend on where the bytes were cut.
        for (size_t piece : {1, 2, 3, 7}) EXPECT_EQ(parse(c.html, piece), c.expected) << c.name << " / " << piece;
    }
}

TEST(HtmlStream, CallbackSeesEachElementOfItsName) {
    HTMLStream stream;
    std::vector<std::string> seen;
    auto record = [](HTMLStream&, const HtmlNode& node, void* data) {
        const std::string* src = node.attribute("src");
        static_cast<std::vector<std::string>*>(data)->push_back(node.tag + ":" + (src ? *src : "-"));
    };
    EXPECT_TRUE(stream.Callback("IMG", record, &seen));
    EXPECT_FALSE(stream.Callback("img", record, nullptr));  // the first registration stays
    EXPECT_TRUE(stream.Callback("script", record, &seen));
    const std::string html = "<IMG src=1><b><img src=2></b><script src=3>var i='<img src=4>'</script><!--<img src=5>-->";
    for (char ch : html) stream.Add(&ch, 1);
    stream.Flush();
    EXPECT_EQ(seen, (std::vector<std::string>{"img:1", "img:2", "script:3"}));
}

TEST(HtmlStream, HostilePagesStopAtTheBounds) {
    struct Case {
        const char* name;
        std::string html;
        HtmlStop stop;
    } cases[] = {
        {"100,000 unclosed tags", [] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "<div>";
             return s;
         }(), HtmlStop::nodes},
        {"100,000 nested and closed tags", [] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "<b>";
             for (int i = 0; i < 100000; ++i) s += "</b>";
             return s;
         }(), HtmlStop::nodes},
        {"nesting deeper than the bound", [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "<i>";
             for (int i = 0; i < 200; ++i) s += "</i>";
             return s;
         }(), HtmlStop::depth},
        {"a tag that never ends", "<img src=\"" + std::string(1 << 20, 'a'), HtmlStop::tag},
        {"text past the byte bound", std::string(3u << 20, 'x'), HtmlStop::stored},
        {"100,000 closing tags of nothing open", [] {
             std::string s = "<p>";
             for (int i = 0; i < 5000; ++i) s += "<br>";
             for (int i = 0; i < 100000; ++i) s += "</i>";
             return s;
         }(), HtmlStop::walk},
    };
    for (const Case& c : cases) {
        HTMLStream stream;
        for (size_t at = 0; at < c.html.size(); at += 4096)
            stream.Add(c.html.data() + at, std::min<size_t>(4096, c.html.size() - at));
        stream.Flush();
        const HtmlCounters& n = stream.counters();
        const HtmlLimits limits;
        EXPECT_EQ(n.stopped, c.stop) << c.name;
        EXPECT_EQ(n.bytes, c.html.size()) << c.name;
        EXPECT_LE(n.nodes, limits.max_nodes) << c.name;
        EXPECT_LE(n.stored, limits.max_stored) << c.name;
        EXPECT_LE(n.pending, limits.max_tag) << c.name;
        EXPECT_LE(n.walk_steps, limits.max_walk_total + limits.max_walk) << c.name;
    }
}

TEST(HtmlEntities, Decode) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a&amp;b", "a&b"},     {"&lt;&gt;&quot;&apos;", "<>\"'"}, {"&#65;&#x42;&#X43;", "ABC"},
        {"&#233;", "\xc3\xa9"}, {"&#0;", "\xef\xbf\xbd"},          {"&amp", "&amp"},
        {"&#;&#x;", "&#;&#x;"}, {"&unknown;", "&unknown;"},        {"&#65", "A"},
        {"?a=1&copy=2&amp;b", "?a=1&copy=2&b"},
    };
    for (const Case& c : cases) EXPECT_EQ(html_entities_decode(c.in), c.out) << c.in;
}

TEST(PrefetchLink, ResolvedAgainstThePage) {
    URL page;
    page.proto = "http";
    page.host = "h.test";
    page.port = 8080;
    page.file = "/dir/sub/page.html?x=1";
    struct Case {
        const char* value;
        const char* expected;  // null: not queued
    } cases[] = {
        {"/a.png", "http://h.test:8080/a.png"},
        {"b.png", "http://h.test:8080/dir/sub/b.png"},
        {"../c.png", "http://h.test:8080/dir/c.png"},
        {"./../../../../d.png", "http://h.test:8080/d.png"},
        {"  e f.png#frag ", "http://h.test:8080/dir/sub/e%20f.png"},
        {"?y=2", "http://h.test:8080/dir/sub/page.html?y=2"},
        {"//cdn.test/x/../lib.js", "http://cdn.test:80/lib.js"},
        {"HTTP://Other.Test:81/p?q=a/../b", "http://other.test:81/p?q=a/../b"},
        {"img.php?a=1:2", "http://h.test:8080/dir/sub/img.php?a=1:2"},
        {"https://secure.test/x.png", nullptr},
        {"mailto:someone@h.test", nullptr},
        {"javascript:alert(1)", nullptr},
        {"data:image/png;base64,AAAA", nullptr},
        {"http://user:secret@h.test/x", nullptr},
        {"#top", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::optional<URL> url = prefetch_link_resolve(page, c.value);
        if (!c.expected) {
            EXPECT_FALSE(url) << c.value;
            continue;
        }
        ASSERT_TRUE(url) << c.value;
        EXPECT_EQ(url_create(*url), c.expected) << c.value;
    }
}

TEST(PrefetchAddress, OwnAndInternalAddressesRefused) {
    struct Case {
        const char* address;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", false},  {"127.9.9.9", false}, {"169.254.169.254", false}, {"0.0.0.0", false},
        {"224.0.0.1", false},  {"255.255.255.255", false}, {"192.0.2.10", true},  {"8.8.8.8", true},
        {"::1", false}, {"::", false}, {"fe80::1", false}, {"ff02::1", false}, {"::ffff:127.0.0.1", false},
        {"::ffff:169.254.169.254", false}, {"2001:db8::1", true}, {"::ffff:192.0.2.10", true},
    };
    for (const Case& c : cases) {
        std::optional<IpAddress> a = ip_parse(c.address);
        ASSERT_TRUE(a) << c.address;
        EXPECT_EQ(prefetch_address_allowed(*a, 80), c.allowed) << c.address;
    }
}
