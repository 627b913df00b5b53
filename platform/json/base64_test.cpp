#include "platform/json/base64.hpp"

#include "platform/cpu/cpu.hpp"
#include "platform/cpu/widths_test.hpp"
#include "platform/print/hex.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using chainkit::json::CorruptInputError;
using chainkit::json::DecodeBase64;
using chainkit::json::EncodeBase64;
using Bytes = std::vector<std::uint8_t>;
using chainkit::cpu::Width;

/// `text` as the content of a JSON string that escapes what a producer
/// might: "/" as PHP writes it, line breaks, quotes and control characters,
/// and every fifth letter as "\u00XX".
std::string escaped(std::string_view text) {
    std::string out;
    std::size_t letters = 0;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || (std::isalpha(u) && ++letters % 5 == 0)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

/// The escaped form of `text` checked and decoded a piece at a time, for
/// pieces of several sizes: the verdict, offset, size and bytes of `text`'s
/// own decode `pe` / `want`.
void expectEscapedAgree(std::string_view text, const chainkit::Error& pe, const Bytes& want,
                        Width w) {
    const std::string e = escaped(text);
    const std::unique_ptr<char[]> buf(new char[e.size()]);
    e.copy(buf.get(), e.size());
    const std::string_view content(buf.get(), e.size());
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{5}, std::size_t{64}, chainkit::json::detail::unquotedPiece}) {
        SCOPED_TRACE(piece);
        const auto check = chainkit::json::detail::checkEscapedBase64(content, w, piece);
        EXPECT_EQ(check.ok, !pe);
        if (pe) {
            EXPECT_EQ(check.offset, pe.as<chainkit::json::CorruptInputError>()->Offset);
        } else {
            EXPECT_EQ(check.size, want.size());
            EXPECT_EQ(check.lineBreaks, text.find_first_of("\r\n") != std::string_view::npos);
        }
        Bytes chunks;
        const chainkit::Error ce = chainkit::json::detail::decodeEscapedBase64Chunks(
            content,
            [](void* to, const std::uint8_t* b, std::size_t n) {
                EXPECT_LE(n, chainkit::json::detail::base64Chunk);
                static_cast<Bytes*>(to)->insert(static_cast<Bytes*>(to)->end(), b, b + n);
                return true;
            },
            &chunks, w, piece);
        EXPECT_EQ(pe.message(), ce.message());
        if (!pe) {
            EXPECT_EQ(chunks, want);
        }
    }
}

/// Decodes from an exact-size heap copy, so that ASan sees over-reads, by
/// the byte loops alone and on every vector path this CPU has, which must agree;
/// and the same text escaped inside a JSON string, resolved as it goes.
chainkit::Error decode(const std::string& s, Bytes& out) {
    const std::unique_ptr<char[]> buf(new char[s.size()]);
    s.copy(buf.get(), s.size());
    const std::string_view text(buf.get(), s.size());
    Bytes portable = out;
    const chainkit::Error pe = chainkit::json::detail::decodeBase64Scalar(text, portable);
    for (const Width w : chainkit::cpu::testing::widths()) {
        SCOPED_TRACE(chainkit::cpu::testing::widthName(w));
        Bytes wide = out;
        const chainkit::Error we = chainkit::json::detail::decodeBase64(text, wide, w);
        EXPECT_EQ(pe.message(), we.message());
        EXPECT_EQ(portable, wide);
        // Checked without decoding: the same verdict, offset and length.
        const auto check = chainkit::json::detail::checkBase64(text, w);
        EXPECT_EQ(check.ok, !pe);
        if (pe) {
            EXPECT_EQ(check.offset, pe.as<chainkit::json::CorruptInputError>()->Offset);
        } else {
            EXPECT_EQ(check.size, portable.size());
            EXPECT_EQ(check.lineBreaks, text.find_first_of("\r\n") != std::string_view::npos);
        }
        // In chunks: the same bytes, and the same error after what came before it.
        Bytes chunks;
        const chainkit::Error ce = chainkit::json::detail::decodeBase64Chunks(
            text,
            [](void* to, const std::uint8_t* b, std::size_t n) {
                EXPECT_LE(n, chainkit::json::detail::base64Chunk);
                static_cast<Bytes*>(to)->insert(static_cast<Bytes*>(to)->end(), b, b + n);
                return true;
            },
            &chunks, w);
        EXPECT_EQ(pe.message(), ce.message());
        // Straight to hex, with room for all or for a little less: the
        // digits of the leading whole groups it took.
        for (const std::size_t room : {text.size() / 2 * 3, text.size() / 2 * 3 - 97}) {
            if (room > text.size() * 2) continue;  // wrapped: no room at all
            const std::unique_ptr<char[]> hex(new char[room]);
            const std::size_t took = chainkit::json::detail::base64ToHex(text, hex.get(), room, w);
            EXPECT_EQ(took % 4, 0u);
            EXPECT_LE(took / 4 * 6, room);
            Bytes head;
            EXPECT_FALSE(chainkit::json::detail::decodeBase64Scalar(text.substr(0, took), head));
            std::string want(2 * head.size(), '\0');
            chainkit::print::hexLower(head, want.data());
            EXPECT_EQ(std::string(hex.get(), 2 * head.size()), want);
            if (room == text.size() / 2 * 3 && text.size() >= 64 &&
                text.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") >= 64) {
                EXPECT_GE(took, w == Width::avx512 ? 64u
                                : w == Width::avx2 ? 32u
                                                   : 16u)
                    << "the vector steps take whole steps of alphabet characters";
            }
        }
        if (!pe) {
            EXPECT_EQ(portable, chunks);
        }
        expectEscapedAgree(text, pe, portable, w);
    }
    const chainkit::Error err = DecodeBase64(text, out);
    EXPECT_EQ(pe.message(), err.message()) << "portable and vector paths disagree";
    EXPECT_EQ(portable, out) << "portable and vector paths disagree";
    return err;
}

Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(Base64, Decodes) {
    const struct {
        std::string in;
        Bytes want;
    } cases[] = {
        {"", {}},
        {"AQ==", {1}},
        {"AQI=", {1, 2}},
        {"AQID", {1, 2, 3}},
        {"AR==", {1}},     // unused low bits of a final group may be set
        {"AQJ=", {1, 2}},  // the same for two bytes
        {"+/8=", {0xfb, 0xff}},
        {"AQ\nID", {1, 2, 3}},              // LF inside a group
        {"\r\nA\r\nQ\nI\nD\n", {1, 2, 3}},  // CR and LF anywhere
        {"AQ=\n=", {1}},                    // even between the pad characters
        {"AQ==\r\n", {1}},                  // and after them
        {"\n", {}},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        Bytes out{9, 9};
        EXPECT_EQ(decode(in, out).message(), "");
        EXPECT_EQ(out, want);
    }
}

TEST(Base64, ErrorOffsets) {
    const struct {
        std::string in;
        std::size_t offset;
    } cases[] = {
        {"AQ!D", 2},      // a byte outside the alphabet
        {"AQI", 0},       // an unfinished group: where the group began
        {"A", 0},         // likewise with one character
        {"AQIDA", 4},     // likewise after a whole group
        {"AQIDA\nQ", 4},  // newlines inside the unfinished group do not move it
        {"AQ=", 3},       // a single pad where two are due: the end
        {"AQ=\n", 4},     // likewise, newlines skipped
        {"AQ=x", 3},      // the byte standing where the second pad is due
        {"A===", 1},      // a pad in second place
        {"====", 0},      // a pad in first place
        {"AQID=", 4},     // likewise after a whole group
        {"AQ==x", 4},     // something after complete padding
        {"AQ==\nAQ==", 5}, {"AQI=AQ==", 4}, {"AQ\xc3\xa9", 2},  // non-ASCII
        {"AQ D", 2},                                            // white space other than CR and LF
    };
    for (const auto& [in, offset] : cases) {
        SCOPED_TRACE(in);
        Bytes out{7};
        const chainkit::Error err = decode(in, out);
        ASSERT_NE(err.as<CorruptInputError>(), nullptr);
        EXPECT_EQ(err.message(), "illegal base64 data at input byte " + std::to_string(offset));
        EXPECT_EQ(out, Bytes{7});  // kept on error
    }
}

TEST(Base64, EncodesTheStandardVectors) {
    // RFC 4648's vectors, and the same through the six-byte step of the
    // encoder (which needs eight bytes in reach) and its tail.
    const struct {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"foobarfo", "Zm9vYmFyZm8="},
        {"foobarfoobar", "Zm9vYmFyZm9vYmFy"},
        {std::string("\xfb\xff\xbf\x00\x10\x83\xfb\xff", 8),
         "+/+/ABCD+/8="},  // both high characters
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(want);
        const Bytes bytes(in.begin(), in.end());
        EXPECT_EQ(EncodeBase64(bytes), want);
        // Into an exact-size buffer, so that ASan sees a write past it.
        const std::unique_ptr<char[]> buf(new char[want.size()]);
        EXPECT_EQ(chainkit::json::EncodeBase64To(bytes, buf.get()), buf.get() + want.size());
        EXPECT_EQ(std::string(buf.get(), want.size()), want);
    }
}

TEST(Base64, RoundTripsEveryLengthThroughTheBulkLoop) {
    // Lengths around the bulk loop's bounds, each with every kind of tail.
    for (std::size_t n = 0; n < 100; ++n) {
        SCOPED_TRACE(n);
        const Bytes want = randomBytes(n, static_cast<unsigned>(n));
        const std::string text = EncodeBase64(want);
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
        Bytes out;
        EXPECT_EQ(decode(text, out).message(), "");
        EXPECT_EQ(out, want);
    }
}

TEST(Base64, ErrorDeepInsideALongText) {
    // A bad byte inside the bulk loop's reach is found at its exact place.
    const std::string good = EncodeBase64(randomBytes(300, 1));
    for (std::size_t at : {0, 5, 16, 17, 37, 199, 350, 399}) {
        SCOPED_TRACE(at);
        std::string text = good;
        text[at] = '*';
        Bytes out;
        EXPECT_EQ(decode(text, out).message(),
                  "illegal base64 data at input byte " + std::to_string(at));
    }
}

TEST(Base64, EveryByteValueInEveryPlaceOfALongText) {
    // Each of the 256 byte values at each place of a 32-byte step: the
    // alphabet check and the value mapping must be exact for all of them.
    const std::string good = EncodeBase64(randomBytes(96, 3));  // 128 characters
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        for (std::size_t at = 0; at < 64; at += 7) {
            std::string text = good;
            text[at] = ch;
            Bytes out;
            const chainkit::Error err = decode(text, out);
            const std::string_view alphabet =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            if (alphabet.find(ch) != std::string_view::npos) {
                Bytes want;
                ASSERT_FALSE(chainkit::json::detail::decodeBase64Scalar(text, want));
                EXPECT_EQ(err.message(), "") << c << " at " << at;
                EXPECT_EQ(out, want) << c << " at " << at;
            } else if (ch == '=') {
                // A pad is allowed in third or fourth place; then the next byte is junk.
                const std::size_t bad = at % 4 >= 2 ? at + 1 : at;
                EXPECT_EQ(err.message(),
                          "illegal base64 data at input byte " + std::to_string(bad));
            } else if (ch != '\n' && ch != '\r') {
                EXPECT_EQ(err.message(), "illegal base64 data at input byte " + std::to_string(at))
                    << c;
            }
        }
    }
}

TEST(Base64, LineBreaksEveryLineDecodeTheSame) {
    const Bytes want = randomBytes(1000, 2);
    const std::string flat = EncodeBase64(want);
    std::string wrapped;
    for (std::size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + "\r\n";
    Bytes out;
    EXPECT_EQ(decode(wrapped, out).message(), "");
    EXPECT_EQ(out, want);
}

TEST(Base64, ALineBreakAtEveryPlaceBeforeALongRun) {
    // A line break sends the group it cuts to the careful loop, and so sets
    // where in the chunk the long run after it starts: from every such place,
    // the wide steps must leave the careful group its room (a fuzzer found
    // one that did not).
    const Bytes want = randomBytes(3 * chainkit::json::detail::base64Chunk, 5);
    const std::string flat = EncodeBase64(want);
    for (std::size_t at = 1; at <= 200; ++at) {
        SCOPED_TRACE(at);
        const std::string text = flat.substr(0, at) + '\n' + flat.substr(at);
        Bytes out;
        EXPECT_EQ(decode(text, out).message(), "");
        EXPECT_EQ(out, want);
    }
}

TEST(Base64, AcrossTheStackChunks) {
    // Output is made a chunk at a time; every way of meeting a chunk's end
    // (bulk step, single group, the careful group, line breaks, an error just
    // after it) must give the bytes, or the offset, of one unbroken decode.
    constexpr std::size_t chunk = chainkit::json::detail::base64Chunk;
    const struct {
        std::size_t bytes;
        std::size_t breakEvery;  // a line feed after this many characters; 0: none
        const char* fault;       // what a wrong chunk hand-over would do
    } cases[] = {
        {chunk, 0, "the last bytes of a full chunk dropped"},
        {chunk - 1, 0, "a partial final group at a chunk's end"},
        {chunk + 1, 0, "one byte spilling into a second chunk lost"},
        {chunk + 2, 0, "a two-byte tail after a full chunk"},
        {3 * chunk + 7, 0, "bytes of middle chunks written twice or skipped"},
        {2 * chunk, 76, "line breaks at a hand-over"},
        {2 * chunk + 5, 1, "the careful loop filling a chunk byte by byte"},
    };
    for (const auto& [bytes, breakEvery, fault] : cases) {
        SCOPED_TRACE(fault);
        const Bytes want = randomBytes(bytes, static_cast<unsigned>(bytes));
        const std::string flat = EncodeBase64(want);
        std::string text;
        for (std::size_t i = 0; i < flat.size(); ++i) {
            text += flat[i];
            if (breakEvery != 0 && (i + 1) % breakEvery == 0) text += '\n';
        }
        Bytes out{1};
        EXPECT_EQ(decode(text, out).message(), "");
        EXPECT_EQ(out, want);
    }
    // A bad character just before, at and after the text of a chunk's end.
    const std::string good = EncodeBase64(randomBytes(2 * chunk, 4));
    for (std::size_t at : {chunk / 3 * 4 - 1, chunk / 3 * 4, chunk / 3 * 4 + 1, chunk / 3 * 4 + 4,
                           good.size() - 5}) {
        SCOPED_TRACE(at);
        std::string text = good;
        text[at] = '.';
        Bytes out{7};
        EXPECT_EQ(decode(text, out).message(),
                  "illegal base64 data at input byte " + std::to_string(at));
        EXPECT_EQ(out, Bytes{7});
    }
}

}  // namespace
