// Call stacks read from the program's debug information with libbacktrace
// (GCC's, in libgcc-dev). Names are interned for the life of the process,
// as frames view their texts the way source locations do.

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/callsite/callsite.hpp"

extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename,
                                        int lineno, const char* function);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback, void* data);
int backtrace_full(backtrace_state* state, int skip, backtrace_full_callback callback,
                   backtrace_error_callback error_callback, void* data);
}

namespace chainkit::callsite {

namespace {

void ignoreError(void*, const char*, int) {}

backtrace_state* state() {
    // Made once, kept for the process: libbacktrace caches what it read.
    static backtrace_state* s = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
    return s;
}

/// `s` as a text that lives as long as the process.
std::string_view intern(std::string s) {
    static std::mutex& mu = *new std::mutex;
    static auto& names = *new std::unordered_set<std::string>;
    const std::lock_guard lock(mu);
    return *names.insert(std::move(s)).first;
}

std::string_view functionName(const char* f) {
    if (f == nullptr) return {};
    int status = 0;
    char* d = abi::__cxa_demangle(f, nullptr, nullptr, &status);
    std::string_view name = intern(status == 0 && d != nullptr ? d : f);
    std::free(d);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's buffer
    return name;
}

int addFrame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto& out = *static_cast<Stack*>(data);
    Frame f;
    f.function = functionName(function);
    if (file != nullptr) f.file = intern(file);
    f.line = line > 0 ? static_cast<std::uint_least32_t>(line) : 0;
    out.push_back(f);
    return out.size() >= 256 ? 1 : 0;  // enough for any log line
}

}  // namespace

Stack CaptureStack(int skip) {
    Stack out;
    backtrace_state* s = state();
    if (s == nullptr) return out;
    // One more for this function itself.
    backtrace_full(s, skip + 1, addFrame, ignoreError, &out);
    return out;
}

}  // namespace chainkit::callsite
