// Arbitrary bytes as calldata's document on worker threads, with small parts
// so that a small document has many: the line and the error must be those of
// one thread, byte for byte, whatever the parts' sizes and however late the
// workers are. The first four bytes set the threads, the block and scan
// sizes, and which blocks are late.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "rollup/cmd/internal/calldata_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

struct Run {
    rollup::cmd::LineFault fault;
    std::string out;
};

Run write(int fd, std::string_view doc, const rollup::cmd::LineOptions& opt) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
    Run r{rollup::cmd::WriteCalldataLine(doc, fd, opt), {}};
    r.out.resize(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
    if (pread(fd, r.out.data(), r.out.size(), 0) != static_cast<ssize_t>(r.out.size()))
        std::abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("calldata_threads", 0);
    if (fd < 0) std::abort();
    if (size < 4) return 0;
    const rollup::cmd::LineParts parts{
        .threadedFrom = 0,
        .block = 64 * (1 + std::size_t{data[1]} % 8),
        .scan = 64 * (1 + std::size_t{data[2]} % 8),
    };
    const unsigned late = data[3];
    const std::string_view doc(reinterpret_cast<const char*>(data) + 4, size - 4);

    rollup::cmd::LineOptions threaded{.threads = 2 + data[0] % 6u, .parts = parts};
    // A late block lets the writer take it: every block whose number
    // shares a bit with `late`'s low bits, a little over the writer's patience.
    threaded.beforeBlock = [late](std::size_t b) {
        if ((b & late & 7) != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    const Run many = write(fd, doc, threaded);
    const Run one = write(fd, doc, {.threads = 1, .parts = parts});
    if (many.out != one.out) std::abort();
    if (many.fault.err.message() != one.fault.err.message() ||
        many.fault.located != one.fault.located || many.fault.writing != one.fault.writing ||
        (many.fault.located && many.fault.offset != one.fault.offset))
        std::abort();
    return 0;
}
