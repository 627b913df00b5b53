#pragma once

/// calldata-test's job: decode its bundle proof document and print its
/// verifier calldata, with the dated fatal line for a document that does not
/// decode.

#include <new>
#include <string_view>

#include "rollup/cmd/internal/io.hpp"

namespace rollup::cmd {

/// Decodes `document` into a zero bundle proof record and writes its calldata
/// as one line of lowercase hex ("%x\n") to standard output, formatted
/// straight from the record's instances and proof through a bounded buffer
/// (`WriteHexLine`): one write request for a line that fits it, and nothing
/// written before the whole document has decoded. Returns the exit status:
/// - 0 once the whole line is written;
/// - a document that does not decode: the dated fatal line "JSON unmarshal
///   error: <text>" and exit status 1; this call does not return;
/// - 1 when the record gives no calldata (no proof, short instances), or when
///   standard output does not take the whole line: one line "<program>: ..."
///   on standard error. A broken pipe still ends the process through SIGPIPE.
int PrintCalldata(std::string_view document, std::string_view program);

/// Runs `job` (which returns an exit status) and turns memory running out
/// anywhere in it into one line on standard error naming the input,
/// "<program>: cannot process <input>: Cannot allocate memory", and status 1,
/// rather than an abort.
template <class Job>
int ReportingOutOfMemory(std::string_view program, std::string_view input, Job&& job) {
    try {
        return job();
    } catch (const std::bad_alloc&) {
        ComplainAbout(program, "cannot process", input, outOfMemory);
        return 1;
    }
}

}  // namespace rollup::cmd
