/*
 * Checks how bundle proof records are decoded, turned into calldata, compared and written, using a
 * fixture document whose values are known. Many tests change one piece of its text with edited,
 * pass the result through decode, and compare the error message word for word along with the
 * fields that were stored. The writing tests go the other way and require that written text reads
 * back equal and is written again byte for byte. The test of bytes changing during a read calls
 * the inner unmarshal directly, because it needs a hook between the two passes.
 */
#include "common/types/message/message.hpp"

#include <gtest/gtest.h>

#include "common/types/message/test_document.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/types/message/records.hpp"
#include "platform/json/base64.hpp"
#include "platform/json/syntax.hpp"
#include "platform/json/type_error.hpp"
#include "platform/json/unmarshal.hpp"

namespace {

using chainkit::Error;
using chainkit::common::Hash;
using rollup::message::VarnexBundleInfo;
using rollup::message::VarnexBundleProof;
using rollup::message::VarnexEvmProof;
using Bytes = std::vector<std::uint8_t>;

using rollup::message::testing::hex;
using rollup::message::testing::randomBytes;
using Doc = rollup::message::testing::Document;

/// Decodes from an exact-size heap copy, so that ASan sees over-reads.
Error decode(const std::string& s, VarnexBundleProof& p) {
    const std::unique_ptr<char[]> buf(new char[s.size()]);
    s.copy(buf.get(), s.size());
    return rollup::message::Unmarshal({buf.get(), s.size()}, p);
}

/// The fixture document with the text `from` replaced by `to` (once).
std::string edited(const std::string& from, const std::string& to) {
    std::string s = Doc().json();
    const auto at = s.find(from);
    // A missing text fails the test but does not end it, since this function must return a string;
    // the document then goes back unedited. Without the check, a case whose text no longer matches
    // the fixture would quietly test the plain document.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(BundleProof, DecodesTheFixtureShape) {
    const Doc doc;
    const std::string json = doc.json();
    // The tolerance of 20 bytes lets the built document differ a little in length, while a lost or
    // doubled field of any size would show.
    EXPECT_NEAR(static_cast<double>(json.size()), 4621, 20);  // the size of the real fixture
    VarnexBundleProof p;
    ASSERT_EQ(decode(json, p).message(), "");
    ASSERT_TRUE(p.MetaData.BundleInfo);
    EXPECT_EQ(*p.MetaData.BundleInfo, doc.info);
    EXPECT_EQ(p.MetaData.BunndlePIHash, doc.piHash);
    ASSERT_TRUE(p.EvmProof);
    EXPECT_EQ(p.EvmProof->Proof, doc.proof);
    EXPECT_EQ(p.EvmProof->Instances, doc.instances);
    EXPECT_EQ(p.Vk, doc.vk);
    EXPECT_EQ(p.GitVersion, doc.git);

    const auto [calldata, err] = p.Proof();
    ASSERT_FALSE(err);
    // 1760 is the 384 bytes taken from the instances plus a proof of 1376 bytes; the rest of the
    // instances must not appear.
    ASSERT_EQ(calldata.size(), 1760u);
    EXPECT_TRUE(std::equal(doc.instances.begin(), doc.instances.begin() + 384, calldata.begin()));
    EXPECT_TRUE(std::equal(doc.proof.begin(), doc.proof.end(), calldata.begin() + 384));
}

TEST(BundleProof, KeyOrderDoesNotMatter) {
    const Doc doc;
    // The four top-level keys run git_version, vk, proof, metadata. The nested objects come from
    // the same helpers as the fixture, so only the outer order is under test.
    const std::string reordered = R"({"git_version":")" + doc.git + R"(","vk":")" +
                                  chainkit::json::EncodeBase64(doc.vk) + R"(","proof":)" +
                                  doc.evm() + R"(,"metadata":)" + doc.metadata() + "}";
    VarnexBundleProof a, b;
    ASSERT_EQ(decode(doc.json(), a).message(), "");
    ASSERT_EQ(decode(reordered, b).message(), "");
    EXPECT_TRUE(equal(a, b));
}

TEST(BundleProof, KeyCaseAndUnknownKeys) {
    const struct {
        std::string key;
        std::uint64_t chainID;
    } cases[] = {
        {"CHAIN_ID", 534352},  // capitals
        {"Chain_Id", 534352},  // first letters capitalised
        {"chainid", 0},        // without the underscore: another key, skipped
        {"network", 0},
    };
    for (const auto& [key, chainID] : cases) {
        SCOPED_TRACE(key);
        VarnexBundleProof p;
        // The quotes are part of the text replaced, so the key changes and its number stays. A key
        // that matches no field is no error: the number is skipped and ChainID keeps its initial
        // zero.
        ASSERT_EQ(decode(edited("\"chain_id\"", "\"" + key + "\""), p).message(), "");
        EXPECT_EQ(p.MetaData.BundleInfo->ChainID, chainID);
    }
}

// The limits are tried on both sides: 4294967295 is the largest uint32 and one more is refused,
// and likewise 18446744073709551615 for uint64. 1.0 and 1e3 are whole in value but still refused,
// because the number's text must be a plain integer. The message quotes that text as it was
// written.
TEST(BundleProof, IntegerFields) {
    const std::string numErr = "json: cannot unmarshal number ";
    const std::string batches = " into field VarnexBundleInfo.metadata.bundle_info.num_batches";
    const std::string chain = " into field VarnexBundleInfo.metadata.bundle_info.chain_id";
    const struct {
        std::string from, to, err;
    } cases[] = {
        {"\"num_batches\":12", "\"num_batches\":4294967295", ""},
        {"\"num_batches\":12", "\"num_batches\":4294967296",
         numErr + "4294967296" + batches + " of type uint32"},
        {"\"num_batches\":12", "\"num_batches\":1.0", numErr + "1.0" + batches + " of type uint32"},
        {"\"num_batches\":12", "\"num_batches\":1e3", numErr + "1e3" + batches + " of type uint32"},
        {"\"num_batches\":12", "\"num_batches\":-1", numErr + "-1" + batches + " of type uint32"},
        {"\"chain_id\":534352", "\"chain_id\":18446744073709551615", ""},
        {"\"chain_id\":534352", "\"chain_id\":18446744073709551616",
         numErr + "18446744073709551616" + chain + " of type uint64"},
        {"\"chain_id\":534352", "\"chain_id\":\"5\"",
         "json: cannot unmarshal string" + chain + " of type uint64"},
    };
    for (const auto& [from, to, err] : cases) {
        SCOPED_TRACE(to);
        VarnexBundleProof p;
        // A bad integer does not stop the decoder: it goes on through the document and reports the
        // error at the end, so an error and a mostly filled record come back together.
        const Error e = decode(edited(from, to), p);
        EXPECT_EQ(e.message(), err);
        // Every other field is still filled.
        ASSERT_TRUE(p.EvmProof);
        // 1472 bytes are 46 words of 32 bytes, more than the 12 words that the calldata uses.
        EXPECT_EQ(p.EvmProof->Instances.size(), 1472u);
        EXPECT_EQ(p.GitVersion, "a1b2c3d");
        EXPECT_EQ(p.MetaData.BunndlePIHash, Doc().piHash);
    }
}

TEST(BundleProof, OptionalAndNullFields) {
    const Doc doc;
    // The trailing comma belongs to the text, so replacing it with nothing removes the whole
    // member and leaves valid JSON.
    const std::string vk = "\"vk\":\"" + chainkit::json::EncodeBase64(doc.vk) + "\",";
    for (const std::string& to :
         {std::string(), std::string("\"vk\":null,"), std::string("\"vk\":\"\",")}) {
        SCOPED_TRACE(to);
        VarnexBundleProof p;
        ASSERT_EQ(decode(edited(vk, to), p).message(), "");
        // An absent key, null and an empty string all end as the same empty vector, so a reader of
        // the record cannot tell them apart.
        EXPECT_TRUE(p.Vk.empty());
    }
    VarnexBundleProof p;
    // A null proof is accepted while decoding and leaves the pointer unset; the refusal comes only
    // when calldata is asked for.
    ASSERT_EQ(decode(edited("\"proof\":" + doc.evm(), "\"proof\":null"), p).message(), "");
    EXPECT_FALSE(p.EvmProof);
    EXPECT_EQ(p.Proof().second, rollup::message::ErrNoEvmProof);
}

TEST(BundleProof, HashErrors) {
    const Doc doc;
    const std::string pi = "\"bundle_pi_hash\":\"" + hex(doc.piHash) + "\"";
    // The opening quote before batch_hash matters: without it the search text would also fit the
    // tail of the prev_batch_hash key.
    const std::string batch = "\"batch_hash\":\"" + hex(doc.info.BatchHash) + "\"";
    // Text from hex starts with 0x and has 64 digits after it. Dropping the first two characters
    // removes the prefix, while keeping the first 64 characters leaves the prefix and 62 digits,
    // hence the length of 62 in the message. An empty string is reported as a wrong length, not as
    // a missing prefix.
    const struct {
        std::string from, to, err;
        bool typeError;
    } cases[] = {
        {pi, "\"bundle_pi_hash\":null",
         "json: cannot unmarshal non-string into field .metadata.bundle_pi_hash of type "
         "common.Hash",
         true},
        {pi, "\"bundle_pi_hash\":\"\"", "hex string has length 0, want 64 for common.Hash", false},
        {batch, "\"batch_hash\":\"" + hex(doc.info.BatchHash).substr(2) + "\"",
         "json: cannot unmarshal hex string without 0x prefix into field "
         "VarnexBundleInfo.metadata.bundle_info.batch_hash of type common.Hash",
         true},
        {batch, "\"batch_hash\":\"" + hex(doc.info.BatchHash).substr(0, 64) + "\"",
         "hex string has length 62, want 64 for common.Hash", false},
        // Escapes reach the hash decoder unresolved.
        {pi, "\"bundle_pi_hash\":\"\\u0030x" + hex(doc.piHash).substr(2) + "\"",
         "json: cannot unmarshal hex string without 0x prefix into field .metadata.bundle_pi_hash "
         "of type common.Hash",
         true},
    };
    for (const auto& [from, to, err, typeError] : cases) {
        SCOPED_TRACE(to);
        VarnexBundleProof p;
        const Error e = decode(edited(from, to), p);
        EXPECT_EQ(e.message(), err);
        // A wrong length is a different kind of error from a wrong type or missing prefix, and
        // callers can tell them apart by as(), which gives null when the kind does not match.
        EXPECT_EQ(e.as<chainkit::json::UnmarshalTypeError>() != nullptr, typeError);
    }
}

TEST(BundleProof, HashErrorBeatsAnEarlierRangeError) {
    // chain_id comes before batch_hash in the document; the hash error stops decoding.
    const Doc doc;
    // One above the uint64 limit. Alone it would be the error returned, as in IntegerFields; here
    // the later hash error must take its place.
    std::string s = edited("\"chain_id\":534352", "\"chain_id\":18446744073709551616");
    const std::string good = "\"batch_hash\":\"" + hex(doc.info.BatchHash) + "\"";
    s.replace(s.find(good), good.size(),
              "\"batch_hash\":\"" + hex(doc.info.BatchHash).substr(2) + "\"");
    VarnexBundleProof p;
    EXPECT_EQ(decode(s, p).message(),
              "json: cannot unmarshal hex string without 0x prefix into field "
              "VarnexBundleInfo.metadata.bundle_info.batch_hash of type common.Hash");
}

TEST(BundleProof, Base64Fields) {
    const Doc doc;
    const std::string text = chainkit::json::EncodeBase64(doc.proof);
    std::string withLF;
    // Each piece of up to 64 characters is followed by a backslash and an n, which JSON reads as a
    // line feed. The 1376 proof bytes encode to 1836 characters, so there are 29 pieces, the last
    // of 44, and a line feed also ends the text. The base64 decoder must pass over them all.
    for (std::size_t i = 0; i < text.size(); i += 64) withLF += text.substr(i, 64) + "\\n";
    // Positions count from zero within the encoded text: in AB!D the bad character is at 2. ABC
    // has no bad character but is an incomplete group of four, so the position given is where that
    // group starts, 0.
    const struct {
        std::string to, err;
    } cases[] = {
        {withLF, ""},
        {"AB!D", "illegal base64 data at input byte 2"},
        {"ABC", "illegal base64 data at input byte 0"},
    };
    for (const auto& [to, err] : cases) {
        // The label is cut because the first case is the whole encoded proof.
        SCOPED_TRACE(to.substr(0, 20));
        VarnexBundleProof p;
        EXPECT_EQ(decode(edited(text, to), p).message(), err);
        if (err.empty()) {
            EXPECT_EQ(p.EvmProof->Proof, doc.proof);
        } else {
            // A failed decode must not leave the bytes that came before the bad character.
            EXPECT_TRUE(p.EvmProof->Proof.empty());
        }
    }
}

TEST(BundleProof, WrongKindsForRecords) {
    const Doc doc;
    // Each replacement is valid JSON of the wrong kind, so the syntax pass accepts it and the
    // decoder has to refuse it. The messages pin three things: the kind found, the path of keys
    // down to the field, and the name of the type wanted.
    const struct {
        std::string from, to, err;
    } cases[] = {
        {"\"bundle_info\":" + doc.infoJson(), "\"bundle_info\":\"x\"",
         "json: cannot unmarshal string into field .metadata.bundle_info of type "
         "*message.VarnexBundleInfo"},
        {"\"proof\":" + doc.evm(), "\"proof\":[]",
         "json: cannot unmarshal array into field VarnexBundleProof.proof of type "
         "*message.VarnexEvmProof"},
        {"\"metadata\":" + doc.metadata(), "\"metadata\":1",
         "json: cannot unmarshal number into field VarnexBundleProof.metadata of type struct { "
         "BundleInfo *message.VarnexBundleInfo; BunndlePIHash common.Hash }"},
        {"\"git_version\":\"a1b2c3d\"", "\"git_version\":7",
         "json: cannot unmarshal number into field VarnexBundleProof.git_version of type string"},
        {"\"vk\":\"" + chainkit::json::EncodeBase64(doc.vk) + "\"", "\"vk\":{}",
         "json: cannot unmarshal object into field VarnexBundleProof.vk of type []uint8"},
        {"\"instances\":\"" + chainkit::json::EncodeBase64(doc.instances) + "\"",
         "\"instances\":true",
         "json: cannot unmarshal bool into field VarnexEvmProof.proof.instances of type []uint8"},
    };
    for (const auto& [from, to, err] : cases) {
        SCOPED_TRACE(to);
        VarnexBundleProof p;
        EXPECT_EQ(decode(edited(from, to), p).message(), err);
    }
}

TEST(BundleProof, RepeatedObjectsDecodeIntoTheSameRecords) {
    const Doc doc;
    VarnexBundleProof p;
    // Cutting off the last brace reopens the document, and a second metadata and a second proof
    // object are added before closing it again. A repeated object is merged into the record
    // already there rather than replacing it with a fresh one.
    ASSERT_EQ(
        decode(doc.json().substr(0, doc.json().size() - 1) +
                   R"(,"metadata":{"bundle_info":{"num_batches":3}},"proof":{"proof":"AQ=="}})",
               p)
            .message(),
        "");
    // Only num_batches appears in the second object, so it goes from 12 to 3 while the other
    // bundle facts keep their first values.
    VarnexBundleInfo want = doc.info;
    want.NumBatches = 3;
    EXPECT_EQ(*p.MetaData.BundleInfo, want);
    EXPECT_EQ(p.MetaData.BunndlePIHash, doc.piHash);
    // AQ== is the single byte 1. The byte field is replaced, not appended to, while Instances,
    // absent from the second object, is kept.
    EXPECT_EQ(p.EvmProof->Proof, Bytes{1});
    EXPECT_EQ(p.EvmProof->Instances, doc.instances);
}

TEST(BundleProof, TopLevelValues) {
    // With no field around the value, the messages say value of type instead of naming a path. A
    // top-level null is no error and changes nothing, so the record stays in its zero state as it
    // does after the refusals.
    const struct {
        std::string json, err;
    } cases[] = {
        {"[]", "json: cannot unmarshal array into value of type message.VarnexBundleProof"},
        {"\"x\"", "json: cannot unmarshal string into value of type message.VarnexBundleProof"},
        {"5", "json: cannot unmarshal number into value of type message.VarnexBundleProof"},
        {"false", "json: cannot unmarshal bool into value of type message.VarnexBundleProof"},
        {"null", ""},
    };
    for (const auto& [json, err] : cases) {
        SCOPED_TRACE(json);
        VarnexBundleProof p;
        EXPECT_EQ(decode(json, p).message(), err);
        EXPECT_TRUE(equal(p, VarnexBundleProof{}));
    }
}

TEST(BundleProof, SyntaxErrorsStoreNothing) {
    const std::string json = Doc().json();
    VarnexBundleProof p;
    // The stray character comes after a complete document, so this shows that the whole input is
    // checked before any field is stored. A decoder that stored while scanning would have filled
    // the record by then.
    EXPECT_EQ(decode(json + "x", p).message(), "invalid character 'x' after top-level value");
    EXPECT_TRUE(equal(p, VarnexBundleProof{}));
    // Every cut-short form of the document ends inside a value.
    for (std::size_t n = 0; n < json.size(); n += n < 200 ? 1 : 37) {
        SCOPED_TRACE(n);
        VarnexBundleProof q;
        const Error e = decode(json.substr(0, n), q);
        // An assertion, not an expectation: without a syntax error there is nothing to gain from
        // checking the message and the untouched record.
        ASSERT_NE(e.as<chainkit::json::SyntaxError>(), nullptr);
        EXPECT_EQ(e.message(), "unexpected end of JSON input");
        EXPECT_TRUE(equal(q, VarnexBundleProof{}));
    }
}

/// A record whose EVM proof holds the first `ni` bytes of `instances` and the
/// first `np` of `proof`.
VarnexBundleProof withEvmProof(const Bytes& instances, std::size_t ni, const Bytes& proof,
                               std::size_t np) {
    // The counts must not exceed the sizes of the vectors given, since the iterators are moved
    // forward without a check.
    VarnexBundleProof p;
    p.EvmProof = std::make_unique<VarnexEvmProof>();
    p.EvmProof->Instances.assign(instances.begin(), instances.begin() + ni);
    p.EvmProof->Proof.assign(proof.begin(), proof.begin() + np);
    return p;
}

// A mapped file may be rewritten between the syntax pass and the decoding
// pass. The decoding pass must then stop inside the document's bytes (ASan
// sees the exact-size buffer) and say so, not run past its end.
TEST(BundleProof, BytesChangedBetweenThePassesStopDecodingSafely) {
    const std::string doc = Doc().json();
    // Both helpers build an edit that keeps the string's length. That is required, because the
    // changed text is later copied over a buffer of exactly the original size.
    const auto fill = [](char c) { return [c](std::string& s) { s.assign(s.size(), c); }; };
    const auto replaceAll = [](char from, char to) {
        return [from, to](std::string& s) { std::replace(s.begin(), s.end(), from, to); };
    };
    const struct {
        const char* what;
        std::function<void(std::string&)> change;
    } cases[] = {
        {"closing brace to a space", [](std::string& s) { s.back() = ' '; }},
        {"closing brace to a letter", [](std::string& s) { s.back() = 'x'; }},
        {"opening brace to a space", [](std::string& s) { s.front() = ' '; }},
        {"all spaces", fill(' ')},
        {"all '{'", fill('{')},
        {"all '['", fill('[')},
        {"all quotes", fill('"')},
        {"all letters", fill('x')},
        {"quotes to spaces", replaceAll('"', ' ')},
        {"colons to commas", replaceAll(':', ',')},
        {"commas to colons", replaceAll(',', ':')},
        {"closing braces to spaces", replaceAll('}', ' ')},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        std::string changed = doc;
        change(changed);
        const std::unique_ptr<char[]> buf(new char[doc.size()]);
        doc.copy(buf.get(), doc.size());
        VarnexBundleProof p;
        // The first pass reads the intact document. The callback then overwrites the same buffer
        // before the second pass, so what the second pass meets is no longer what was checked.
        const auto o = chainkit::json::detail::unmarshal(
            {buf.get(), doc.size()}, p, [&] { changed.copy(buf.get(), changed.size()); });
        EXPECT_EQ(o.err.message(), "input changed while being read");
        // The offset may equal the size, meaning that the reader stopped at the end, but must not
        // be greater.
        EXPECT_LE(o.offset, doc.size());
    }
    // Structural bytes dropped at random places: whatever comes out, the
    // reader stays inside the buffer.
    std::mt19937 rng(16);
    // The literal holds a backslash followed by the characters x and 0, not a zero byte; with the
    // other characters there are 13 to pick from.
    constexpr std::string_view bytes = "{}[]\":, \\x0-\n";
    for (int round = 0; round < 3000; ++round) {
        const std::unique_ptr<char[]> buf(new char[doc.size()]);
        doc.copy(buf.get(), doc.size());
        VarnexBundleProof p;
        // Between one and eight bytes are written. Two may land on the same place, or a byte may
        // be replaced by itself, so a round can leave the document valid.
        const int edits = 1 + static_cast<int>(rng() % 8);
        const auto o = chainkit::json::detail::unmarshal({buf.get(), doc.size()}, p, [&] {
            for (int i = 0; i < edits; ++i) buf[rng() % doc.size()] = bytes[rng() % bytes.size()];
        });
        // Success is allowed, since some edits leave text that still decodes. No message is
        // demanded either; only the stopping place is checked.
        if (o.err) {
            EXPECT_LE(o.offset, doc.size()) << o.err.message();
        }
    }
}

TEST(BundleProof, Proof) {
    const Bytes instances = randomBytes(1000, 11), proof = randomBytes(100, 12);
    const struct {
        std::size_t instances, proof;
        std::string err;
    } cases[] = {
        {384, 0, ""},     // exactly the words taken, and nothing else
        {1000, 100, ""},  // only the first 384 bytes of instances are used
        {383, 100, "bundle proof instances hold 383 bytes, want at least 384"},
        {0, 0, "bundle proof instances hold 0 bytes, want at least 384"},
    };
    // The two counts cut the shared random bytes to length, so the expected output can be compared
    // with the same source vectors.
    for (const auto& [ni, np, err] : cases) {
        SCOPED_TRACE(ni);
        const VarnexBundleProof p = withEvmProof(instances, ni, proof, np);
        const auto [out, e] = p.Proof();
        EXPECT_EQ(e.message(), err);
        if (!err.empty()) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 384 + np);
        // Fails if Proof stops reserving the full size first and growth leaves spare room, or if
        // the result gains bytes beyond the two pieces.
        EXPECT_EQ(out.capacity(), out.size());  // one exact allocation
        EXPECT_TRUE(std::equal(instances.begin(), instances.begin() + 384, out.begin()));
        EXPECT_TRUE(std::equal(proof.begin(), proof.begin() + np, out.begin() + 384));
    }
    // The record has no instances either, but the missing EVM proof is found first, so the message
    // is not the one about 0 bytes.
    const auto [out, e] = VarnexBundleProof{}.Proof();
    EXPECT_EQ(e, rollup::message::ErrNoEvmProof);
    EXPECT_EQ(e.message(), "bundle proof has no evm proof");
}

TEST(BundleProof, CalldataPiecesViewTheRecordsOwnBytes) {
    const Bytes instances = randomBytes(1000, 13), proof = randomBytes(100, 14);
    const struct {
        std::size_t instances, proof;
        std::string err;
    } cases[] = {
        {384, 0, ""},     // the instances piece alone, an empty proof piece
        {1000, 100, ""},  // a piece ending at 384 bytes, not at the end of instances
        {383, 100, "bundle proof instances hold 383 bytes, want at least 384"},  // one short
        {0, 0, "bundle proof instances hold 0 bytes, want at least 384"},
    };
    for (const auto& [ni, np, err] : cases) {
        SCOPED_TRACE(ni);
        // The pieces point into this record, so it has to live, unchanged, until the last check of
        // the round.
        const VarnexBundleProof p = withEvmProof(instances, ni, proof, np);
        const auto [pieces, e] = p.Calldata();
        // The same refusal as Proof, word for word.
        EXPECT_EQ(e.message(), err);
        // Proof gets its error from Calldata. This check would catch a second, separate set of
        // tests growing in Proof.
        EXPECT_EQ(e.message(), p.Proof().second.message());
        if (!err.empty()) {
            // A refused record gives two empty views, so a caller that ignores the error finds no
            // partial calldata to write.
            EXPECT_EQ(pieces.size(), 0u);
            continue;
        }
        // Views, not copies: a piece that points elsewhere would pass a byte comparison.
        EXPECT_EQ(pieces.instances.data(), p.EvmProof->Instances.data());
        EXPECT_EQ(pieces.instances.size(), 384u);
        EXPECT_EQ(pieces.proof.data(), p.EvmProof->Proof.data());
        EXPECT_EQ(pieces.proof.size(), np);
        // Written one after the other, they are what Proof assembles.
        Bytes joined(pieces.instances.begin(), pieces.instances.end());
        joined.insert(joined.end(), pieces.proof.begin(), pieces.proof.end());
        // With 1000 and 100 bytes the joined result is 484 long: 384 from the instances, then the
        // whole proof.
        EXPECT_EQ(joined, p.Proof().first);
    }
    const auto [pieces, e] = VarnexBundleProof{}.Calldata();
    EXPECT_EQ(e, rollup::message::ErrNoEvmProof);
    EXPECT_EQ(pieces.size(), 0u);
}

TEST(BundleProof, DeepEquality) {
    VarnexBundleProof a, b;
    EXPECT_TRUE(equal(a, b));
    a.EvmProof = std::make_unique<VarnexEvmProof>();
    EXPECT_FALSE(equal(a, b));  // present vs absent
    b.EvmProof = std::make_unique<VarnexEvmProof>();
    EXPECT_TRUE(equal(a, b));  // pointees compared, not pointers
    b.EvmProof->Proof = {1};
    EXPECT_FALSE(equal(a, b));
    // Makes the EVM proofs equal again, so that the last comparison can fail only because of
    // NumBatches.
    b.EvmProof->Proof.clear();
    a.MetaData.BundleInfo = std::make_unique<VarnexBundleInfo>();
    b.MetaData.BundleInfo = std::make_unique<VarnexBundleInfo>();
    // Both records now have bundle facts and differ in one number, which shows that the comparison
    // goes into the object and does not stop at both being present.
    b.MetaData.BundleInfo->NumBatches = 1;
    EXPECT_FALSE(equal(a, b));
}

// ---- writing -----------------------------------------------------------------

/// Writes `p`, checking that the records' writer reports nothing.
std::string write(const VarnexBundleProof& p) {
    // The error is checked here so that the tests below can use the text alone.
    auto [out, err] = rollup::message::Marshal(p);
    EXPECT_EQ(err.message(), "");
    return out;
}

TEST(BundleProof, WritesTheZeroRecordWithBothReferencesNull) {
    // Absent references are null; "vk" and "git_version" are left out.
    EXPECT_EQ(write(VarnexBundleProof{}),
              R"({"metadata":{"bundle_info":null,"bundle_pi_hash":"0x)" + std::string(64, '0') +
                  R"("},"proof":null})");
}

TEST(BundleProof, WritesKeysInDeclarationOrder) {
    VarnexBundleProof p;
    ASSERT_EQ(decode(Doc().json(), p).message(), "");
    const Doc doc;
    // Built from the fixture's own values rather than from the decoded record, so a decoding
    // mistake cannot cancel out a writing one. The string also fixes the form: no white space,
    // hashes as 0x text and byte fields as base64.
    const std::string want =
        R"({"metadata":{"bundle_info":{"chain_id":534352,"prev_state_root":")" +
        hex(doc.info.PrevStateRoot) + R"(","post_state_root":")" + hex(doc.info.PostStateRoot) +
        R"(","withdraw_root":")" + hex(doc.info.WithdrawRoot) + R"(","num_batches":12,)" +
        R"("prev_batch_hash":")" + hex(doc.info.PrevBatchHash) + R"(","batch_hash":")" +
        hex(doc.info.BatchHash) + R"(","msg_queue_hash":")" + hex(doc.info.MsgQueueHash) +
        R"("},"bundle_pi_hash":")" + hex(doc.piHash) + R"("},"proof":)" + doc.evm() + R"(,"vk":")" +
        chainkit::json::EncodeBase64(doc.vk) + R"(","git_version":"a1b2c3d"})";
    EXPECT_EQ(write(p), want);
}

TEST(BundleProof, WrittenRecordsReadBackEqualAndWriteTheSameBytes) {
    // Makes a fresh record for each case. The record owns its parts through unique pointers and so
    // cannot be copied, and an edit in one case must not reach the next.
    const auto full = [] {
        VarnexBundleProof p;
        EXPECT_EQ(decode(Doc().json(), p).message(), "");
        return p;
    };
    // Each edit starts from the full record and touches one aspect of it. The text cases cover
    // what JSON has to escape and what it may carry as it is, and the zero byte needs the explicit
    // length of 9, or the string would end after its first letter.
    const struct {
        std::string what;
        std::function<void(VarnexBundleProof&)> edit;
    } cases[] = {
        {"the fixture's shape", [](VarnexBundleProof&) {}},
        {"both references absent",
         [](VarnexBundleProof& p) {
             p.MetaData.BundleInfo.reset();
             p.EvmProof.reset();
         }},
        {"empty vk: left out, read back empty", [](VarnexBundleProof& p) { p.Vk.clear(); }},
        {"one-byte vk: a padded group", [](VarnexBundleProof& p) { p.Vk = {0xff}; }},
        {"empty proof and instances: written as \"\", not left out",
         [](VarnexBundleProof& p) { p.EvmProof = std::make_unique<VarnexEvmProof>(); }},
        {"long proof of every tail length",
         [](VarnexBundleProof& p) { p.EvmProof->Proof = randomBytes(100001, 3); }},
        {"extreme integers",
         [](VarnexBundleProof& p) {
             p.MetaData.BundleInfo->ChainID = 18446744073709551615u;
             p.MetaData.BundleInfo->NumBatches = 4294967295u;
         }},
        {"zero integers", [](VarnexBundleProof& p) { *p.MetaData.BundleInfo = {}; }},
        {"git version with quotes and backslashes",
         [](VarnexBundleProof& p) { p.GitVersion = R"(v"1"\2\)"; }},
        {"git version with control characters",
         [](VarnexBundleProof& p) { p.GitVersion = std::string("a\0b\x01\n\r\t\x1f\x7f", 9); }},
        {"git version with non-ASCII text",
         [](VarnexBundleProof& p) {
             // Sequences of two, three, four and three bytes, so each length of multi-byte UTF-8
             // is covered.
             p.GitVersion = "r\xc3\xa9v\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8";
         }},
        {"git version with the byte order mark and U+FFFD",
         [](VarnexBundleProof& p) { p.GitVersion = "\xef\xbb\xbf\xef\xbf\xbd"; }},
    };
    for (const auto& [what, edit] : cases) {
        SCOPED_TRACE(what);
        VarnexBundleProof p = full();
        edit(p);
        const std::string once = write(p);
        VarnexBundleProof back;
        ASSERT_EQ(decode(once, back).message(), "");
        EXPECT_TRUE(equal(back, p));
        // Equality alone would accept a writer that changes its escapes or padding from one pass
        // to the next; comparing the bytes rules that out.
        EXPECT_EQ(write(back), once);
    }
}

TEST(BundleProof, InvalidUtf8InAGitVersionIsWrittenAsTheReaderReadsIt) {
    // A record built in code may hold any bytes; what is written is what a
    // document with those bytes would have decoded to.
    VarnexBundleProof p;
    // The byte ff cannot occur in UTF-8, and e2 82 begins a sequence of three bytes that is cut
    // short. Each of the three bad bytes becomes its own U+FFFD, written ef bf bd, so the four
    // bytes turn into ten.
    p.GitVersion = "a\xff\xe2\x82";
    const std::string once = write(p);
    EXPECT_NE(once.find("\"git_version\":\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""),
              std::string::npos);
    VarnexBundleProof fromRaw;
    // The same raw bytes now arrive inside a document, to show that the reader makes the same
    // replacements as the writer.
    ASSERT_EQ(decode("{\"git_version\":\"a\xff\xe2\x82\"}", fromRaw).message(), "");
    EXPECT_EQ(fromRaw.GitVersion, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    VarnexBundleProof back;
    ASSERT_EQ(decode(once, back).message(), "");
    // Compared with the decoded record and not with p, whose original bytes are lost once written.
    // From here on the text is stable.
    EXPECT_EQ(back.GitVersion, fromRaw.GitVersion);
    EXPECT_EQ(write(back), once);
}

TEST(BundleProof, WritingNormalisesADocument) {
    // Key case, white space, repeated keys and unknown keys are gone after
    // one reading and writing.
    const Doc doc;
    VarnexBundleProof plain;
    ASSERT_EQ(decode(doc.json(), plain).message(), "");
    // GIT_VERSION and git_version match the same field, so old is stored first and then
    // overwritten by the later value. The extra member holds a nested array and object, which must
    // be skipped as a whole.
    const std::string messy = " {\n\"GIT_VERSION\" : \"old\", \"extra\": [1, {\"x\": null}],\n" +
                              std::string("\"Proof\":") + doc.evm() +
                              ", \"metadata\" :" + doc.metadata() + ",\t\"vk\":\"" +
                              chainkit::json::EncodeBase64(doc.vk) + "\", \"git_version\":\"" +
                              doc.git + "\"}\r\n";
    VarnexBundleProof p;
    ASSERT_EQ(decode(messy, p).message(), "");
    // The written forms are compared, so the messy input has to end in the same values and also
    // leave no trace in the text.
    EXPECT_EQ(write(p), write(plain));
}

}  // namespace
