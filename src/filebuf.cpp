// Filebuf: growable byte buffer with gzip and deflate conversion.
#include "filebuf.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "globals.h"
#include "mem.h"
#include "log.h"

namespace {

// Result of Inflate when the output outgrew its cap (not a zlib code).
constexpr int INFLATE_CAP_EXCEEDED = -100;

// zlib window bits: raw stream, zlib wrapper, gzip wrapper.
constexpr int WINDOW_RAW = -15;
constexpr int WINDOW_ZLIB = 15;
// With 16 added to the 15 window bits, zlib expects and checks a gzip wrapper; the negative value
// means a bare deflate stream with no wrapper at all.
constexpr int WINDOW_GZIP = 15 + 16;

// Fixed gzip member header: deflate, no flags, mtime 0, no extra flags, Unix.
constexpr unsigned char GZIP_HEADER[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x03};

// Rounds up to a multiple of FILEBUF_GRANULE: if the granule were 4096, 5000 would give 8192 and
// 4096 would stay 4096.
unsigned long round_up_granule(unsigned long n) {
    return (n + FILEBUF_GRANULE - 1) / FILEBUF_GRANULE * FILEBUF_GRANULE;
}

// A two-byte zlib header: method 8, window at most 32 KiB, check bits valid.
bool has_zlib_header(std::string_view in) {
    // Example: the common header 0x78 0x9c has method 8 and window code 7, and 0x789c = 30876 = 31
    // × 996, so it passes; a raw stream whose first two bytes happen to pass as well is handled by
    // the retry in Uncompress.
    if (in.size() < 2) return false;
    unsigned cmf = static_cast<unsigned char>(in[0]);
    unsigned flg = static_cast<unsigned char>(in[1]);
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

bool contains_nocase(std::string_view haystack, std::string_view needle) {
    // An empty needle matches at the start, so the result is then true; otherwise any
    // case-insensitive occurrence counts, so "X-GZIP" contains "gzip".
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                          });
    return it != haystack.end();
}

// Feeds at most UINT_MAX bytes per call: zlib counts in uInt.
void refill_input(z_stream& zs, const unsigned char*& next, unsigned long& left) {
    // Does nothing while zlib still holds unread input, so the next/left cursor advances only once
    // the previous slice is used up; inputs above UINT_MAX bytes go in as several slices.
    if (zs.avail_in != 0 || left == 0) return;
    uInt n = static_cast<uInt>(std::min<unsigned long>(left, UINT_MAX));
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = n;
    next += n;
    left -= n;
}

struct InflateStream {
    z_stream zs{};
    int init_rc;
    // init_rc records whether inflateInit2 succeeded; the destructor calls inflateEnd only in that
    // case.
    explicit InflateStream(int window_bits) { init_rc = inflateInit2(&zs, window_bits); }
    ~InflateStream() {
        if (init_rc == Z_OK) inflateEnd(&zs);
    }
};

struct DeflateStream {
    z_stream zs{};
    int init_rc;
    // Level 9 and memory level 9 with a raw window: no wrapper is written, so Compress adds the
    // gzip header and trailer itself, and its deflate output is a bare stream.
    DeflateStream() { init_rc = deflateInit2(&zs, 9, Z_DEFLATED, WINDOW_RAW, 9, Z_DEFAULT_STRATEGY); }
    ~DeflateStream() {
        if (init_rc == Z_OK) deflateEnd(&zs);
    }
};

}  // namespace

void zlib_error(int code) {
    // Only logs; the code itself is returned by the callers, which decide what a failure means.
    switch (code) {
    case Z_NEED_DICT: putlog(QLOG_ERROR, "zlib: dictionary error"); break;
    case Z_BUF_ERROR: putlog(QLOG_ERROR, "zlib: buffer error"); break;
    case Z_MEM_ERROR: putlog(QLOG_ERROR, "zlib: memory error"); break;
    case Z_DATA_ERROR: putlog(QLOG_ERROR, "zlib: data error"); break;
    case Z_STREAM_ERROR: putlog(QLOG_ERROR, "zlib: stream error"); break;
    default: putlog(QLOG_ERROR, "zlib: unknown error %d", code); break;
    }
}

Filebuf::Filebuf(Filebuf&& other) noexcept
    : type(std::move(other.type)), data_(std::move(other.data_)), len_(other.len_), size_(other.size_) {
    // The source keeps no block and reads as empty, so both objects never own the same memory.
    other.len_ = other.size_ = 0;
}

Filebuf& Filebuf::operator=(Filebuf&& other) noexcept {
    // Self-assignment is skipped; otherwise the lengths would be zeroed after moving the block
    // onto itself.
    if (this != &other) {
        type = std::move(other.type);
        data_ = std::move(other.data_);
        len_ = other.len_;
        size_ = other.size_;
        other.len_ = other.size_ = 0;
    }
    return *this;
}

void Filebuf::Reallocate(unsigned long n, int line, const char* func) {
    // realloc keeps the old contents up to the smaller size and has already taken over the old
    // block, so data_ gives up the old pointer before taking the new one; a failed realloc goes to
    // allocation_failed with this location.
    char* block = static_cast<char*>(std::realloc(data_.get(), n));
    if (!block) allocation_failed(n, "src/filebuf", line, func);
    data_.release();
    data_.reset(block);
    size_ = n;
}

void Filebuf::Resize(unsigned long n) {
    // A zero length keeps the allocated block, so a buffer emptied and refilled does not
    // reallocate.
    if (n == 0) {
        len_ = 0;
        return;
    }
    // The block is replaced only when missing, too small, or more than one granule larger than
    // needed: if the granule were 4096 and the size 8192, any n from 4096 to 8192 keeps the block.
    if (!data_ || size_ < n || size_ > n + FILEBUF_GRANULE)
        Reallocate(round_up_granule(n), __LINE__, __func__);
    len_ = n;
}

void Filebuf::Add(const char* src, unsigned long n) {
    if (n == 0) return;
    unsigned long old = len_;
    // Catches an n so large that old + n wraps around unsigned long.
    QR_ASSERT(old + n > old);
    Resize(old + n);
    std::memcpy(data_.get() + old, src, n);
}

void Filebuf::Addf(const char* fmt, ...) {
    char area[FILEBUF_ADDF_AREA];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the whole text would have, so a longer text is cut to
    // FILEBUF_ADDF_AREA - 1 bytes; an error or an empty result adds nothing.
    int n = std::vsnprintf(area, sizeof area, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    Add(area, std::min<unsigned long>(static_cast<unsigned long>(n), sizeof area - 1));
}

void Filebuf::Shorten() {
    // Gives back the slack left by granule rounding; an empty buffer is left alone rather than
    // reallocated to zero bytes.
    if (len_ > 0 && len_ < size_) Reallocate(len_, __LINE__, __func__);
}

long Filebuf::Trim(unsigned long n) {
    // Drops the first n bytes by moving the rest to the front; n equal to the length empties the
    // buffer without a move. Returns the new length.
    QR_ASSERT(n <= len_);
    if (n > 0 && n < len_) std::memmove(data_.get(), data_.get() + n, len_ - n);
    Resize(len_ - n);
    return static_cast<long>(len_);
}

void Filebuf::Replace(unsigned long start, unsigned long end, std::string_view str) {
    // A range outside the content is logged and the buffer left unchanged.
    if (start > end || end > len_) {
        putlog(QLOG_ERROR, "Filebuf::Replace: range %lu-%lu outside %lu bytes", start, end, len_);
        return;
    }
    unsigned long old_len = len_;
    unsigned long tail = old_len - end;
    unsigned long new_len = old_len - (end - start) + str.size();
    // Order matters: when growing, the block is enlarged before the tail moves right; when
    // shrinking, the tail moves left before the block is cut. Example: length 10, replacing 2..4
    // with "abcde" gives 13 bytes, the 6-byte tail moving from offset 4 to 7.
    if (new_len > old_len) {
        Resize(new_len);
        std::memmove(data_.get() + start + str.size(), data_.get() + end, tail);
    } else if (new_len < old_len) {
        std::memmove(data_.get() + start + str.size(), data_.get() + end, tail);
        Resize(new_len);
    }
    if (!str.empty()) std::memcpy(data_.get() + start, str.data(), str.size());
}

std::unique_ptr<Filebuf> Filebuf::Dup() const {
    auto copy = std::make_unique<Filebuf>();
    // An empty source gives an empty copy; the case is only logged.
    if (len_ == 0) {
        putlog(QLOG_ERROR, "duplicated a 0 size Filebuf");
        return copy;
    }
    copy->Add(data_.get(), len_);
    return copy;
}

void Filebuf::Swap(Filebuf* other) {
    // Not an exchange: this buffer's block is freed and other's taken over, leaving other empty; a
    // null other just empties this buffer.
    if (!other) {
        data_.reset();
        len_ = size_ = 0;
        return;
    }
    data_ = std::move(other->data_);
    len_ = other->len_;
    size_ = other->size_;
    other->len_ = other->size_ = 0;
}

long Filebuf::Save(int fd) const {
    // Returns what the single write call returns, which can be fewer bytes than the length or -1;
    // an empty buffer passes a literal instead of a null pointer.
    return static_cast<long>(write(fd, data_.get() ? data_.get() : "", len_));
}

int Filebuf::Save(const std::string& path) const {
    // Creates or truncates the file with mode 0644; writes retry after EINTR and stop at any other
    // failure, so a result below the length means only part was written.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    unsigned long done = 0;
    while (done < len_) {
        ssize_t n = write(fd, data_.get() + done, len_ - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<unsigned long>(n);
    }
    close(fd);
    return static_cast<int>(done);
}

long Filebuf::Read(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // Appends after any existing content. Each pass grows the buffer by one block, reads into the
    // new space and trims back to what arrived; a zero-byte read ends the loop.
    unsigned long block = BLOCKSIZE > 0 ? static_cast<unsigned long>(BLOCKSIZE) : FILEBUF_ZLIB_STEP;
    unsigned long start = len_;
    for (;;) {
        unsigned long old = len_;
        Resize(old + block);
        ssize_t n = read(fd, data_.get() + old, block);
        // An interrupted read gives the space back and tries again.
        if (n < 0 && errno == EINTR) {
            Resize(old);
            continue;
        }
        if (n < 0) {
            // On a read error everything read by this call is dropped, restoring the length from
            // before it.
            Resize(start);
            close(fd);
            return -1;
        }
        Resize(old + static_cast<unsigned long>(n));
        if (n == 0) break;
    }
    close(fd);
    return static_cast<long>(len_ - start);
}

std::list<std::string> Filebuf::to_stack() const {
    // Splits on '\n' without keeping it; a final newline adds no empty line, so "a\n\nb\n" gives
    // "a", "", "b".
    std::list<std::string> lines;
    std::string_view rest = view();
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

int Filebuf::Compress(int gzip) {
    Shorten();
    DeflateStream stream;
    if (stream.init_rc != Z_OK) {
        zlib_error(stream.init_rc);
        return 0;
    }
    z_stream& zs = stream.zs;
    Filebuf out;
    if (gzip) out.Add(reinterpret_cast<const char*>(GZIP_HEADER), sizeof GZIP_HEADER);

    const unsigned char* next = reinterpret_cast<const unsigned char*>(data_.get());
    unsigned long left = len_;
    // out.len_ stands for the room allocated in out while filled counts the bytes produced;
    // out.len_ is set to filled only after deflate ends.
    unsigned long filled = out.len_;
    int rc;
    do {
        refill_input(zs, next, left);
        // The room doubles whenever it runs out, growing by at least FILEBUF_ZLIB_STEP.
        if (filled == out.len_) out.Resize(std::max(filled + FILEBUF_ZLIB_STEP, filled * 2));
        unsigned long room = std::min<unsigned long>(out.len_ - filled, UINT_MAX);
        zs.next_out = reinterpret_cast<Bytef*>(out.data_.get() + filled);
        zs.avail_out = static_cast<uInt>(room);
        // Z_FINISH is passed only once every input slice is in; Z_BUF_ERROR is tolerated because
        // it only reports that no progress was possible in this call.
        rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        filled += room - zs.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            zlib_error(rc);
            return 0;
        }
    } while (rc != Z_STREAM_END);
    out.len_ = filled;

    if (gzip) {
        // The gzip trailer is the CRC-32 of the uncompressed data and its length modulo 2^32, each
        // as four little-endian bytes; 5 bytes of input give the length bytes 05 00 00 00.
        unsigned long crc = crc32_z(0L, reinterpret_cast<const Bytef*>(data_.get()), len_);
        unsigned long isize = len_ & 0xffffffffUL;
        unsigned char trailer[8];
        for (int i = 0; i < 4; i++) {
            trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
            trailer[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
        }
        out.Add(reinterpret_cast<const char*>(trailer), sizeof trailer);
    }
    out.Shorten();
    // Only success replaces the content; every failure return above leaves it as it was, since out
    // is simply discarded.
    Swap(&out);
    return 1;
}

// Inflates the whole content into out, producing at most cap bytes. Returns
// Z_OK when the stream (for gzip: every member) ended, otherwise the zlib
// code or INFLATE_CAP_EXCEEDED.
int Filebuf::Inflate(int window_bits, unsigned long cap, Filebuf& out) const {
    InflateStream stream(window_bits);
    // A failed init returns its zlib code with out untouched.
    if (stream.init_rc != Z_OK) return stream.init_rc;
    z_stream& zs = stream.zs;
    const unsigned char* next = reinterpret_cast<const unsigned char*>(data_.get());
    unsigned long left = len_;
    // One byte of room past the cap tells an exact fit from an overflow.
    unsigned long limit = cap < ULONG_MAX ? cap + 1 : cap;
    unsigned long filled = 0;
    int rc = Z_OK;
    for (;;) {
        refill_input(zs, next, left);
        if (filled == out.len_) {
            // Grow geometrically: reallocating in fixed steps would copy
            // the output over and over.
            unsigned long grown = std::max(filled + FILEBUF_ZLIB_STEP, filled * 2);
            // Capped at limit, so the allocation never passes cap + 1 bytes.
            out.Resize(std::min(grown, limit));
        }
        unsigned long room = std::min<unsigned long>(out.len_ - filled, UINT_MAX);
        zs.next_out = reinterpret_cast<Bytef*>(out.data_.get() + filled);
        zs.avail_out = static_cast<uInt>(room);
        rc = inflate(&zs, Z_NO_FLUSH);
        filled += room - zs.avail_out;
        // Example: with cap 100 a stream of exactly 100 bytes ends with filled at 100; one more
        // byte makes filled 101 and the result INFLATE_CAP_EXCEEDED.
        if (filled > cap) {
            rc = INFLATE_CAP_EXCEEDED;
            break;
        }
        if (rc == Z_STREAM_END) {
            // Loads more input first, so the check for another gzip magic sees the next bytes even
            // when the previous slice ended exactly at the member's end.
            refill_input(zs, next, left);
            // Concatenated gzip members form one body; other trailing bytes
            // are ignored.
            bool another_member = window_bits == WINDOW_GZIP && zs.avail_in >= 2 &&
                                  zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b;
            rc = another_member ? inflateReset(&zs) : Z_OK;
            if (another_member && rc == Z_OK) continue;
            break;
        }
        // Input exhausted before the stream ended: Z_BUF_ERROR is returned, which Uncompress logs
        // as a buffer error.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && left == 0) break;  // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    out.len_ = filled;
    return rc;
}

int Filebuf::Uncompress(int gzip, unsigned long cap) {
    // A gzip member needs its 10-byte header and 8-byte trailer, so 17 bytes or fewer cannot hold
    // one; this fails without a log.
    if (gzip && len_ <= 17) return 0;
    Filebuf out;
    int rc;
    if (gzip) {
        rc = Inflate(WINDOW_GZIP, cap, out);
    } else if (has_zlib_header(view())) {
        rc = Inflate(WINDOW_ZLIB, cap, out);
        if (rc != Z_OK && rc != INFLATE_CAP_EXCEEDED) {
            // A raw stream can begin with bytes that look like a zlib header.
            out.Swap(nullptr);
            rc = Inflate(WINDOW_RAW, cap, out);
        }
    } else {
        rc = Inflate(WINDOW_RAW, cap, out);
    }
    // Both failures leave the content unchanged; only success swaps the output in.
    if (rc == INFLATE_CAP_EXCEEDED) {
        putlog(QLOG_ERROR, "zlib: decompressed content exceeds %lu bytes", cap);
        return 0;
    }
    if (rc != Z_OK) {
        zlib_error(rc);
        return 0;
    }
    out.Shorten();
    Swap(&out);
    return 1;
}

namespace {

const char* coding_name(ContentCoding coding) { return coding == ContentCoding::gzip ? "gzip" : "deflate"; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool equals_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Members are split on commas, trimmed of spaces and tabs and matched ignoring case; empty members
// are skipped, "identity" adds nothing, any other name refuses the whole value. Example: "gzip,
// identity" gives {gzip}, "identity" gives an empty list.
std::optional<std::vector<ContentCoding>> content_codings(std::string_view value) {
    std::vector<ContentCoding> codings;
    bool named = false;
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view member = trim_blanks(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (member.empty()) continue;
        named = true;
        if (equals_nocase(member, "gzip") || equals_nocase(member, "x-gzip"))
            codings.push_back(ContentCoding::gzip);
        else if (equals_nocase(member, "deflate"))
            codings.push_back(ContentCoding::deflate);
        else if (!equals_nocase(member, "identity"))
            return std::nullopt;
    }
    // A value naming nothing, such as "" or " , ", is refused rather than read as no coding.
    if (!named) return std::nullopt;
    return codings;
}

int Filebuf::Decode(std::string_view content_encoding, unsigned long cap) {
    const std::optional<std::vector<ContentCoding>> codings = content_codings(content_encoding);
    if (!codings) {
        putlog(QLOG_WARNING | QLOG_REQUEST, "unhandled content encoding: %.*s",
               static_cast<int>(content_encoding.size()), content_encoding.data());
        return 0;
    }
    if (codings->size() > CONTENT_CODINGS_MAX) {
        putlog(QLOG_WARNING | QLOG_REQUEST, "content coded %zu times, more than %zu: not decoded", codings->size(),
               CONTENT_CODINGS_MAX);
        return 0;
    }
    // A layer that fails leaves the body as it came, not half undone.
    std::unique_ptr<Filebuf> original;
    // One layer needs no copy, because Uncompress replaces the content only on success.
    if (codings->size() > 1 && len_ > 0) original = Dup();
    // Codings are listed in the order they were applied, so they are undone from the last:
    // "deflate, gzip" is first gunzipped, then inflated. An empty list decodes nothing and
    // succeeds.
    for (auto layer = codings->rbegin(); layer != codings->rend(); ++layer) {
        if (!Uncompress(*layer == ContentCoding::gzip ? 1 : 0, cap)) {
            putlog(QLOG_ERROR | QLOG_REQUEST, "failed to decompress %s encoded content", coding_name(*layer));
            if (original) Swap(original.get());
            return 0;
        }
        putlog(QLOG_DEBUG | QLOG_REQUEST, "decompressed %s encoded file", coding_name(*layer));
    }
    return 1;
}

int Filebuf::Encode(std::string_view accept_encoding, bool forced_encoding, int compressout,
                    std::string& content_encoding) {
    // Returns 0 with content and content_encoding untouched when encoding is forced, the client
    // names no coding, or compressout is not 1.
    if (forced_encoding || accept_encoding.empty() || compressout != 1) return 0;
    // gzip wins whenever both names appear; matching is by substring, ignoring case.
    if (contains_nocase(accept_encoding, "gzip")) {
        if (!Compress(1)) {
            putlog(QLOG_ERROR | QLOG_REQUEST, "failed to gzip encoded file");
            return 0;
        }
        putlog(QLOG_DEBUG | QLOG_REQUEST, "gzip encoded file");
        content_encoding = "gzip";
        return 1;
    }
    if (contains_nocase(accept_encoding, "deflate")) {
        if (!Compress(0)) {
            putlog(QLOG_ERROR | QLOG_REQUEST, "failed to deflate encoded file");
            return 0;
        }
        putlog(QLOG_DEBUG | QLOG_REQUEST, "deflate encoded file");
        content_encoding = "deflate";
        return 1;
    }
    return 0;
}

// ---- streaming compression ----

StreamDeflate::StreamDeflate(bool gzip) : zs_(std::make_unique<z_stream>()) {
    // 15 window bits, plus 16 for the gzip wrapper.
    ok_ = deflateInit2(zs_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    // Unlike Compress, this stream writes its own wrapper, gzip or zlib; after a failed init every
    // Update and Finish returns false.
    if (!ok_) putlog(QLOG_ERROR, "zlib: deflateInit2 failed");
}

StreamDeflate::~StreamDeflate() {
    if (ok_) deflateEnd(zs_.get());
}

bool StreamDeflate::Run(int flush, std::string& out) {
    char area[FILEBUF_ZLIB_STEP];
    for (;;) {
        zs_->next_out = reinterpret_cast<Bytef*>(area);
        zs_->avail_out = sizeof area;
        const int rc = deflate(zs_.get(), flush);
        // Only Z_STREAM_ERROR is fatal; the stream is ended at once and ok_ cleared, so the
        // destructor does not end it a second time.
        if (rc == Z_STREAM_ERROR) {
            zlib_error(rc);
            ok_ = false;
            deflateEnd(zs_.get());
            return false;
        }
        out.append(area, sizeof area - zs_->avail_out);
        // A full output area may hide more; a partial one means all is out.
        if (zs_->avail_out != 0 || rc == Z_STREAM_END) return true;
    }
}

bool StreamDeflate::Update(const char* data, unsigned long n, std::string& out) {
    if (!ok_) return false;
    zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_->avail_in = static_cast<uInt>(n);
    // Z_SYNC_FLUSH makes all output for this piece available at once, so a receiver can decode
    // everything sent so far.
    return Run(Z_SYNC_FLUSH, out);
}

bool StreamDeflate::Finish(std::string& out) {
    if (!ok_) return false;
    // Closes the stream and writes its trailer, so it belongs after the last Update.
    zs_->next_in = nullptr;
    zs_->avail_in = 0;
    return Run(Z_FINISH, out);
}

// ---- decoding while relaying ----

// One coding undone on pieces as they come.
class StreamInflate::Layer {
public:
    explicit Layer(ContentCoding coding)
        : zs_(std::make_unique<z_stream>()),
          window_bits_(coding == ContentCoding::gzip ? WINDOW_GZIP : WINDOW_ZLIB) {}  // deflate: or raw, told later
    ~Layer() {
        if (started_) inflateEnd(zs_.get());
    }
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    bool Update(std::string_view piece, const Sink& sink) {
        // After a failure false keeps coming back; after a deflate stream has ended, later pieces
        // are accepted and ignored.
        if (!ok_ || ended_) return ok_;
        if (!started_) {
            head_.append(piece);
            // Pieces are gathered until two bytes exist, which the zlib header test needs; the
            // gathered prefix is then inflated as one piece.
            if (head_.size() < 2) return true;
            if (!Start(head_)) return false;
            piece = head_;
        }
        zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        zs_->avail_in = static_cast<uInt>(piece.size());
        ok_ = Run(sink);
        head_.clear();
        return ok_;
    }

private:
    bool Start(std::string_view first) {
        // A deflate body switches to raw when its first two bytes are no zlib header; a gzip body
        // keeps its wrapper.
        if (window_bits_ == WINDOW_ZLIB && !has_zlib_header(first)) window_bits_ = WINDOW_RAW;
        // started_ is set only by a successful init, so the destructor ends only streams that were
        // started.
        started_ = inflateInit2(zs_.get(), window_bits_) == Z_OK;
        if (!started_) ok_ = false;
        return started_;
    }

    bool Run(const Sink& sink) {
        char area[FILEBUF_ZLIB_STEP];
        // On while input is left or a full output area may hide more.
        do {
            zs_->next_out = reinterpret_cast<Bytef*>(area);
            zs_->avail_out = sizeof area;
            const int rc = inflate(zs_.get(), Z_NO_FLUSH);
            // Each filled area goes to the sink at once; the sink may be the next layer.
            if (zs_->avail_out < sizeof area) sink(std::string_view(area, sizeof area - zs_->avail_out));
            if (rc == Z_STREAM_END) {
                // Concatenated gzip members form one body; after a deflate
                // stream nothing counts.
                if (window_bits_ != WINDOW_GZIP) {
                    ended_ = true;
                    return true;
                }
                // A gzip member ended: resetting lets the bytes that follow start a new member.
                if (inflateReset(zs_.get()) != Z_OK) return false;
            } else if (rc == Z_BUF_ERROR) {
                // Here Z_BUF_ERROR means the input is used up with no output possible.
                return true;  // nothing more until the next piece
            } else if (rc != Z_OK) {
                return false;
            }
        } while (zs_->avail_in > 0 || zs_->avail_out == 0);
        return true;
    }

    std::unique_ptr<z_stream_s> zs_;
    int window_bits_;
    bool started_ = false;
    bool ok_ = true;
    bool ended_ = false;  // a deflate stream ended; what follows is ignored
    std::string head_;    // the first bytes, until a zlib wrapper can be told from a raw stream
};

StreamInflate::StreamInflate(std::string_view content_encoding) {
    const std::optional<std::vector<ContentCoding>> codings = content_codings(content_encoding);
    // Unusable or too many codings leave no layers, so Update then passes pieces through
    // unchanged.
    if (!codings || codings->size() > CONTENT_CODINGS_MAX) return;
    // Built in reverse of the header order, so layers_[0] undoes the coding applied last.
    for (auto layer = codings->rbegin(); layer != codings->rend(); ++layer)
        layers_.push_back(std::make_unique<Layer>(*layer));
}

StreamInflate::~StreamInflate() = default;

// Once any layer fails, false is returned and all later pieces are dropped.
bool StreamInflate::Update(std::string_view piece, const Sink& sink) {
    if (layers_.empty()) {
        if (!piece.empty()) sink(piece);
        return true;
    }
    if (ok_) Feed(0, piece, sink);
    return ok_;
}

// Each layer's output is the next layer's input.
void StreamInflate::Feed(size_t layer, std::string_view piece, const Sink& sink) {
    if (!ok_) return;
    const bool last = layer + 1 == layers_.size();
    // Every layer but the last hands its output to the next through the lambda, so a piece passes
    // the whole chain before Update returns.
    const bool fed = last ? layers_[layer]->Update(piece, sink)
                          : layers_[layer]->Update(piece, [&](std::string_view out) { Feed(layer + 1, out, sink); });
    if (!fed) ok_ = false;
}
