// The log component: every handler the README shows, on one record.
#include <unistd.h>

#include <memory>

#include "chainkit/log/async.hpp"
#include "chainkit/log/compose.hpp"
#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/json.hpp"
#include "chainkit/log/root.hpp"
#include "chainkit/log/terminal.hpp"
#include "chainkit/platform/io/writer.hpp"

int main() {
    using namespace chainkit;
    const auto out = std::make_shared<io::FdWriter>(STDOUT_FILENO);
    const auto async = log::AsyncHandler(log::StreamHandler(out, log::JSONFormat()));
    log::root.SetHandler(log::MultiHandler({
        log::LvlFilterHandler(
            log::LvlInfo, log::CallerStackHandler(log::StreamHandler(out, log::LogfmtFormat()))),
        log::CallerFileHandler(log::StreamHandler(out, log::TerminalFormat(false))),
        async,
    }));
    log::Info("component", "name", "log");
    if (async->Flush()) return 1;  // what was queued is written, or we say it is not
    return 0;
}
