// Content-type sniffing from a body's start: signatures, markup and text,
// declared types, and starts that are compressed or chunked.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "mime_sniff.h"

using namespace std::string_view_literals;

namespace {

// Compresses data in one deflate call with Z_FINISH. window_bits picks zlib's framing: 15 + 16
// writes a gzip wrapper, 15 a zlib header and -15 raw deflate. The output buffer is the input size
// plus 64 bytes, room for the framing of input that barely compresses. A buffer too small would
// fail the Z_STREAM_END check.
std::string deflated(std::string_view data, int window_bits) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(data.size() + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // total_out is the count deflate wrote, which trims off the spare room.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

// Each case pairs a body start with the type expected, and the empty start yields an empty type. A
// NUL inside the sniffed window makes a body octet-stream, while a NUL just past MIME_SNIFF_BYTES
// is never looked at.
TEST(MimeSniff, SignaturesMarkupAndText) {
    struct Case {
        std::string_view head;
        std::string_view want;
    } cases[] = {
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, "image/png"},
        {"GIF89a\x01\0\x01\0"sv, "image/gif"},
        {"GIF87a"sv, "image/gif"},
        {"\xff\xd8\xff\xe0\0\x10JFIF"sv, "image/jpeg"},
        {"RIFF\x24\0\0\0WEBPVP8 "sv, "image/webp"},
        {"BM\x46\0\0\0\0\0\0\0\x36\0\0\0"sv, "image/bmp"},
        {"BMW sells cars\n"sv, "text/plain"},  // "BM" alone is no bitmap
        {"\0\0\x01\0\x01\0\x10\x10"sv, "image/x-icon"},
        {"%PDF-1.7\n"sv, "application/pdf"},
        {"PK\x03\x04\x14\0"sv, "application/zip"},
        {"\x1f\x8b\x08\0\0\0\0\0"sv, "application/gzip"},
        {"MZ\x90\0\x03\0\0\0"sv, "application/x-msdownload"},
        {"\x7f" "ELF\x02\x01\x01"sv, "application/x-executable"},
        {"\0\0\0\x20" "ftypisom"sv, "video/mp4"},
        {"\0\0\0\x1c" "ftypavif"sv, "image/avif"},
        {"<!DOCTYPE html><html>"sv, "text/html"},
        {" \r\n\t<HTML>"sv, "text/html"},
        {"<script src=x>"sv, "text/html"},
        {"<!-- c -->"sv, "text/html"},
        {"<br>"sv, "text/html"},
        {"<bold>"sv, "text/plain"},  // "<b" must end the tag name
        {"<?xml version=\"1.0\"?><svg/>"sv, "text/xml"},
        {"\xef\xbb\xbfhello"sv, "text/plain"},
        {"just some words\n"sv, "text/plain"},
        {"\x01\x02\x03 binary"sv, "application/octet-stream"},
        {"text then \0 a NUL"sv, "application/octet-stream"},
        {""sv, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(mime_sniff(c.head), c.want) << c.head;
    // only the start counts
    EXPECT_EQ(mime_sniff(std::string(MIME_SNIFF_BYTES, 'a') + '\0'), "text/plain");
}

TEST(MimeSniff, ContentTypeListsAndUnknownTypes) {
    // Commas split the list only outside double quotes, where a backslash escapes a quote.
    // Parameters after ';' stay with their type, and empty items are dropped.
    EXPECT_EQ(content_type_split("text/plain, image/png"), (std::vector<std::string>{"text/plain", "image/png"}));
    EXPECT_EQ(content_type_split("text/html; charset=utf-8"), (std::vector<std::string>{"text/html; charset=utf-8"}));
    EXPECT_EQ(content_type_split("multipart/mixed; boundary=\"a,b\\\",c\", image/gif"),
              (std::vector<std::string>{"multipart/mixed; boundary=\"a,b\\\",c\"", "image/gif"}));
    EXPECT_EQ(content_type_split(" , ,"), std::vector<std::string>{});
    for (std::string_view unknown : {"unknown/unknown", "Application/Unknown; x=y", "*/*", "garbage", ""})
        EXPECT_TRUE(content_type_unknown(unknown)) << unknown;
    for (std::string_view known : {"image/png", "text/plain; charset=utf-8", "application/octet-stream"})
        EXPECT_FALSE(content_type_unknown(known)) << known;
}

TEST(MimeSniff, CodedAndChunkedStarts) {
    // a PNG signature and bytes that do not compress away
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // Each appended byte takes the bits from 16 upward of a multiply-and-add sequence. The 4000
    // bytes therefore barely compress, and half of the packed stream still decodes past the 8-byte
    // signature.
    for (unsigned x = 1; png.size() < 4000; x = x * 1103515245 + 12345) png += static_cast<char>(x >> 16);
    const struct {
        const char* coding;
        int window_bits;
    } codings[] = {{"gzip", 15 + 16}, {"x-gzip", 15 + 16}, {"deflate", 15}, {"deflate", -15}};
    for (const auto& c : codings) {
        const std::string packed = deflated(png, c.window_bits);
        // a cut-off stream still shows its start
        EXPECT_EQ(mime_sniff(body_start_decoded(std::string_view(packed).substr(0, packed.size() / 2), c.coding)),
                  "image/png")
            << c.coding << " " << c.window_bits;
    }
    // Spaces around the coding name are trimmed, and "identity" passes the bytes through
    // unchanged.
    EXPECT_EQ(body_start_decoded("plain", " identity "), "plain");
    // A coding it does not handle, or gzip-labelled input that is not gzip, gives an empty start
    // rather than the raw bytes.
    EXPECT_EQ(body_start_decoded("\x89PNG", "br"), "");
    EXPECT_EQ(body_start_decoded("not gzip at all", "gzip"), "");

    // Chunk sizes are hex, and anything after ';' on a size line is skipped. The 4 bytes "GIF8"
    // plus the 2 bytes "9a" make "GIF89a".
    EXPECT_EQ(chunked_start("4\r\nGIF8\r\n2;ext=1\r\n9a\r\n0\r\n\r\n"), "GIF89a");
    // A bare "\n" ends the size line. The chunk claims 0xa = 10 bytes but holds 5, and those 5 are
    // returned.
    EXPECT_EQ(chunked_start("a\nGIF89"), "GIF89");  // a chunk cut short
    // A size that is not hex, or a size with no data after it, yields an empty start.
    EXPECT_EQ(chunked_start("zz\r\nGIF89a"), "");
    EXPECT_EQ(chunked_start("3\r\n"), "");
}
