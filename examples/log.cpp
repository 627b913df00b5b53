// Logging from a program: a stream handler on the root logger behind a level
// filter, logfmt or JSON lines, and a child logger with a context of its own.
//
//   log [--json] [LEVEL]     LEVEL as "info", "dbug" or "debug", ...; default info
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "chainkit/log/format.hpp"          // LogfmtFormat
#include "chainkit/log/handler.hpp"         // StreamHandler, LvlFilterHandler
#include "chainkit/log/json.hpp"            // JSONFormat
#include "chainkit/log/root.hpp"            // root, New, Trace ... Crit
#include "chainkit/platform/io/writer.hpp"  // io::FdWriter

using namespace chainkit;

int main(int argc, char** argv) {
    int arg = 1;
    const bool json = arg < argc && std::string_view(argv[arg]) == "--json";
    if (json) ++arg;
    const auto [lvl, err] = log::LvlFromString(arg < argc ? argv[arg] : "info");
    if (err) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 2;
    }

    // Until a program installs a handler, the root discards every record.
    const auto out = std::make_shared<io::FdWriter>(STDOUT_FILENO);
    const auto format = json ? log::JSONFormat() : log::LogfmtFormat();
    log::root.SetHandler(log::LvlFilterHandler(lvl, log::StreamHandler(out, format)));

    log::Info("service starting", "version", "1.2.0", "workers", 4);

    // A child logger owns its context and logs through the root's handler.
    const log::logger req = log::New("request", 17, "path", "/v1/blocks");
    req.Debug("cache lookup", "key", "head");  // nothing is built at info
    req.Info("served", "status", 200, "bytes", 123456);
    req.Warn("slow", "ms", 1250.5);

    log::Error("shutting down", "err", NewError("disk full"));
    return 0;
}
