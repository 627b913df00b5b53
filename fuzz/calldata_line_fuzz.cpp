// Arbitrary bytes as calldata's document: the line it streams from the base64
// text must be the library records' calldata, byte for byte, and every error
// the records' own, with nothing written for it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/types/message/message.hpp"
#include "platform/print/hex.hpp"
#include "rollup/cmd/internal/calldata_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("calldata_line", 0);
    if (fd < 0) std::abort();
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    const rollup::cmd::LineFault fault = rollup::cmd::WriteCalldataLine(doc, fd);
    std::string out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    if (pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
    if (fault.writing) std::abort();

    rollup::message::VarnexBundleProof p;
    chainkit::Error want = rollup::message::Unmarshal(doc, p);
    rollup::message::CalldataPieces pieces;
    if (!want) {
        auto [c, err] = p.Calldata();
        pieces = c;
        want = err;
    }
    if (want || fault.err) {
        if (want.message() != fault.err.message() || !out.empty()) std::abort();
        if (fault.located && fault.offset > size) std::abort();
        return 0;
    }
    std::string line(2 * pieces.size() + 1, '\n');
    chainkit::print::hexLower(pieces.instances, line.data());
    chainkit::print::hexLower(pieces.proof, line.data() + 2 * pieces.instances.size());
    if (out != line) std::abort();
    return 0;
}
