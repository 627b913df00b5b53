// A log file beside the console: JSON lines into a file that rotates by size
// and reopens on SIGHUP (for logrotate), a console that shows terminal lines
// on a terminal and logfmt elsewhere, both at once through a fan-out, and
// debug records only from this source file.
//
//   log_files [DIR]     the file goes to DIR/app.log; default a new temporary folder
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "chainkit/log/compose.hpp"    // MultiHandler
#include "chainkit/log/file.hpp"       // FileWriter
#include "chainkit/log/handler.hpp"    // StreamHandler, LvlFilterHandler
#include "chainkit/log/json.hpp"       // JSONFormat
#include "chainkit/log/root.hpp"       // root, Info ...
#include "chainkit/log/signal.hpp"     // ReopenOnSIGHUP
#include "chainkit/log/terminal.hpp"   // AutoStreamHandler
#include "chainkit/log/verbosity.hpp"  // SetVerbosity

using namespace chainkit;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::string made;
    if (argc < 2) {
        made = (fs::temp_directory_path() / "log_files-XXXXXX").string();
        if (::mkdtemp(made.data()) == nullptr) return 1;
    }
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(made);

    // Past 4 KiB, app.log becomes app.log.1 (app.log.1 becomes app.log.2 ...);
    // three rotated files are kept.
    auto [file, err] =
        log::FileWriter::Open((dir / "app.log").string(), {.MaxBytes = 4096, .Keep = 3});
    if (err) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        return 1;
    }
    // logrotate's "create" with "postrotate kill -HUP <pid>": the file is reopened.
    auto [watch, werr] = log::ReopenOnSIGHUP({file});
    if (werr) return 1;

    const auto console = log::AutoStreamHandler(std::make_shared<io::FdWriter>(STDOUT_FILENO));
    log::root.SetHandler(log::MultiHandler({
        log::StreamHandler(file, log::JSONFormat()),   // every record that is on
        log::LvlFilterHandler(log::LvlInfo, console),  // info and more severe
    }));
    // Info everywhere; debug too in this file (patterns match the end of the path).
    if (const Error e = log::SetVerbosity(log::LvlInfo, "log_files.cpp=dbug")) return 1;

    for (int i = 0; i < 300; ++i) log::Debug("block imported", "number", i, "txs", i % 7);
    log::Trace("never built");  // off everywhere

    // What the files hold: the newest 4 files of JSON lines, the oldest lines dropped.
    int files = 0, lines = 0;
    for (const char* name : {"app.log", "app.log.1", "app.log.2", "app.log.3", "app.log.4"}) {
        std::ifstream in(dir / name);
        if (!in) continue;
        ++files;
        for (std::string l; std::getline(in, l);) ++lines;
    }
    log::Info("rotated", "files", files, "lines", lines);

    log::root.SetHandler(log::DiscardHandler());
    watch.reset();
    if (!made.empty()) fs::remove_all(made);
    return 0;
}
