// The growable byte buffer: sizing, in-place edits, files, and zlib
// encoding and decoding (whole bodies, capped output, streamed pieces).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compress.h"
#include "filebuf.h"
#include "test_support.h"

namespace {

// Builds a buffer holding exactly text; a buffer never added to has no storage, as data() being
// null shows below.
Filebuf make(std::string_view text) {
    Filebuf b;
    b.Add(text);
    return b;
}

// Mostly compressible text with some noise, so both deflate paths are used.
std::string sample_text(size_t n) {
    // The fixed seed makes every call with the same n return the same text. About one append in
    // four is a single random byte and the rest the repeated phrase; the final resize cuts to n
    // bytes exactly.
    std::mt19937 rng(12345);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        if (rng() % 4 == 0)
            s += static_cast<char>(rng() & 0xff);
        else
            s += "the quick brown fox ";
    }
    s.resize(n);
    return s;
}

// Compresses with zlib directly, window_bits selecting raw, zlib or gzip.
std::string zlib_compress(std::string_view in, int window_bits, gz_header* header = nullptr) {
    // Negative bits give a raw stream, 15 a zlib wrapper and 31 a gzip member, as zlib defines
    // them. The output is sized from deflateBound plus a margin so one Z_FINISH call can end the
    // stream, then cut to what was written.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (header) {
        EXPECT_EQ(deflateSetHeader(&zs, header), Z_OK);
    }
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = in.size();
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A gzip member of `zeros` zero bytes, built without holding them all.
std::string gzip_of_zeros(size_t zeros) {
    // Feeds one MiB of zeros at a time and drains each call through a 64 KiB area until deflate
    // leaves room in it; only the last block goes in with Z_FINISH, so the member is complete
    // while no more than one MiB of input is ever held.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<unsigned char> block(1 << 20, 0);
    std::string out;
    unsigned char area[65536];
    size_t left = zeros;
    int rc;
    do {
        size_t n = std::min(left, block.size());
        zs.next_in = block.data();
        zs.avail_in = n;
        left -= n;
        do {
            zs.next_out = area;
            zs.avail_out = sizeof area;
            rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(reinterpret_cast<char*>(area), sizeof area - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (left > 0);
    EXPECT_EQ(rc, Z_STREAM_END);
    deflateEnd(&zs);
    return out;
}

uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // Reads four bytes little-endian; the top byte is widened to uint32_t first, since shifting a
    // promoted int by 24 could overflow it.
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

}  // namespace

// Capacity is len rounded up to a multiple of 65536: 200000 becomes 4 x 65536 = 262144. On
// shrinking, up to 64 KiB of slack is kept: from 131072, len 65536 leaves exactly 65536 spare and
// stays, len 65535 leaves 65537 and drops to 65536.
TEST(FilebufGrowth, SizesFollowTheGranule) {
    Filebuf b;
    EXPECT_EQ(b.data(), nullptr);
    struct Step {
        unsigned long resize;
        unsigned long size;
    } steps[] = {
        {1, 65536},        {65536, 65536},  {65537, 131072}, {131072, 131072},
        {65536, 131072},   // slack of exactly 64 KiB is kept
        {65535, 65536},    // more than 64 KiB of slack is released
        {200000, 262144},
    };
    for (const Step& s : steps) {
        b.Resize(s.resize);
        EXPECT_EQ(b.len(), s.resize);
        EXPECT_EQ(b.size(), s.size) << "after Resize(" << s.resize << ")";
    }
    // Resizing to zero keeps the whole allocation.
    b.Resize(0);
    EXPECT_EQ(b.len(), 0u);
    EXPECT_EQ(b.size(), 262144u);
}

TEST(FilebufEdit, TrimShortenAndAdd) {
    Filebuf b = make("hello world");
    // Trim drops that many bytes from the front and returns what is left, 11 - 6 = 5; Shorten then
    // cuts capacity to len exactly.
    EXPECT_EQ(b.Trim(6), 5);
    EXPECT_EQ(b.view(), "world");
    b.Shorten();
    EXPECT_EQ(b.size(), 5u);
    b.Add("!", 1);
    EXPECT_EQ(b.view(), "world!");

    Filebuf big;
    big.Resize(300000);
    EXPECT_EQ(big.Trim(300000), 0);
    EXPECT_EQ(big.len(), 0u);
}

TEST(FilebufEdit, ReplaceMovesTheTail) {
    Filebuf grow = make("abcdefgh");
    // Replace swaps the bytes from the first index up to, not including, the second: "de" becomes
    // "12345", so 8 - 2 + 5 = 11 bytes.
    grow.Replace(3, 5, "12345");
    EXPECT_EQ(grow.view(), "abc12345fgh");
    EXPECT_EQ(grow.len(), 11u);

    Filebuf shrink = make("abcdefgh");
    shrink.Replace(1, 6, "Z");
    EXPECT_EQ(shrink.view(), "aZgh");

    Filebuf same = make("abcdefgh");
    same.Replace(0, 2, "XY");
    EXPECT_EQ(same.view(), "XYcdefgh");

    Filebuf erase_end = make("abcdefgh");
    erase_end.Replace(6, 8, "");
    EXPECT_EQ(erase_end.view(), "abcdef");

    // A tail larger than the allocation step survives a growing replace.
    std::string text = sample_text(200000);
    Filebuf large = make(text);
    // One byte becomes 100000, so len grows by 99999 and the old tail from index 11 must now start
    // at 10 + 100000 = 100010.
    large.Replace(10, 11, std::string(100000, 'x'));
    EXPECT_EQ(large.len(), text.size() + 99999);
    EXPECT_TRUE(large.view().substr(0, 10) == std::string_view(text).substr(0, 10));
    EXPECT_TRUE(large.view().substr(100010) == std::string_view(text).substr(11));

    Filebuf bad = make("abc");
    // A start past the end index and an end past len are both ignored, leaving the text as it was.
    bad.Replace(2, 1, "x");
    bad.Replace(1, 4, "x");
    EXPECT_EQ(bad.view(), "abc");
}

TEST(FilebufEdit, AddfCutsAtTheAreaSize) {
    Filebuf b;
    b.Addf("%d-%s", 42, "x");
    EXPECT_EQ(b.view(), "42-x");

    // Formatted output is cut to 16383 bytes, so the L at index 16382 is the last byte kept and
    // the M after it is lost.
    std::string longtext(20000, 'q');
    longtext[16382] = 'L';
    longtext[16383] = 'M';
    Filebuf cut;
    cut.Addf("%s", longtext.c_str());
    EXPECT_EQ(cut.len(), 16383u);
    EXPECT_EQ(cut.view().back(), 'L');
}

TEST(FilebufEdit, DupAndSwap) {
    Filebuf a = make("content");
    a.type = "text/html";
    // Dup copies the bytes into storage of its own but not the type.
    auto copy = a.Dup();
    EXPECT_EQ(copy->view(), "content");
    EXPECT_TRUE(copy->type.empty());
    EXPECT_NE(copy->data(), a.data());

    Filebuf empty;
    EXPECT_EQ(empty.Dup()->len(), 0u);

    Filebuf b = make("other");
    // After Swap the caller holds the argument's bytes and keeps its own type, while the argument
    // is left empty with no storage; Swap(nullptr) just empties the caller.
    a.Swap(&b);
    EXPECT_EQ(a.view(), "other");
    EXPECT_EQ(a.type, "text/html");
    EXPECT_EQ(b.len(), 0u);
    EXPECT_EQ(b.data(), nullptr);

    a.Swap(nullptr);
    EXPECT_EQ(a.len(), 0u);
    EXPECT_EQ(a.data(), nullptr);
}

TEST(FilebufEdit, ToStackSplitsLines) {
    // Lines split on LF only, so a CR stays at the end of its line; a final LF adds no empty line,
    // a lone LF gives one empty line and empty input none.
    struct Case {
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {"a\r\nb\n", {"a\r", "b"}},
        {"one", {"one"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\n", {""}},
        {"", {}},
    };
    for (const Case& c : cases) {
        Filebuf b = make(c.in);
        auto lines = b.to_stack();
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.out) << c.in;
    }
}

TEST(FilebufFiles, SaveAndRead) {
    TempDir dir;
    // The path starts as an empty file; the second, shorter Save must truncate what the first
    // wrote, as the 5-byte Read below shows.
    const std::string path = dir.write("saved", "");

    std::string text = sample_text(100000);
    Filebuf out = make(text);
    EXPECT_EQ(out.Save(path), static_cast<int>(text.size()));
    Filebuf shorter = make("short");
    EXPECT_EQ(shorter.Save(path), 5);

    Filebuf in = make("prefix:");
    // Read appends after what the buffer holds and returns only the bytes it read, 5 here.
    EXPECT_EQ(in.Read(path), 5);
    EXPECT_EQ(in.view(), "prefix:short");

    unlink(path.c_str());
    // A missing file gives -1 and leaves the content as it was; saving into a directory that does
    // not exist also gives -1.
    EXPECT_EQ(in.Read(path), -1);
    EXPECT_EQ(in.view(), "prefix:short");
    EXPECT_EQ(out.Save(std::string("/nonexistent-dir/file")), -1);
}

TEST(FilebufZlib, RoundTripsInBothEncodings) {
    const std::string inputs[] = {"", "a", "hello, hello, hello", sample_text(3 * 1024 * 1024 + 7)};
    for (int gzip : {1, 0}) {
        for (const std::string& in : inputs) {
            SCOPED_TRACE("gzip=" + std::to_string(gzip) + " len=" + std::to_string(in.size()));
            Filebuf b = make(in);
            ASSERT_EQ(b.Compress(gzip), 1);
            std::string packed(b.view());
            if (gzip) {
                ASSERT_GE(packed.size(), 18u);
                // A gzip result must begin with this fixed ten-byte header and end with the CRC-32
                // of the input followed by its length, both little-endian, as gzip lays out its
                // trailer.
                EXPECT_EQ(packed.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
                uint32_t crc = crc32_z(0, reinterpret_cast<const Bytef*>(in.data()), in.size());
                EXPECT_EQ(le32(packed.data() + packed.size() - 8), crc);
                EXPECT_EQ(le32(packed.data() + packed.size() - 4), in.size());
            } else {
                // A raw stream: zlib's own raw decoder reads it.
                std::string plain(in.size() + 1, '\0');
                z_stream zs{};
                ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
                zs.next_in = reinterpret_cast<Bytef*>(packed.data());
                zs.avail_in = packed.size();
                zs.next_out = reinterpret_cast<Bytef*>(plain.data());
                zs.avail_out = plain.size();
                EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
                EXPECT_EQ(zs.total_out, in.size());
                inflateEnd(&zs);
            }
            ASSERT_EQ(b.Uncompress(gzip), 1);
            EXPECT_TRUE(b.view() == in);
        }
    }
}

TEST(FilebufZlib, DecodesForeignForms) {
    std::string text = sample_text(50000);

    // "deflate" bodies come both raw and with the zlib wrapper.
    for (int bits : {-15, 15}) {
        Filebuf b = make(zlib_compress(text, bits));
        EXPECT_EQ(b.Uncompress(0), 1) << "window bits " << bits;
        EXPECT_TRUE(b.view() == text);
    }

    // A gzip member with a file name and comment in its header.
    gz_header header{};
    char name[] = "page.html";
    char comment[] = "saved";
    header.name = reinterpret_cast<Bytef*>(name);
    header.comment = reinterpret_cast<Bytef*>(comment);
    header.os = 3;
    Filebuf named = make(zlib_compress(text, 31, &header));
    EXPECT_EQ(named.Uncompress(1), 1);
    EXPECT_TRUE(named.view() == text);

    // Concatenated members are one body.
    Filebuf two = make(zlib_compress("first,", 31) + zlib_compress("second", 31));
    EXPECT_EQ(two.Uncompress(1), 1);
    EXPECT_EQ(two.view(), "first,second");
}

TEST(FilebufZlib, BadInputLeavesContentUnchanged) {
    std::string text = sample_text(100000);
    std::string gz = zlib_compress(text, 31);
    std::string raw = zlib_compress(text, -15);
    std::string bad_crc = gz;
    // The byte six from the end falls inside the CRC-32, which fills the four bytes before the
    // four-byte length.
    bad_crc[bad_crc.size() - 6] ^= 0x55;

    struct Case {
        const char* what;
        int gzip;
        std::string body;
    } cases[] = {
        {"gzip of 17 bytes", 1, gz.substr(0, 17)},
        {"truncated gzip", 1, gz.substr(0, gz.size() / 2)},
        {"gzip without trailer", 1, gz.substr(0, gz.size() - 8)},
        {"gzip with a wrong checksum", 1, bad_crc},
        {"plain text as gzip", 1, text.substr(0, 100)},
        {"truncated deflate", 0, raw.substr(0, raw.size() / 2)},
        {"empty deflate", 0, ""},
        {"garbage deflate", 0, std::string("\xff\xff\xff\xff\xff\xff", 6)},
    };
    // Seventeen bytes is one short of a ten-byte header plus an eight-byte trailer. Every failure
    // must return 0 and leave the body exactly as it came.
    for (const Case& c : cases) {
        Filebuf b = make(c.body);
        EXPECT_EQ(b.Uncompress(c.gzip), 0) << c.what;
        EXPECT_TRUE(b.view() == c.body) << c.what;
    }
}

TEST(FilebufZlib, DecompressionStopsAtTheCap) {
    // 100 MiB of zeros in about 100 KiB: over the default cap too.
    std::string bomb = gzip_of_zeros(100UL * 1024 * 1024);
    ASSERT_LT(bomb.size(), 1024u * 1024);
    Filebuf b = make(bomb);
    // The same body is refused at a 1 MiB cap, at the default cap and through Decode, and stays
    // untouched each time.
    EXPECT_EQ(b.Uncompress(1, 1024 * 1024), 0);
    EXPECT_TRUE(b.view() == bomb);
    EXPECT_EQ(b.Uncompress(1), 0);
    EXPECT_TRUE(b.view() == bomb);
    EXPECT_EQ(b.Decode("gzip"), 0);
    EXPECT_TRUE(b.view() == bomb);

    // The bound is inclusive, in both encodings.
    std::string text = sample_text(100000);
    for (int gzip : {1, 0}) {
        Filebuf exact = make(text);
        ASSERT_EQ(exact.Compress(gzip), 1);
        std::string packed(exact.view());
        // Output of exactly the cap is allowed and one byte less refused, in raw, gzip and
        // zlib-wrapped forms alike.
        EXPECT_EQ(exact.Uncompress(gzip, text.size() - 1), 0);
        EXPECT_TRUE(exact.view() == packed);
        EXPECT_EQ(exact.Uncompress(gzip, text.size()), 1);
        EXPECT_TRUE(exact.view() == text);
    }
    Filebuf wrapped = make(zlib_compress(text, 15));
    EXPECT_EQ(wrapped.Uncompress(0, text.size() - 1), 0);
}

// Coding names match without case and x-gzip counts as gzip; an unknown or empty name gives 0, and
// so does gzip over a body that is not compressed, each leaving the body as it was.
TEST(FilebufZlib, DecodeFollowsContentEncoding) {
    std::string text = "body text body text body text";
    struct Case {
        std::string encoding;
        int gzip;  // how the body is packed; -1 for not at all
        int result;
    } cases[] = {
        {"gzip", 1, 1}, {"X-GZIP", 1, 1}, {"deflate", 0, 1}, {"Deflate", 0, 1},
        {"br", -1, 0},  {"", -1, 0},      {"gzip", -1, 0},
    };
    for (const Case& c : cases) {
        Filebuf b = make(text);
        if (c.gzip >= 0) {
            ASSERT_EQ(b.Compress(c.gzip), 1);
        }
        std::string before(b.view());
        EXPECT_EQ(b.Decode(c.encoding), c.result) << c.encoding;
        EXPECT_TRUE(b.view() == (c.result ? text : before)) << c.encoding;
    }
}

// Codings are undone in the reverse of the order they are listed in, all
// of them or none: a body never loses its header while a coding is left.
TEST(FilebufZlib, DecodeUndoesEveryListedCoding) {
    const std::string text = sample_text(5000);
    const std::string gz = zlib_compress(text, 31), df = zlib_compress(text, 15);
    struct Case {
        std::string encoding, body;
        int result;
    };
    // A list is undone from its last name back: "deflate,gzip" is a gzip member holding a
    // zlib-wrapped stream, so gzip comes off first. identity adds no layer, four layers are
    // accepted and five refused, and a coding it cannot undo anywhere in the list refuses the
    // whole list.
    const std::vector<Case> cases = {
        {"gzip, gzip", zlib_compress(gz, 31), 1},
        {"deflate,gzip", zlib_compress(df, 31), 1},
        {"gzip, DEFLATE", zlib_compress(gz, 15), 1},
        {"x-gzip , gzip", zlib_compress(gz, 31), 1},
        {"identity, gzip", gz, 1},
        {"gzip, identity", gz, 1},
        {"gzip, gzip, gzip, gzip", zlib_compress(zlib_compress(zlib_compress(gz, 31), 31), 31), 1},
        {"identity", text, 1},
        // a second layer that is not there: nothing is undone
        {"gzip, gzip", gz, 0},
        // a coding the proxy cannot undo, anywhere in the list
        {"gzip, br", gz, 0},
        {"br, gzip", zlib_compress("x", 31), 0},
        {"x-foo", text, 0},
        {"gzip, , gzip", zlib_compress(gz, 31), 1},  // empty members are ignored
        // more layers than any sender needs
        {"gzip, gzip, gzip, gzip, gzip",
         zlib_compress(zlib_compress(zlib_compress(zlib_compress(gz, 31), 31), 31), 31), 0},
    };
    for (const Case& c : cases) {
        Filebuf b = make(c.body);
        EXPECT_EQ(b.Decode(c.encoding), c.result) << c.encoding;
        EXPECT_TRUE(b.view() == (c.result ? text : c.body)) << c.encoding << ": " << b.len() << " bytes";
    }
    // The cap holds for every layer: a bomb inside a second gzip stays one.
    const std::string bomb = zlib_compress(gzip_of_zeros(100UL * 1024 * 1024), 31);
    Filebuf b = make(bomb);
    EXPECT_EQ(b.Decode("gzip, gzip", 1024 * 1024), 0);
    EXPECT_TRUE(b.view() == bomb);
}

// With both codings accepted gzip is chosen and encoding names the one used; forced set, an empty
// list, a compressout other than 1 or no supported coding gives 0 and leaves encoding as "none".
// Either way, decoding by the returned name must give back the text.
TEST(FilebufZlib, EncodeFollowsAcceptEncoding) {
    std::string text = "body text body text body text";
    struct Case {
        std::string accept;
        bool forced;
        int compressout;
        int result;
        std::string encoding;
    } cases[] = {
        {"deflate, gzip", false, 1, 1, "gzip"},
        {"DEFLATE", false, 1, 1, "deflate"},
        {"gzip", true, 1, 0, "none"},
        {"", false, 1, 0, "none"},
        {"gzip", false, 0, 0, "none"},
        {"gzip", false, 2, 0, "none"},
        {"br, identity", false, 1, 0, "none"},
    };
    for (const Case& c : cases) {
        Filebuf b = make(text);
        std::string encoding = "none";
        EXPECT_EQ(b.Encode(c.accept, c.forced, c.compressout, encoding), c.result) << c.accept;
        EXPECT_EQ(encoding, c.encoding) << c.accept;
        if (c.result) {
            EXPECT_EQ(b.Decode(encoding), 1);
        }
        EXPECT_TRUE(b.view() == text) << c.accept;
    }
}

// Every piece's output decodes at once, before the stream is finished.
TEST(StreamDeflate, EachPieceDecodesAsItComes) {
    for (bool gzip : {true, false}) {
        StreamDeflate deflater(gzip);
        ASSERT_TRUE(deflater.ok());
        z_stream in{};
        ASSERT_EQ(inflateInit2(&in, gzip ? 31 : 15), Z_OK);
        std::string decoded;
        // Inflates one piece's output through a 4096-byte area for as long as input remains and
        // inflate returns Z_OK; Z_BUF_ERROR is no failure here, so callers only check against
        // Z_DATA_ERROR.
        auto inflate_all = [&](std::string& packed) {
            in.next_in = reinterpret_cast<Bytef*>(packed.data());
            in.avail_in = static_cast<uInt>(packed.size());
            char area[4096];
            int rc = Z_OK;
            do {
                in.next_out = reinterpret_cast<Bytef*>(area);
                in.avail_out = sizeof area;
                rc = inflate(&in, Z_NO_FLUSH);
                decoded.append(area, sizeof area - in.avail_out);
            } while (in.avail_in > 0 && rc == Z_OK);
            return rc;
        };
        std::string expected;
        for (const std::string& piece : {std::string("data: one\n\n"), std::string(70000, 'x'), std::string("z")}) {
            std::string packed;
            ASSERT_TRUE(deflater.Update(piece.data(), piece.size(), packed));
            expected += piece;
            EXPECT_NE(inflate_all(packed), Z_DATA_ERROR);
            // All input so far must be decoded after each Update alone, so each Update has to
            // flush what it was given, including the 70000-byte piece that spans many areas.
            EXPECT_EQ(decoded, expected) << gzip;
        }
        std::string tail;
        ASSERT_TRUE(deflater.Finish(tail));
        // Only the tail from Finish ends the stream.
        EXPECT_EQ(inflate_all(tail), Z_STREAM_END) << gzip;
        EXPECT_EQ(decoded, expected);
        inflateEnd(&in);
    }
}

// A coded body decodes the same in pieces of any size as whole, in every
// form Decode reads; broken data stops the output, and a coding it does
// not undo passes through.
TEST(StreamInflate, PiecesDecodeLikeTheWhole) {
    const std::string text = sample_text(200000);
    struct Form {
        const char* coding;
        std::string packed, plain;
    };
    // Both deflate forms, concatenated gzip members and stacked codings must decode; br, x-foo and
    // a list containing br pass their bytes through unchanged.
    const std::vector<Form> forms = {
        {"gzip", zlib_compress(text, 31), text},
        {"x-gzip", zlib_compress("first,", 31) + zlib_compress("second", 31), "first,second"},
        {"deflate", zlib_compress(text, 15), text},
        {"Deflate", zlib_compress(text, -15), text},
        {"br", "not undone", "not undone"},
        {"gzip, gzip", zlib_compress(zlib_compress(text, 31), 31), text},
        {"deflate, gzip", zlib_compress(zlib_compress(text, 15), 31), text},
        {"gzip, br", "not undone", "not undone"},
        {"x-foo", "not undone", "not undone"},
    };
    for (const Form& f : forms) {
        // Steps of 1, 7 and 4096 bytes and the whole body at once; single-byte steps are skipped
        // above 5000 bytes of input. Each callback chunk must stay within FILEBUF_ZLIB_STEP bytes.
        for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, f.packed.size()}) {
            if (step == 1 && f.packed.size() > 5000) continue;
            StreamInflate inflater(f.coding);
            std::string out;
            for (size_t at = 0; at < f.packed.size(); at += step)
                ASSERT_TRUE(inflater.Update(std::string_view(f.packed).substr(at, step), [&](std::string_view d) {
                    EXPECT_LE(d.size(), FILEBUF_ZLIB_STEP);
                    out.append(d);
                })) << f.coding << " step " << step;
            EXPECT_TRUE(out == f.plain) << f.coding << " step " << step << ": " << out.size();
        }
    }
    StreamInflate broken("gzip");
    std::string garbage = zlib_compress(text, 31);
    // Flipping two bytes inside the compressed data must make some Update return false; feeding
    // stops at the first failure.
    garbage[20] ^= 0x55;
    garbage[21] ^= 0x55;
    bool ok = true;
    for (size_t at = 0; at < garbage.size() && ok; at += 512)
        ok = broken.Update(std::string_view(garbage).substr(at, 512), [](std::string_view) {});
    EXPECT_FALSE(ok);
}

TEST(CompressCoding, AcceptEncodingChoice) {
    // A coding with q=0, with any number of zeros, is ruled out, and gzip is preferred when both
    // are allowed. A star stands for gzip, or deflate when gzip is ruled out; "*;q=0", br or
    // identity alone, and an empty header give the empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"gzip, deflate, br", "gzip"},
        {"deflate", "deflate"},
        {"br;q=1.0, deflate;q=0.5", "deflate"},
        {"gzip;q=0, deflate", "deflate"},
        {"GZIP", "gzip"},
        {"gzip;q=0.000, deflate;q=0", ""},
        {"*", "gzip"},
        {"gzip;q=0, *", "deflate"},
        {"*;q=0", ""},
        {"br, identity", ""},
        {"", ""},
    };
    for (const auto& [accept, coding] : cases) EXPECT_EQ(compress_coding_accepted(accept), coding) << accept;
}
