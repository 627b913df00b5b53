#pragma once

/// Standard base64 (RFC 4648 alphabet, "=" padding), as JSON carries byte arrays.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace chainkit::cpu {
enum class Width : unsigned char;
}

namespace chainkit::json {

/// Base64 text that does not decode; `Offset` is where it went wrong.
class CHAINKIT_API CorruptInputError final : public ErrorBase {
public:
    explicit CorruptInputError(std::size_t offset) : Offset(offset) {}
    std::string Error() const override;  ///< "illegal base64 data at input byte N"

    std::size_t Offset;
};

/// Decodes `text` into `out`, replacing its content, with one allocation sized
/// from the text length and no zero-filling. Carriage returns and line feeds are skipped anywhere;
/// a final group must be completed with "="; the unused low bits of a final
/// partial group may be anything. On error `out` is unchanged and the offset is:
/// the position of a byte outside the alphabet (or a misplaced "="); of the
/// first byte after complete padding that is not CR or LF; the text length when
/// a single "=" ends the text where "==" is due; and the position of the first
/// character of a group that the text leaves unfinished.
CHAINKIT_API Error DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out);

/// What checking base64 text without decoding it found: whether it decodes
/// and, if not, the offset `DecodeBase64` would report; if so, how many bytes
/// it decodes to and whether it holds line breaks.
struct CHAINKIT_API Base64Check {
    bool ok;
    std::size_t offset;
    std::size_t size;
    bool lineBreaks;
};

/// Checks `text` by the rules of `DecodeBase64`, storing nothing.
CHAINKIT_API Base64Check CheckBase64(std::string_view text) noexcept;

/// A byte array that a reader may leave as the base64 text it stands as in
/// the document: checked as `DecodeBase64` would decode it, not decoded, so a
/// program that only passes the bytes on (as hex, say) needs no room for them.
/// Text with escapes stays as written too, the escapes resolved again by
/// whoever decodes it (`detail::decodeEscapedBase64Chunks`); the array form
/// is decoded into `bytes` instead.
struct CHAINKIT_API Base64Text {
    std::string_view text;            ///< the base64 as written, when `inText`
    std::size_t size = 0;             ///< what `text` decodes to, in bytes
    bool lineBreaks = false;          ///< whether `text` holds CR or LF
    bool escaped = false;             ///< whether `text` holds escapes (a string's content)
    bool inText = false;              ///< `text` holds the bytes, else `bytes` does
    std::vector<std::uint8_t> bytes;  ///< the bytes, when not `inText`

    std::size_t decodedSize() const noexcept { return inText ? size : bytes.size(); }
};

namespace detail {
/// Takes decoded bytes a chunk at a time; false stops decoding.
using Base64Chunks = bool (*)(void* context, const std::uint8_t* bytes, std::size_t n);

/// Decodes `text` by the rules of `DecodeBase64`, handing the bytes to `fn`
/// in chunks of at most `base64Chunk` as they come: on a fault in the text,
/// the chunks filled before it have been handed on, the one it falls in is
/// dropped, and its error is returned. A stop by `fn` is no error.
CHAINKIT_API Error decodeBase64Chunks(std::string_view text, Base64Chunks fn, void* context,
                                      cpu::Width width);
/// The hex digits ("%x") of what the leading whole groups of `text` decode
/// to, straight from the text, for as many groups as are alphabet characters
/// alone and fit `room` digits at `out` (1.5 digits a character); returns
/// the characters done, a multiple of 4, which may be none; the rest is
/// left to `decodeBase64Chunks`.
CHAINKIT_API std::size_t base64ToHex(std::string_view text, char* out, std::size_t room,
                                     cpu::Width width) noexcept;
/// `checkBase64` and `decodeBase64Chunks` for the content of a JSON string
/// (what stands between its quotes) with its escapes resolved as a reader
/// resolves them, a piece of about `piece` bytes at a time into one small
/// buffer, never the whole text at once; offsets are in the resolved text.
inline constexpr std::size_t unquotedPiece = std::size_t{16} << 10;
CHAINKIT_API Base64Check checkEscapedBase64(std::string_view content, cpu::Width width,
                                            std::size_t piece = unquotedPiece);
CHAINKIT_API Error decodeEscapedBase64Chunks(std::string_view content, Base64Chunks fn,
                                             void* context, cpu::Width width,
                                             std::size_t piece = unquotedPiece);
/// `CheckBase64` with vector steps no wider than `width`.
CHAINKIT_API Base64Check checkBase64(std::string_view text, cpu::Width width) noexcept;

/// `DecodeBase64` with vector steps no wider than `width`, so that the
/// narrower paths can be tested on machines that have wider ones.
CHAINKIT_API Error decodeBase64(std::string_view text, std::vector<std::uint8_t>& out,
                                cpu::Width width);
/// `DecodeBase64` by the byte loops alone, no vector step at any width:
/// what the tests and fuzzers hold every width's steps against.
CHAINKIT_API Error decodeBase64Scalar(std::string_view text, std::vector<std::uint8_t>& out);
/// Bytes decoded on the stack before they go to the vector: small enough that
/// the copy stays clear of the string functions' `rep movsb` range, which is
/// slow on some CPUs.
inline constexpr std::size_t base64Chunk = 2048;
}  // namespace detail

/// The padded standard base64 text of `bytes`.
CHAINKIT_API std::string EncodeBase64(std::span<const std::uint8_t> bytes);

/// Length of the padded base64 text of `n` bytes.
constexpr std::size_t EncodedBase64Size(std::size_t n) noexcept {
    return (n + 2) / 3 * 4;
}

/// Writes the padded base64 text of `bytes` at `out`, which has room for
/// `EncodedBase64Size(bytes.size())` characters; returns the end.
CHAINKIT_API char* EncodeBase64To(std::span<const std::uint8_t> bytes, char* out) noexcept;

}  // namespace chainkit::json
