// A streaming HTML tag parser: response bytes go in as they arrive, element
// and text nodes come out as a tree, and a callback registered for a tag
// name sees each element of that name as soon as its tag is complete. It
// reads the markup of real pages, broken ones included, and never costs
// more than its bounds: past one it stops scanning for good.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct HtmlAttribute {
    std::string name;   // lower case
    std::string value;  // entities decoded
};

// An element (tag non-empty) or a text node. Siblings are linked both
// ways; a closed element holds the nodes up to its closing tag as children.
struct HtmlNode {
    HtmlNode* parent = nullptr;
    HtmlNode* previous = nullptr;
    HtmlNode* next = nullptr;
    HtmlNode* first_child = nullptr;
    int depth = 0;        // height of the subtree below (0: no children)
    bool closed = false;  // its closing tag was seen
    std::string tag;      // lower case; empty for a text node
    std::string text;     // text nodes
    std::vector<HtmlAttribute> attributes;

    bool is_element() const { return !tag.empty(); }
    // The value of the first attribute of that name (lower case), or null.
    const std::string* attribute(std::string_view name) const;
};

// What one stream may cost before it stops scanning.
struct HtmlLimits {
    size_t max_nodes = 20000;           // nodes kept
    size_t max_stored = 2u << 20;       // bytes of names, values and texts kept
    size_t max_tag = 32u << 10;         // one tag (or declaration) from '<' to '>'
    size_t max_walk = 1024;             // nodes a closing tag looks back at
    size_t max_walk_total = 4u << 20;   // nodes all closing tags look back at
    int max_depth = 64;                 // nesting a closing tag may build
};

// Which bound stopped the scan.
enum class HtmlStop { none, nodes, stored, tag, depth, walk };

// What a stream has done so far: the counters its bounds are checked on.
struct HtmlCounters {
    size_t bytes = 0;       // bytes fed
    size_t nodes = 0;       // nodes made
    size_t stored = 0;      // bytes kept in nodes
    size_t walk_steps = 0;  // nodes looked at by closing tags, in all
    size_t pending = 0;     // bytes held back for a tag not yet complete
    HtmlStop stopped = HtmlStop::none;
};

const char* html_stop_name(HtmlStop stop);

// An attribute value with its character references ("&amp;", "&#38;",
// "&#x26;", named ones) resolved as a browser resolves them.
std::string html_entities_decode(std::string_view text);

// What a stream's callbacks share, kept as long as the stream: its
// destructor runs when the document is done with.
struct HtmlStreamState {
    virtual ~HtmlStreamState() = default;
};

class HTMLStream {
public:
    using TagCallback = void (*)(HTMLStream& stream, const HtmlNode& node, void* data);

    explicit HTMLStream(HtmlLimits limits = {});
    HTMLStream(const HTMLStream&) = delete;
    HTMLStream& operator=(const HTMLStream&) = delete;

    // Registers fn for elements named `tag` (any case). The first
    // registration for a name stays; false when the name had one already.
    bool Callback(std::string_view tag, TagCallback fn, void* data);
    // Keeps `state` (the callbacks' data) until the stream is destroyed.
    void Keep(std::unique_ptr<HtmlStreamState> state) { kept_.push_back(std::move(state)); }
    // Feeds bytes; null (or n = 0 with flush) ends the document: text
    // still held becomes a node, an unfinished tag is dropped.
    void Add(const char* bytes, size_t n);
    void Flush() { Add(nullptr, 0); }

    const HtmlNode* root() const { return root_; }
    const HtmlCounters& counters() const { return counters_; }

private:
    enum class Mode { text, comment, raw };

    void scan();
    // Consumes input from pos_; false when more bytes are needed.
    bool scan_text();
    bool scan_comment();
    bool scan_raw();
    bool scan_markup();
    void text_add(std::string_view text);
    void element_open(std::string_view tag_text);
    void element_close(std::string_view name);
    HtmlNode* node_new();
    void link(HtmlNode* node);
    bool keep(size_t bytes);
    void stop(HtmlStop why);
    void compact();

    std::vector<std::unique_ptr<HtmlStreamState>> kept_;  // outlives the nodes and callbacks
    HtmlLimits limits_;
    HtmlCounters counters_;
    std::unordered_map<std::string, std::pair<TagCallback, void*>> callbacks_;
    std::vector<std::unique_ptr<HtmlNode>> nodes_;
    HtmlNode* root_ = nullptr;
    HtmlNode* current_ = nullptr;
    std::string buffer_;  // bytes not yet consumed start at pos_
    size_t pos_ = 0;
    Mode mode_ = Mode::text;
    std::string raw_end_;  // "</script" while inside a script's text
    bool flushing_ = false;
};
