#include "rollup/cmd/internal/calldata_line.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "common/types/message/records.hpp"
#include "platform/json/base64.hpp"
#include "platform/json/unmarshal.hpp"
#include "rollup/cmd/internal/hex_line.hpp"
#include "rollup/cmd/internal/io.hpp"
#include "rollup/cmd/internal/threaded_passes.hpp"
#include "rollup/cmd/internal/workers.hpp"

namespace rollup::cmd {
namespace {

using chainkit::json::Base64Text;

// The bundle proof records with their byte arrays left as base64 text: they
// read the document exactly as the library's records do, with the same
// names in their errors, and hold nothing of its size.
struct EvmProofText {
    Base64Text Proof, Instances;
};
struct BundleProofText {
    message::VarnexBundleMeta MetaData;
    std::unique_ptr<EvmProofText> EvmProof;
    Base64Text Vk;
    std::string GitVersion;
};

}  // namespace
}  // namespace rollup::cmd

template <>
struct chainkit::json::Record<rollup::cmd::EvmProofText> {
    using T = rollup::cmd::EvmProofText;
    static constexpr std::string_view name = Record<rollup::message::VarnexEvmProof>::name;
    static constexpr const Type& type = Record<rollup::message::VarnexEvmProof>::type;
    static constexpr std::tuple fields{
        Field{"Proof", "proof", &T::Proof},
        Field{"Instances", "instances", &T::Instances},
    };
};

template <>
struct chainkit::json::Record<rollup::cmd::BundleProofText> {
    using T = rollup::cmd::BundleProofText;
    static constexpr std::string_view name = Record<rollup::message::VarnexBundleProof>::name;
    static constexpr const Type& type = Record<rollup::message::VarnexBundleProof>::type;
    static constexpr std::tuple fields{
        Field{"MetaData", "metadata", &T::MetaData},
        Field{"EvmProof", "proof", &T::EvmProof},
        Field{"Vk", "vk", &T::Vk},
        Field{"GitVersion", "git_version", &T::GitVersion},
    };
};

namespace rollup::cmd {
namespace {

// The library's records name the same fields: a change there must show here.
static_assert(chainkit::json::fieldKeys<EvmProofText> ==
              chainkit::json::fieldKeys<message::VarnexEvmProof>);
static_assert(chainkit::json::fieldKeys<BundleProofText> ==
              chainkit::json::fieldKeys<message::VarnexBundleProof>);

/// The base64 a worker decodes at a time: from `parts.block` up to
/// `parts.largestBlock` while its workers' buffers stay within 2% of the proof.
std::size_t blockFor(const LineParts& parts, std::size_t proof, unsigned threads) {
    if (threads < 2 || parts.largestBlock <= parts.block) return parts.block;
    const std::size_t buffersHex = std::size_t{2} * (threads - 1) * 6 / 4;
    return std::clamp(proof / 50 / buffersHex / 64 * 64, parts.block, parts.largestBlock);
}

LineFault located(chainkit::Error err, std::size_t offset) {
    return {std::move(err), offset, true, false};
}
LineFault writing(chainkit::Error err) {
    return {std::move(err), 0, false, true};
}

/// What the syntax pass's look on threads is given.
struct Scan {
    Workers* workers;
    std::size_t part;
};
const char* alphabetRunOnThreads(void* context, const char* p, const char* end) {
    const Scan& scan = *static_cast<const Scan*>(context);
    return AlphabetRunOnThreads(*scan.workers, scan.part, p, end);
}

}  // namespace

LineFault WriteCalldataLine(std::string_view document, int fd, const LineOptions& options) {
    BundleProofText proof;
    // Threads for a big document, made before the first pass and kept for both.
    std::optional<Workers> own;
    Workers* workers = nullptr;
    const LineParts& parts = options.parts;
    if (options.threads > 1 && document.size() >= parts.threadedFrom)
        workers = options.workers != nullptr ? options.workers : &own.emplace(options.threads);
    const bool threaded = workers != nullptr;
    // The base64 runs noted, so that the reader checks only what follows
    // them; on the threads for a big proof.
    Scan scan{workers, parts.scan};
    const chainkit::json::detail::AlphabetScan wide{threaded ? alphabetRunOnThreads : nullptr,
                                                    &scan, parts.threadedFrom};
    const auto [err, offset] = chainkit::json::detail::unmarshal(
        document, proof, [] {}, &wide);
    if (err) return located(err, offset);
    if (options.betweenPasses) options.betweenPasses();
    if (!proof.EvmProof) return {message::ErrNoEvmProof};
    const EvmProofText& evm = *proof.EvmProof;
    if (evm.Instances.decodedSize() < message::calldataInstanceBytes) {
        return {chainkit::NewError(
            "bundle proof instances hold " + std::to_string(evm.Instances.decodedSize()) +
            " bytes, want at least " + std::to_string(message::calldataInstanceBytes))};
    }
    // Where a text stands in the document, for an error in it.
    const auto at = [document](const Base64Text& t) {
        return static_cast<std::size_t>(t.text.data() - document.data());
    };
    // From here the line goes out; a failure part-way leaves what went.
    const auto line = std::make_unique<HexLine>(fd);
    if (chainkit::Error e = line->putBase64(evm.Instances, message::calldataInstanceBytes))
        return located(e, at(evm.Instances));
    const Base64Text& p = evm.Proof;
    // Into a pipe the reader sets the pace, which one thread keeps up with:
    // more would only hand it digits from other cores' caches.
    const chainkit::Error e =
        threaded && !line->piped() && p.inText && !p.escaped && !p.lineBreaks &&
                p.text.size() >= parts.threadedFrom
            ? HexOnThreads(p.text, *workers, blockFor(parts, p.text.size(), workers->size()),
                           options.beforeBlock, *line)
            : line->putBase64(p);
    if (line->error()) return writing(line->error());
    if (e) return located(e, at(p));
    if (chainkit::Error w = line->finish()) return writing(w);
    return {};
}

LineFault WriteJSONLine(std::string_view document, int fd) {
    message::VarnexBundleProof proof;
    const auto [err, offset] = chainkit::json::detail::unmarshal(document, proof, [] {});
    if (err) return located(err, offset);
    auto [text, merr] = message::Marshal(proof);
    if (merr) return {merr};  // the records' text forms never fail; kept honest all the same
    text += '\n';             // the writer leaves room for it
    if (chainkit::Error w = WriteAll(fd, text)) return writing(w);
    return {};
}

std::string Describe(std::string_view document, const LineFault& fault) {
    std::string text = fault.err.message();
    if (!fault.located) return text;
    const std::string_view before = document.substr(0, fault.offset);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t lastBreak = before.rfind('\n');
    const std::size_t column =
        1 + (lastBreak == std::string_view::npos ? before.size() : before.size() - lastBreak - 1);
    text += " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
    return text;
}

}  // namespace rollup::cmd
