#include "rollup/cmd/internal/print_calldata.hpp"

#include <unistd.h>

#include <memory>
#include <string>

#include "common/types/message/message.hpp"
#include "platform/fatal/fatal.hpp"
#include "platform/print/hex.hpp"
#include "rollup/cmd/internal/io.hpp"

namespace rollup::cmd {

int PrintCalldata(std::string_view document, std::string_view program) {
    message::VarnexBundleProof proof;
    if (const chainkit::Error err = message::Unmarshal(document, proof)) {
        chainkit::fatal::Fatal("JSON unmarshal error: " + err.message());
    }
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

}  // namespace rollup::cmd
