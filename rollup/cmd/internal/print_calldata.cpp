#include "rollup/cmd/internal/print_calldata.hpp"

#include <unistd.h>

#include <string>

#include "common/types/message/message.hpp"
#include "platform/fatal/fatal.hpp"
#include "rollup/cmd/internal/io.hpp"

namespace rollup::cmd {
namespace {

/// The record of `document`; a document that does not decode ends the process.
void decodeOrExit(std::string_view document, message::VarnexBundleProof& proof) {
    if (const chainkit::Error err = message::Unmarshal(document, proof)) {
        const std::string line = "JSON unmarshal error: " + err.message();
        proof = {};  // what was decoded goes, so the fatal line finds memory to be made in
        chainkit::fatal::Fatal(line);
    }
}

}  // namespace

int PrintCalldata(std::string_view document, std::string_view program) {
    message::VarnexBundleProof proof;
    decodeOrExit(document, proof);
    const auto [calldata, err] = proof.Calldata();
    if (err) {
        Complain(program, "cannot assemble calldata: " + err.message());
        return 1;
    }
    if (const chainkit::Error werr =
            WriteHexLine(STDOUT_FILENO, {calldata.instances, calldata.proof})) {
        Complain(program, "writing calldata: " + werr.message());
        return 1;
    }
    return 0;
}

}  // namespace rollup::cmd
