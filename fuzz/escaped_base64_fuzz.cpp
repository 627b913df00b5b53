// Arbitrary bytes as the content of a JSON string of base64: the reader's
// text form, checked with its escapes resolved a piece at a time, must agree
// with the byte-array form that resolves the whole string first, in verdict,
// error and bytes, at every width and piece size; and resolving content that
// was never checked (a document that changed) must stay in bounds. The same
// bytes as plain base64 text: every step of the width (check, decode, hex)
// against the byte loops alone.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cpu/cpu.hpp"
#include "platform/json/base64.hpp"
#include "platform/json/record.hpp"
#include "platform/json/unmarshal.hpp"
#include "platform/print/hex.hpp"

namespace {

struct AsText {
    chainkit::json::Base64Text D;
};
struct AsBytes {
    std::vector<std::uint8_t> D;
};

}  // namespace

template <>
struct chainkit::json::Record<AsText> {
    static constexpr std::string_view name = "Sample";
    static constexpr Type type{"fuzz.Sample"};
    static constexpr std::tuple fields{Field{"D", "d", &AsText::D}};
};
template <>
struct chainkit::json::Record<AsBytes> {
    static constexpr std::string_view name = "Sample";
    static constexpr Type type{"fuzz.Sample"};
    static constexpr std::tuple fields{Field{"D", "d", &AsBytes::D}};
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using chainkit::cpu::Width;
    namespace d = chainkit::json::detail;
    if (size == 0) return 0;
    // The first byte: the piece size and the width.
    static constexpr std::size_t pieces[] = {1, 2, 3, 5, 6, 7, 12, 64, d::unquotedPiece};
    const std::size_t piece = pieces[data[0] % std::size(pieces)];
    const Width width = std::min(chainkit::cpu::widest(), static_cast<Width>(data[0] / 16 % 3));
    const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);

    // Never checked: only bounds matter.
    const std::unique_ptr<char[]> raw(new char[content.size()]);
    content.copy(raw.get(), content.size());
    const std::string_view unchecked(raw.get(), content.size());
    (void)d::checkEscapedBase64(unchecked, width, piece);
    (void)d::decodeEscapedBase64Chunks(
        unchecked, [](void*, const std::uint8_t*, std::size_t) { return true; }, nullptr, width,
        piece);

    {
        std::vector<std::uint8_t> want, got;
        const chainkit::Error se = d::decodeBase64Scalar(unchecked, want);
        const chainkit::Error we = d::decodeBase64(unchecked, got, width);
        if (se.message() != we.message() || want != got) std::abort();
        const chainkit::json::Base64Check c = d::checkBase64(unchecked, width);
        if (c.ok == static_cast<bool>(se) || (c.ok && c.size != want.size())) std::abort();
        if (!c.ok && c.offset != se.as<chainkit::json::CorruptInputError>()->Offset) std::abort();
        // Hex with room for all, and for less than the whole groups need.
        for (const std::size_t room : {unchecked.size() / 2 * 3, unchecked.size() / 3}) {
            const std::unique_ptr<char[]> hex(new char[room]);
            const std::size_t took = d::base64ToHex(unchecked, hex.get(), room, width);
            std::vector<std::uint8_t> head;
            if (took % 4 != 0 || took / 4 * 6 > room ||
                d::decodeBase64Scalar(unchecked.substr(0, took), head))
                std::abort();
            std::string digits(2 * head.size(), '\0');
            chainkit::print::hexLower(head, digits.data());
            if (std::string_view(hex.get(), digits.size()) != digits) std::abort();
        }
    }

    const std::string doc = "{\"d\":\"" + std::string(content) + "\"}";
    const std::unique_ptr<char[]> buf(new char[doc.size()]);
    doc.copy(buf.get(), doc.size());
    const std::string_view json(buf.get(), doc.size());
    AsText text;
    AsBytes bytes;
    const chainkit::Error te = chainkit::json::Unmarshal(json, text);
    const chainkit::Error be = chainkit::json::Unmarshal(json, bytes);
    if (te.message() != be.message()) std::abort();
    if (te) return 0;
    // Bytes that close the string can make the value anything: an array,
    // or a later key of the same name. Then only the bytes must agree.
    if (!text.D.inText) {
        if (text.D.bytes != bytes.D) std::abort();
        return 0;
    }
    if (text.D.decodedSize() != bytes.D.size()) std::abort();
    if (!text.D.escaped) return 0;
    const std::string_view t = text.D.text;
    const chainkit::json::Base64Check check = d::checkEscapedBase64(t, width, piece);
    if (!check.ok || check.size != bytes.D.size() || check.lineBreaks != text.D.lineBreaks)
        std::abort();
    std::vector<std::uint8_t> out;
    const chainkit::Error de = d::decodeEscapedBase64Chunks(
        t,
        [](void* to, const std::uint8_t* b, std::size_t n) {
            auto& v = *static_cast<std::vector<std::uint8_t>*>(to);
            v.insert(v.end(), b, b + n);
            return true;
        },
        &out, width, piece);
    if (de || out != bytes.D) std::abort();
    return 0;
}
