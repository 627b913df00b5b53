#pragma once

/// calldata's line for documents of any size: the whole document is checked
/// first (syntax, hashes, and the base64 of every byte array, decoding
/// nothing), then the calldata's base64 is decoded straight into hex a chunk
/// at a time and written, on worker threads for a big proof. The process
/// holds the document and a few MiB besides.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace rollup::cmd {

/// What went wrong with one document.
struct LineFault {
    chainkit::Error err;     ///< none on success
    std::size_t offset = 0;  ///< where in the document, when `located`
    bool located = false;    ///< whether the error is about a place in the document
    bool writing = false;    ///< whether writing the line failed (`err` says why)
};

class Workers;

/// Proofs from this many bytes of base64 go to the worker threads.
inline constexpr std::size_t threadedProof = std::size_t{4} << 20;

/// How the threads share a big document. The command's are fixed; tests and
/// fuzzing make them small, for many parts from a small document.
struct LineParts {
    /// Documents and proofs from this many bytes go to the threads.
    std::size_t threadedFrom = threadedProof;
    /// Base64 a worker decodes at a time (a multiple of 64): 96 KiB of hex.
    std::size_t block = std::size_t{64} << 10;
    /// Up to this much (a multiple of 64) where the proof is large enough for
    /// the workers' buffers, two of a block's hex each, to stay within 2% of
    /// it: half the hand-overs, the hex pass 10% faster at 8 threads.
    std::size_t largestBlock = std::size_t{128} << 10;
    /// Bytes of a long string a thread checks at a time (a multiple of 64).
    std::size_t scan = std::size_t{1} << 20;
};

struct LineOptions {
    /// Threads for the passes over a big document; 1 for none.
    unsigned threads = 1;
    /// Those threads, where the caller keeps them from one document to the
    /// next; else they are made for the document.
    Workers* workers = nullptr;
    /// Called between the check and the writing; where a test changes the bytes.
    std::function<void()> betweenPasses = {};
    /// Called by a worker thread before it decodes block N of a big proof;
    /// where a test makes a worker late.
    std::function<void(std::size_t)> beforeBlock = {};
    LineParts parts = {};
};

/// Checks `document` and writes its calldata line ("%x\n" of the first 384
/// bytes of the instances and then the proof) to `fd`. Nothing is written for
/// a document that does not decode or has no calldata; bytes that change
/// after the check give `ErrInputChanged`, with whatever was written by then.
LineFault WriteCalldataLine(std::string_view document, int fd, const LineOptions& options = {});

/// Decodes `document` and writes it back to `fd` as one compact JSON line
/// (calldata --json).
LineFault WriteJSONLine(std::string_view document, int fd);

/// `fault`'s text, and " (line L, column C)" after it where it is located
/// (both counted from 1, columns in bytes).
std::string Describe(std::string_view document, const LineFault& fault);

}  // namespace rollup::cmd
