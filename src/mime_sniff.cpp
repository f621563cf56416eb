// Content types of a response: the Content-Type list split into its
// members, and the type sniffed from the first body bytes (signatures, then
// the HTML and text rules browsers apply to a resource of unknown type).
#include "mime_sniff.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "misc.h"
#include "relay.h"

namespace {

// A signature: bytes at an offset, '?' in the mask for a byte that may be
// anything.
struct Signature {
    std::string_view bytes;
    std::string_view type;
    size_t offset = 0;
    std::string_view mask = {};
};

using namespace std::string_view_literals;

// Binary formats a MIME rule names, by their leading bytes.
const Signature signatures[] = {
    {"\x89PNG\r\n\x1a\n"sv, "image/png"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\xff\xd8\xff"sv, "image/jpeg"},
    {"RIFF....WEBPVP"sv, "image/webp", 0, "xxxx????xxxxxx"sv},
    {"BM....\0\0\0\0"sv, "image/bmp", 0, "xx????xxxx"sv},  // the reserved words are zero
    {"\0\0\x01\0"sv, "image/x-icon"},
    {"\0\0\x02\0"sv, "image/x-icon"},
    {"II*\0"sv, "image/tiff"},
    {"MM\0*"sv, "image/tiff"},
    {"ftypavif"sv, "image/avif", 4},
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"PK\x03\x04"sv, "application/zip"},
    {"\x1f\x8b\x08"sv, "application/gzip"},
    {"BZh"sv, "application/x-bzip2"},
    {"\xfd" "7zXZ\0"sv, "application/x-xz"},
    {"7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"},
    {"Rar!\x1a\x07"sv, "application/vnd.rar"},
    {"MZ"sv, "application/x-msdownload"},
    {"\x7f" "ELF"sv, "application/x-executable"},
    {"\xca\xfe\xba\xbe"sv, "application/java-vm"},
    {"\0asm"sv, "application/wasm"},
    {"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, "application/x-ole-storage"},
    {"FWS"sv, "application/x-shockwave-flash"},
    {"CWS"sv, "application/x-shockwave-flash"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"OTTO"sv, "font/otf"},
    {"\0\x01\0\0\0"sv, "font/ttf"},
    {"RIFF....WAVE"sv, "audio/wav", 0, "xxxx????xxxx"sv},
    {"RIFF....AVI "sv, "video/avi", 0, "xxxx????xxxx"sv},
    {"ID3"sv, "audio/mpeg"},
    {"OggS\0"sv, "application/ogg"},
    {"fLaC"sv, "audio/flac"},
    {"\x1a\x45\xdf\xa3"sv, "video/webm"},
    {"ftyp"sv, "video/mp4", 4},
};

bool signature_matches(std::string_view head, const Signature& s) {
    if (head.size() < s.offset + s.bytes.size()) return false;
    for (size_t i = 0; i < s.bytes.size(); ++i) {
        if (!s.mask.empty() && s.mask[i] == '?') continue;
        if (head[s.offset + i] != s.bytes[i]) return false;
    }
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Opening tags that make a browser render an untyped body as HTML; each
// must be followed by a blank or '>'.
const std::string_view html_openers[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

std::string_view markup_type(std::string_view head) {
    size_t start = 0;
    while (start < head.size() && blank(head[start])) ++start;
    std::string_view text = head.substr(start);
    for (std::string_view opener : html_openers) {
        if (text.size() <= opener.size() || !istarts_with(text, opener)) continue;
        const char next = text[opener.size()];
        if (blank(next) || next == '>') return "text/html";
    }
    if (text.starts_with("<?xml")) return "text/xml";
    return {};
}

// Bytes that never occur in text.
bool binary_byte(unsigned char c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// Inflates as much of the start as there is; window_bits as for inflateInit2.
std::string inflate_start(std::string_view bytes, int window_bits) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) return {};
    std::string out(MIME_SNIFF_BYTES, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(bytes.size(), UINT32_MAX));
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    out.resize(out.size() - zs.avail_out);
    inflateEnd(&zs);
    // A cut-off stream is expected here; a corrupt one shows nothing.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return {};
    return out;
}

}  // namespace

std::vector<std::string> content_type_split(std::string_view value) {
    std::vector<std::string> types;
    bool quoted = false, escaped = false;
    size_t start = 0;
    auto take = [&](size_t end) {
        std::string_view member = string_trim_blanks(value.substr(start, end - start));
        if (!member.empty()) types.emplace_back(member);
        start = end + 1;
    };
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (escaped) escaped = false;
        else if (quoted && c == '\\') escaped = true;
        else if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) take(i);
    }
    take(value.size());
    return types;
}

bool content_type_unknown(std::string_view type) {
    std::string_view essence = string_trim_blanks(type.substr(0, type.find(';')));
    return essence.find('/') == std::string_view::npos || iequals(essence, "unknown/unknown") ||
           iequals(essence, "application/unknown") || essence == "*/*";
}

std::string mime_sniff(std::string_view head) {
    head = head.substr(0, MIME_SNIFF_BYTES);
    if (head.empty()) return {};
    if (std::string_view type = markup_type(head); !type.empty()) return std::string(type);
    for (const Signature& s : signatures)
        if (signature_matches(head, s)) return std::string(s.type);
    // Byte order marks announce text.
    if (head.starts_with("\xef\xbb\xbf"sv) || head.starts_with("\xfe\xff"sv) || head.starts_with("\xff\xfe"sv))
        return "text/plain";
    const bool binary = std::any_of(head.begin(), head.end(), [](char c) { return binary_byte(static_cast<unsigned char>(c)); });
    return binary ? "application/octet-stream" : "text/plain";
}

std::string body_start_decoded(std::string_view bytes, std::string_view content_encoding) {
    std::string_view coding = string_trim_blanks(content_encoding);
    if (coding.empty() || iequals(coding, "identity")) return std::string(bytes.substr(0, MIME_SNIFF_BYTES));
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) return inflate_start(bytes, 15 + 16);
    if (iequals(coding, "deflate")) {
        // zlib-wrapped as the standard says, or raw as some servers send it
        std::string out = inflate_start(bytes, 15);
        return out.empty() ? inflate_start(bytes, -15) : out;
    }
    return {};
}

std::string chunked_start(std::string_view bytes) {
    std::string body;
    while (body.size() < MIME_SNIFF_BYTES) {
        const size_t eol = bytes.find('\n');
        uint64_t size = 0;
        if (eol == std::string_view::npos || !chunk_size_parse(bytes.substr(0, eol + 1), size) || size == 0) break;
        bytes.remove_prefix(eol + 1);
        const size_t here = static_cast<size_t>(std::min<uint64_t>(size, bytes.size()));
        body.append(bytes.substr(0, here));
        if (here < size) break;
        bytes.remove_prefix(here);
        // the chunk's own line end
        if (bytes.starts_with("\r\n")) bytes.remove_prefix(2);
        else if (bytes.starts_with("\n")) bytes.remove_prefix(1);
        else break;
    }
    body.resize(std::min(body.size(), MIME_SNIFF_BYTES));
    return body;
}
