#include "rollup/cmd/internal/calldata_line.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/types/message/message.hpp"
#include "platform/json/base64.hpp"
#include "platform/print/hex.hpp"

namespace {

using rollup::cmd::LineOptions;
using rollup::cmd::WriteCalldataLine;
using Bytes = std::vector<std::uint8_t>;

// A fixed seed gives the same bytes on every run, so a failing case can be repeated.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// The expected line: 768 digits for the first 384 instance bytes, then two for each proof byte.
// The string is filled with line feeds, and the last place, which no digit overwrites, keeps the
// one that ends the line. Needs at least 384 bytes of instances.
std::string hexLine(const Bytes& instances, const Bytes& proof) {
    std::string s(2 * (384 + proof.size()) + 1, '\n');
    chainkit::print::hexLower(std::span(instances).first(384), s.data());
    chainkit::print::hexLower(proof, s.data() + 768);
    return s;
}

// The proof stands before the instances here, the reverse of their order in the line, so the
// writer cannot simply follow the document.
std::string document(const Bytes& instances, const Bytes& proof) {
    return R"({"metadata":{"bundle_pi_hash":"0x)" + std::string(64, '1') +
           R"("},"proof":{"proof":")" + chainkit::json::EncodeBase64(proof) + R"(","instances":")" +
           chainkit::json::EncodeBase64(instances) + R"("}})";
}

struct Written {
    rollup::cmd::LineFault fault;
    std::string out;
};

/// The line written into memory, from an exact-size copy of `doc` that
/// `change` may rewrite between the passes.
Written write(const std::string& doc, unsigned threads,
              const std::function<void(char*)>& change = {},
              const rollup::cmd::LineParts& parts = {}) {
    const int fd = memfd_create("line", 0);
    EXPECT_GE(fd, 0);
    const std::unique_ptr<char[]> buf(new char[doc.size()]);
    doc.copy(buf.get(), doc.size());
    LineOptions opt{.threads = threads, .parts = parts};
    if (change) opt.betweenPasses = [&] { change(buf.get()); };
    Written w{WriteCalldataLine({buf.get(), doc.size()}, fd, opt), {}};
    const off_t size = lseek(fd, 0, SEEK_END);
    w.out.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(pread(fd, w.out.data(), w.out.size(), 0), size);
    close(fd);
    return w;
}

TEST(CalldataLine, ThreadsWriteTheSameBytesAsOneThread) {
    // Proofs past the threads' threshold, cut at and around the block bounds
    // and the ring's wrap; every count of threads writes the one line.
    const Bytes instances = randomBytes(1000, 1);
    constexpr std::size_t block = rollup::cmd::threadedProof / 4 * 3;
    for (const std::size_t size :
         {block, block + 1, block + 2, block + 3 * 65536 + 1, 3 * block + 98303, 5 * block}) {
        const Bytes proof = randomBytes(size, static_cast<unsigned>(size));
        const std::string doc = document(instances, proof);
        const std::string want = hexLine(instances, proof);
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, threads " + std::to_string(threads));
            const Written w = write(doc, threads);
            EXPECT_FALSE(w.fault.err) << w.fault.err.message();
            EXPECT_TRUE(w.out == want) << w.out.size() << " against " << want.size();
        }
    }
    // Blocks grown with the proof, to sizes that are no power of two.
    const Bytes proof = randomBytes(5 * block + 4321, 9);
    const std::string doc = document(instances, proof);
    for (const std::size_t largest : {std::size_t{4096 + 64}, std::size_t{3 * 4096 + 192}}) {
        for (const unsigned threads : {2u, 3u, 8u}) {
            SCOPED_TRACE("largest block " + std::to_string(largest) + ", threads " +
                         std::to_string(threads));
            const Written w = write(doc, threads, {}, {.block = 4096, .largestBlock = largest});
            EXPECT_FALSE(w.fault.err) << w.fault.err.message();
            EXPECT_TRUE(w.out == hexLine(instances, proof));
        }
    }
}

TEST(CalldataLine, LateWorkersLeaveTheLineAsItIs) {
    // A worker that loses its core holds up no one: the writer decodes the
    // block itself. Workers late on some blocks, on every block, or on all
    // but the last.
    const Bytes instances = randomBytes(600, 7);
    const Bytes proof = randomBytes(rollup::cmd::threadedProof * 2 + 12345, 8);
    const std::string doc = document(instances, proof);
    const std::string want = hexLine(instances, proof);
    const std::size_t blocks = (proof.size() * 4 / 3 + 65535) / 65536;
    const struct {
        const char* what;
        std::function<bool(std::size_t)> late;
    } cases[] = {
        {"every third block", [](std::size_t b) { return b % 3 == 1; }},
        {"every block", [](std::size_t) { return true; }},
        {"all but the last", [blocks](std::size_t b) { return b + 1 < blocks; }},
    };
    for (const auto& [what, late] : cases) {
        for (const unsigned threads : {2u, 5u}) {
            SCOPED_TRACE(std::string(what) + ", threads " + std::to_string(threads));
            const int fd = memfd_create("line", 0);
            ASSERT_GE(fd, 0);
            // One block size, so that `blocks` counts them.
            LineOptions opt{.threads = threads, .parts = {.largestBlock = 0}};
            opt.beforeBlock = [&late = late](std::size_t b) {
                if (late(b)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
            const rollup::cmd::LineFault fault = WriteCalldataLine(doc, fd, opt);
            EXPECT_FALSE(fault.err) << fault.err.message();
            std::string out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
            EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
            close(fd);
            EXPECT_TRUE(out == want) << out.size() << " against " << want.size();
        }
    }
}

TEST(CalldataLine, BytesChangedAfterTheCheckGiveAnErrorNotACrash) {
    const Bytes instances = randomBytes(500, 2);
    // This size leaves a remainder of 1 when divided by 3, so the text ends in two pads, which the
    // padding case needs.
    const Bytes proof = randomBytes(rollup::cmd::threadedProof, 3);
    const std::string doc = document(instances, proof);
    // The 9 and 13 skip the key, the colon and the opening quote, to land on the first base64
    // character. The quote in the pattern also passes over the outer proof key, whose value opens
    // with a brace.
    const std::size_t proofAt = doc.find(R"("proof":")") + 9;
    const std::size_t instancesAt = doc.find(R"("instances":")") + 13;
    const struct {
        const char* what;
        std::size_t at;
        char to;
    } cases[] = {
        {"a proof character early", proofAt + 10, '!'},
        {"a proof character late, in a later block", proofAt + doc.size() / 2, '"'},
        {"the proof's padding", doc.find('=', proofAt), '!'},
        {"an instances character", instancesAt + 3, '*'},
    };
    for (const auto& [what, at, to] : cases) {
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(what) + ", threads " + std::to_string(threads));
            const Written w = write(doc, threads, [at = at, to = to](char* p) { p[at] = to; });
            EXPECT_EQ(w.fault.err.message(), "input changed while being read");
            EXPECT_FALSE(w.fault.writing);
            EXPECT_EQ(w.out.find('\n'), std::string::npos);  // the line is never ended
        }
    }
    // Bytes that change only in the structure the check has already read are
    // not looked at again: the line is the first pass's.
    const Written w = write(doc, 4, [](char* p) { p[0] = 'x'; });
    EXPECT_FALSE(w.fault.err);
    EXPECT_TRUE(w.out == hexLine(instances, proof));
}

TEST(CalldataLine, BadBase64GivesTheRecordsError) {
    // A bad character anywhere in a long proof: the part the syntax pass saw
    // as base64 is not checked again, so the offset must still be exact.
    const std::string text = chainkit::json::EncodeBase64(randomBytes(3000, 5));
    // Both sides of the 64-character bounds, a place in the middle, and the last two groups of a
    // 4000-character text that has no padding of its own.
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{127}, std::size_t{128},
          std::size_t{1000}, text.size() - 5, text.size() - 1}) {
        for (const char bad : {'!', '=', '\x80'}) {
            std::string broken = text;
            broken[at] = bad;
            // 512 times 'A' decodes to 384 zero bytes, just enough instances, so a fault can only
            // come from the proof.
            const std::string doc = R"({"proof":{"instances":")" + std::string(512, 'A') +
                                    R"(","proof":")" + broken + R"("}})";
            SCOPED_TRACE(std::to_string(at) + " " + std::to_string(bad));
            rollup::message::VarnexBundleProof rec;
            const chainkit::Error want = rollup::message::Unmarshal(doc, rec);
            const Written w = write(doc, 1);
            EXPECT_EQ(w.fault.err.message(), want.message());
            if (want) {
                EXPECT_EQ(w.out, "");
            } else {  // a pad character that ends the text where it stands
                EXPECT_EQ(w.out, hexLine(rec.EvmProof->Instances, rec.EvmProof->Proof));
            }
        }
    }
}

TEST(CalldataLine, BadBase64InABigProofGivesTheRecordsErrorOnThreads) {
    // The syntax pass looks for the base64 run on threads, a part each: the
    // first part where the run ends decides, wherever the others stop.
    const std::string text =
        chainkit::json::EncodeBase64(randomBytes(rollup::cmd::threadedProof, 6));
    for (const std::size_t at : {std::size_t{5}, text.size() / 3 + 7, text.size() / 2,
                                 text.size() - 70, text.size() - 3}) {
        std::string broken = text;
        broken[at] = '#';
        // The first three offsets get this second, later fault, and the error must still name the
        // earlier one; the last two lie too near the end for it.
        if (at + 100 < text.size()) broken[text.size() - 10] = '.';  // the last part stops too
        const std::string doc = R"({"proof":{"instances":")" + std::string(512, 'A') +
                                R"(","proof":")" + broken + R"("}})";
        SCOPED_TRACE(at);
        rollup::message::VarnexBundleProof rec;
        const chainkit::Error want = rollup::message::Unmarshal(doc, rec);
        ASSERT_TRUE(want);
        for (const unsigned threads : {2u, 3u, 16u}) {
            const Written w = write(doc, threads);
            EXPECT_EQ(w.fault.err.message(), want.message()) << threads;
            EXPECT_EQ(w.out, "");
        }
    }
}

TEST(CalldataLine, TheLineOfEveryFormTheReaderTakes) {
    // Escapes, line breaks and the array form decode as the records do.
    const Bytes instances = randomBytes(384, 4);
    // 384 bytes are the fewest accepted, and encode to 512 characters without padding.
    std::string b64 = chainkit::json::EncodeBase64(instances);
    std::string arr = "[";
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (i != 0) arr.push_back(',');
        arr.append(std::to_string(instances[i]));
    }
    arr.push_back(']');
    const auto quoted = [](std::string t) {
        t.insert(t.begin(), '"');
        t.push_back('"');
        return t;
    };
    std::string broken = b64;
    // These are four literal characters: the JSON string turns them into a carriage return and a
    // line feed, which the base64 decoding passes over.
    broken.insert(100, "\\r\\n");
    std::string escaped = b64;
    // Writes the first character as a JSON escape: an 'A', 0x41, becomes a backslash and u0041.
    // The two hex digits go in at 4 and 5, right after the four-character prefix, and are taken
    // from b64, which stays unchanged.
    escaped.replace(0, 1, "\\u00");
    escaped.insert(4, 1, "0123456789abcdef"[b64[0] >> 4]);
    escaped.insert(5, 1, "0123456789abcdef"[b64[0] & 15]);
    const std::string proof = "AQID";
    for (const std::string& form : {quoted(b64), quoted(broken), quoted(escaped), arr}) {
        SCOPED_TRACE(form.substr(0, 12));
        // The form goes in without quotes here because it brings its own quotes or brackets. The
        // proof AQID is the bytes 1, 2, 3, so the line ends in 010203.
        const std::string doc = R"({"proof":{"proof":")" + proof + R"(","instances":)" + form +
                                R"(},"vk":"AAAA","git_version":"x"})";
        rollup::message::VarnexBundleProof rec;
        ASSERT_FALSE(rollup::message::Unmarshal(doc, rec));
        const Written w = write(doc, 1);
        EXPECT_FALSE(w.fault.err) << w.fault.err.message();
        EXPECT_EQ(w.out, hexLine(rec.EvmProof->Instances, rec.EvmProof->Proof));
    }
}

TEST(CalldataLine, EscapedProofsAsTheRecordsDecodeThem) {
    // The shapes producers write: every "/" as "\/" (PHP's json_encode),
    // one "\n", base64 wrapped at 76 columns; big enough for the threads,
    // which must leave such a proof to the streamed decode. A byte changed
    // after the check is caught by the second resolve as by the first.
    const Bytes instances = randomBytes(400, 8);
    const Bytes proof = randomBytes(rollup::cmd::threadedProof, 9);
    const std::string plain = chainkit::json::EncodeBase64(proof);
    std::string php, wrapped;
    for (const char c : plain) php += c == '/' ? std::string("\\/") : std::string(1, c);
    for (std::size_t i = 0; i < plain.size(); i += 76) wrapped += plain.substr(i, 76) + "\\n";
    std::string oneBreak = plain;
    oneBreak.insert(plain.size() / 2, "\\n");
    for (const std::string* text : {&php, &wrapped, &oneBreak}) {
        const std::string doc = R"({"proof":{"instances":")" +
                                chainkit::json::EncodeBase64(instances) + R"(","proof":")" + *text +
                                R"("}})";
        SCOPED_TRACE(text->substr(text->size() / 2, 40));
        rollup::message::VarnexBundleProof rec;
        ASSERT_FALSE(rollup::message::Unmarshal(doc, rec));
        const std::string want = hexLine(rec.EvmProof->Instances, rec.EvmProof->Proof);
        for (const unsigned threads : {1u, 4u}) {
            const Written w = write(doc, threads);
            EXPECT_FALSE(w.fault.err) << w.fault.err.message();
            EXPECT_TRUE(w.out == want) << threads;
        }
        const std::size_t late = doc.size() - 100;
        const Written w = write(doc, 1, [late](char* p) { p[late] = '!'; });
        EXPECT_EQ(w.fault.err.message(), "input changed while being read");
        EXPECT_EQ(w.out.find('\n'), std::string::npos);
    }
}

}  // namespace
