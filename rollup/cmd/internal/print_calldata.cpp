#include "rollup/cmd/internal/print_calldata.hpp"

#include <unistd.h>

#include <memory>
#include <string>

#include "common/types/message/message.hpp"
#include "platform/fatal/fatal.hpp"
#include "platform/print/hex.hpp"
#include "rollup/cmd/internal/io.hpp"

namespace rollup::cmd {
namespace {

/// The record of `document`; a document that does not decode ends the process.
void decodeOrExit(std::string_view document, message::VarnexBundleProof& proof) {
    if (const chainkit::Error err = message::Unmarshal(document, proof)) {
        chainkit::fatal::Fatal("JSON unmarshal error: " + err.message());
    }
}

}  // namespace

int PrintCalldata(std::string_view document, std::string_view program) {
    message::VarnexBundleProof proof;
    decodeOrExit(document, proof);
    const auto [calldata, err] = proof.Proof();
    if (err) {
        Complain(program, "cannot assemble calldata: " + err.message());
        return 1;
    }
    const std::size_t size = 2 * calldata.size() + 1;
    const auto line = std::make_unique_for_overwrite<char[]>(size);
    *chainkit::print::hexLower(calldata, line.get()) = '\n';
    if (const chainkit::Error werr = WriteAll(STDOUT_FILENO, {line.get(), size})) {
        Complain(program, "writing calldata: " + werr.message());
        return 1;
    }
    return 0;
}

int PrintJSON(std::string_view document, std::string_view program) {
    message::VarnexBundleProof proof;
    decodeOrExit(document, proof);
    auto [line, err] = message::Marshal(proof);
    if (err) {  // the records' text forms never fail; kept honest all the same
        Complain(program, "cannot write JSON: " + err.message());
        return 1;
    }
    line += '\n';  // the writer leaves room for it
    if (const chainkit::Error werr = WriteAll(STDOUT_FILENO, line)) {
        Complain(program, "writing JSON: " + werr.message());
        return 1;
    }
    return 0;
}

}  // namespace rollup::cmd
