// Hashes as keys of ordered and unordered maps.
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>

#include "chainkit/common/types.hpp"

using chainkit::common::Hash;
using namespace chainkit::common::literals;

int main() {
    // Ordered bytewise, first byte first: the order of the hex texts.
    std::map<Hash, std::string> blocks = {
        {"0xff00000000000000000000000000000000000000000000000000000000000001"_hash, "third"},
        {"0x0000000000000000000000000000000000000000000000000000000000000002"_hash, "first"},
        {"0x0100000000000000000000000000000000000000000000000000000000000000"_hash, "second"},
    };
    for (const auto& [hash, name] : blocks) {
        std::printf("%s %s\n", hash.TerminalString().c_str(), name.c_str());
    }

    // A hash read at run time finds its entry.
    Hash h;
    if (const chainkit::Error err = h.UnmarshalJSON(
            R"("0x0100000000000000000000000000000000000000000000000000000000000000")")) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    std::unordered_map<Hash, int> seen;  // std::hash is provided
    ++seen[h];
    ++seen[blocks.begin()->first];
    ++seen[h];
    std::printf("%s seen %d times\n", blocks.at(h).c_str(), seen[h]);
    return 0;
}
