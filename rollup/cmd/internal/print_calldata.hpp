#pragma once

/// The one job both calldata commands do: decode a bundle proof document and
/// print its verifier calldata; and for calldata --json, print the decoded
/// record back as JSON instead.

#include <string_view>

namespace rollup::cmd {

/// Decodes `document` into a zero bundle proof record and writes its calldata
/// as one line of lowercase hex ("%x\n") to standard output, formatted in one
/// buffer of exact size and written in one request. Returns the exit status:
/// - 0 once the whole line is written;
/// - a document that does not decode: the dated fatal line "JSON unmarshal
///   error: <text>" and exit status 1; this call does not return;
/// - 1 when the record gives no calldata (no proof, short instances), or when
///   standard output does not take the whole line: one line "<program>: ..."
///   on standard error. A broken pipe still ends the process through SIGPIPE.
int PrintCalldata(std::string_view document, std::string_view program);

/// Decodes `document` as `PrintCalldata` does (a decoding error is the same
/// fatal line) and writes the record back as one compact JSON document and a
/// line feed, in one request: keys in the records' order and case, no white
/// space, a repeated key as its last value, unknown keys gone. Returns 0 once
/// the whole line is written; 1 with "<program>: writing JSON: ..." on
/// standard error when standard output does not take it.
int PrintJSON(std::string_view document, std::string_view program);

}  // namespace rollup::cmd
