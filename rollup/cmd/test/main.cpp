// calldata-test: prints the verifier calldata of the bundle proof compiled into
// it. It reads no arguments, environment or input, so every run prints the
// same line.
#include <cstdint>
#include <string_view>
#include <vector>

#include "chainkit/common/bytes.hpp"
#include "rollup/cmd/internal/print_calldata.hpp"
#include "rollup/cmd/test/fixture.hpp"

int main() {
    constexpr std::string_view program = "calldata-test";
    return rollup::cmd::ReportingOutOfMemory(program, "the built-in bundle proof", [&] {
        const std::vector<std::uint8_t> document =
            chainkit::common::Hex2Bytes(rollup::cmd::bundleProofHex);
        return rollup::cmd::PrintCalldata(
            {reinterpret_cast<const char*>(document.data()), document.size()}, program);
    });
}
