// Logging off the logging threads: an asynchronous handler in front of a
// file, beside crit records with their call site on standard error, both
// through a fan-out. Flush waits until the file holds every record so far.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chainkit/log/async.hpp"    // AsyncHandler, Overflow
#include "chainkit/log/compose.hpp"  // MultiHandler, FailoverHandler, filters, callers
#include "chainkit/log/format.hpp"   // LogfmtFormat
#include "chainkit/log/handler.hpp"  // StreamHandler
#include "chainkit/log/root.hpp"     // root, Info ...

using namespace chainkit;
namespace fs = std::filesystem;

int main() {
    std::string dir = (fs::temp_directory_path() / "log_async-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return 1;
    const std::string path = dir + "/app.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    const auto out = std::make_shared<io::FdWriter>(STDERR_FILENO);
    const auto format = log::LogfmtFormat();

    const auto file = std::make_shared<io::FdWriter>(fd);  // a file opened O_APPEND
    const auto async = log::AsyncHandler(log::StreamHandler(file, log::LogfmtFormat()));
    log::root.SetHandler(log::MultiHandler({
        async,  // everything, off the logging threads
        log::MatchFilterHandler("lvl", "crit",
                                log::CallerFileHandler(log::StreamHandler(out, format))),
    }));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) log::Info("block imported", "thread", t, "number", i);
        });
    for (std::thread& t : threads) t.join();
    if (async->Flush()) return 1;  // every record so far is in the file

    int lines = 0;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) ++lines;
    std::printf("%d lines in the file, %llu dropped\n", lines,
                static_cast<unsigned long long>(async->Dropped()));
    log::root.SetHandler(log::DiscardHandler());
    ::close(fd);
    fs::remove_all(dir);
    return lines == 1000 ? 0 : 1;
}
