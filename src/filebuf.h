// Filebuf: the growable byte buffer that holds message bodies, generated
// pages, header blocks, files and downloads, with gzip and deflate
// conversion for content encoding.
#pragma once

#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Largest body a decompression may produce unless the caller names another
// bound: a small compressed body must not be able to exhaust memory.
constexpr unsigned long FILEBUF_DECODE_CAP = 64UL * 1024 * 1024;

// Most content codings undone on one body: no sender needs more, and each
// layer is bounded by the decode cap on its own.
constexpr size_t CONTENT_CODINGS_MAX = 4;

enum class ContentCoding { gzip, deflate };

// The codings a Content-Encoding value lists, in the order they were
// applied; identity and empty members are left out. Nothing (nullopt) when
// the value names no coding at all or one that is neither gzip (x-gzip)
// nor deflate: such a body can only go on as it came.
std::optional<std::vector<ContentCoding>> content_codings(std::string_view content_encoding);

// Allocation granule and the most slack Resize keeps.
constexpr unsigned long FILEBUF_GRANULE = 65536;

// Output step of the zlib conversions.
constexpr unsigned long FILEBUF_ZLIB_STEP = 8192;

// Largest text one Addf appends is this minus one.
constexpr int FILEBUF_ADDF_AREA = 16384;

class Filebuf {
public:
    Filebuf() = default;
    ~Filebuf() = default;
    Filebuf(const Filebuf&) = delete;
    Filebuf& operator=(const Filebuf&) = delete;
    Filebuf(Filebuf&& other) noexcept;
    Filebuf& operator=(Filebuf&& other) noexcept;

    // Content: `len` bytes at `data()` (nullptr when nothing was ever
    // stored), not NUL-terminated; `size` bytes are allocated.
    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    unsigned long len() const { return len_; }
    unsigned long size() const { return size_; }
    std::string_view view() const { return {data_.get() ? data_.get() : "", len_}; }

    void Add(const char* src, unsigned long n);
    void Add(std::string_view text) { Add(text.data(), text.size()); }
    // printf-style append of at most FILEBUF_ADDF_AREA - 1 characters.
    void Addf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Resize(unsigned long n);
    void Shorten();
    // Removes the first n bytes and returns the new length.
    long Trim(unsigned long n);
    // Replaces the bytes [start, end) by str. An invalid range is logged and
    // leaves the content unchanged.
    void Replace(unsigned long start, unsigned long end, std::string_view str);
    // A new buffer with a copy of the content (not of `type`).
    std::unique_ptr<Filebuf> Dup() const;
    // Takes over other's content and leaves other empty; with nullptr just
    // empties this buffer. `type` is untouched.
    void Swap(Filebuf* other);

    long Save(int fd) const;
    int Save(const std::string& path) const;
    long Read(const std::string& path);

    // The content split at '\n' (a '\r' stays); a final '\n' gives no empty
    // last element.
    std::list<std::string> to_stack() const;

    // gzip != 0: gzip member; otherwise a raw deflate stream. 1 on success,
    // 0 on failure with the content unchanged.
    int Compress(int gzip);
    // gzip != 0: gzip member(s); otherwise deflate, raw or zlib-wrapped.
    // A result longer than cap is a failure. 1 on success, 0 on failure with
    // the content unchanged.
    int Uncompress(int gzip, unsigned long cap = FILEBUF_DECODE_CAP);

    // Content negotiation. Decode undoes every coding the response's
    // Content-Encoding lists, the last applied first, each layer's output
    // capped; 1 only when nothing is left to undo (the header may go),
    // otherwise 0 with the content unchanged: a coding it does not know,
    // more than CONTENT_CODINGS_MAX layers, or a layer that fails.
    int Decode(std::string_view content_encoding, unsigned long cap = FILEBUF_DECODE_CAP);
    // Encode compresses for the client unless the proxy forced the encoding
    // towards the origin, the client sent no Accept-Encoding or output
    // compression is not 1. On success content_encoding becomes "gzip" or
    // "deflate" and 1 is returned.
    int Encode(std::string_view accept_encoding, bool forced_encoding, int compressout,
               std::string& content_encoding);

    // Optional MIME type of the content; empty means "text/plain".
    std::string type;

private:
    struct FreeBlock {
        void operator()(char* p) const { std::free(p); }
    };
    void Reallocate(unsigned long n, int line, const char* func);
    int Inflate(int window_bits, unsigned long cap, Filebuf& out) const;

    std::unique_ptr<char, FreeBlock> data_;
    unsigned long len_ = 0;
    unsigned long size_ = 0;
};

// Logs a zlib failure code.
void zlib_error(int code);

struct z_stream_s;

// Compresses a body piece by piece as it passes: the output of every piece
// is flushed to a byte boundary, so that the receiver can decode all that
// was sent so far (a slow or endless body is readable as it comes).
class StreamDeflate {
public:
    // gzip: a gzip member; otherwise a zlib stream (HTTP's "deflate").
    explicit StreamDeflate(bool gzip);
    ~StreamDeflate();
    StreamDeflate(const StreamDeflate&) = delete;
    StreamDeflate& operator=(const StreamDeflate&) = delete;

    bool ok() const { return ok_; }
    // Appends the compressed, flushed form of the piece to out.
    bool Update(const char* data, unsigned long n, std::string& out);
    // Appends the end of the stream to out; nothing may follow.
    bool Finish(std::string& out);

private:
    bool Run(int flush, std::string& out);

    std::unique_ptr<z_stream_s> zs_;
    bool ok_ = false;
};

// Undoes the content codings of a body that arrives in pieces (every
// layer Decode would undo, read as Decode reads them), for filters that
// read a body while it is relayed. A body whose codings Decode would not
// undo passes through unchanged.
class StreamInflate {
public:
    using Sink = std::function<void(std::string_view decoded)>;

    explicit StreamInflate(std::string_view content_encoding);
    ~StreamInflate();
    StreamInflate(const StreamInflate&) = delete;
    StreamInflate& operator=(const StreamInflate&) = delete;

    // Hands the decoded bytes of the piece to sink, FILEBUF_ZLIB_STEP bytes
    // at most at a time. False once the data is broken: nothing more comes.
    bool Update(std::string_view piece, const Sink& sink);

private:
    class Layer;
    void Feed(size_t layer, std::string_view piece, const Sink& sink);

    std::vector<std::unique_ptr<Layer>> layers_;  // the last coding applied first
    bool ok_ = true;
};
