#include "chainkit/log/verbosity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "chainkit/log/root.hpp"
#include "chainkit/log/testing.hpp"

namespace chainkit::log {
namespace {

/// Puts every level back on at every call site after the test.
struct Cleared {
    // Has to be declared, since the deleted copy constructor below suppresses the implicit one.
    Cleared() = default;
    ~Cleared() { ClearVerbosity(); }
    Cleared(const Cleared&) = delete;
    Cleared& operator=(const Cleared&) = delete;
};

TEST(Verbosity, LevelsByFile) {
    const Cleared guard;
    EXPECT_EQ(VerbosityAt("/src/any.cpp"), LvlTrace);  // nothing set
    // The error is false on success. The space before the first pattern must be ignored, and a
    // level may be a number or a name: 4 and dbug both give LvlDebug below.
    ASSERT_FALSE(
        SetVerbosity(LvlInfo, " rollup/*=5, chainkit/log/json.cpp=4,*_test.cpp=dbug,x/*=2"));
    const struct {
        const char* file;
        Lvl want;
    } cases[] = {
        {"/work/rollup/cmd/test/main.cpp", LvlTrace},  // '*' spans folders
        {"rollup/main.cpp", LvlTrace},                 // the whole path
        {"/work/notrollup/main.cpp", LvlInfo},         // only from a '/' on
        {"/work/chainkit/log/json.cpp", LvlDebug},
        {"/work/chainkit/log/json.cpp.orig", LvlInfo},
        {"/work/chainkit/log/format_test.cpp", LvlDebug},
        {"/work/rollup/a_test.cpp", LvlTrace},  // the highest of two
        {"/work/x/y.cpp", LvlInfo},             // a pattern never lowers
        {"", LvlInfo},
    };
    for (const auto& [file, want] : cases) {
        SCOPED_TRACE(file);
        EXPECT_EQ(VerbosityAt(file), want);
    }
}

TEST(Verbosity, BadPatternsChangeNothing) {
    const Cleared guard;
    // A setting to find intact after each rejected one: trace under keep/, warn elsewhere.
    ASSERT_FALSE(SetVerbosity(LvlWarn, "keep/*=5"));
    const struct {
        const char* patterns;
        const char* want;
    } cases[] = {
        {"rollup/*", "verbosity pattern \"rollup/*\": want PATTERN=LEVEL"},
        {"=5", "verbosity pattern \"=5\": no file pattern"},
        {"a.cpp=x", "verbosity pattern \"a.cpp=x\": unknown level \"x\""},
        {"a.cpp=6", "verbosity pattern \"a.cpp=6\": unknown level \"6\""},
        {"a.cpp=", "verbosity pattern \"a.cpp=\": unknown level \"\""},
        {"a.cpp=5,,b.cpp=3", "verbosity pattern \"\": want PATTERN=LEVEL"},
    };
    for (const auto& [patterns, want] : cases) {
        SCOPED_TRACE(patterns);
        // The level passed here is valid and differs from the one in force. If it, or the good
        // a.cpp=5 ahead of the empty entry in the last case, took effect before the error,
        // /other/a.cpp would read trace and not warn.
        EXPECT_EQ(SetVerbosity(LvlTrace, patterns).message(), want);
        EXPECT_EQ(VerbosityAt("/keep/a.cpp"), LvlTrace);
        EXPECT_EQ(VerbosityAt("/other/a.cpp"), LvlWarn);
    }
    EXPECT_EQ(SetVerbosity(Lvl{6}).message(), "verbosity: level 6 is out of range");
}

/// A message as if written at line 1 of `file`.
message from(const char* file, const char* text) {
    return message(text, callsite::Frame{"f", file, 1, 0});
}

TEST(Verbosity, CallsOffByFileWhateverTheHandler) {
    // The file's cached level is asked before the handler: a file under the
    // setting's level is off, one above it on, and levels outside the range
    // always pass on to the handler (to their fault), cached file or not.
    const Cleared guard;
    testing::RootRecorder rec;
    static const char quiet[] = "/src/quiet.cpp";
    static const char loud[] = "/src/loud.cpp";
    ASSERT_FALSE(SetVerbosity(LvlWarn, "loud.cpp=5"));
    for (int round = 0; round < 2; ++round) {  // uncached, then cached
        SCOPED_TRACE(round);
        for (std::intptr_t l = 0; l <= 5; ++l) {
            EXPECT_EQ(sites::notBelow(Lvl{l}, quiet) && sites::allows(Lvl{l}, quiet), l <= 2);
            EXPECT_TRUE(sites::notBelow(Lvl{l}, loud) && sites::allows(Lvl{l}, loud));
        }
        for (const Lvl l : {Lvl{-1}, Lvl{6}, Lvl{1000}}) {
            EXPECT_TRUE(sites::notBelow(l, quiet));
            EXPECT_TRUE(sites::allows(l, quiet));
        }
    }
    Debug(from(quiet, "quiet debug"));
    Warn(from(quiet, "quiet warn"));
    Trace(from(loud, "loud trace"));
    const std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.records.size(), 2u);
    EXPECT_EQ(rec.records[0].Msg, "quiet warn");
    EXPECT_EQ(rec.records[1].Msg, "loud trace");
}

TEST(Verbosity, DecidedAtTheCall) {
    const Cleared guard;
    testing::RootRecorder rec;
    // Copies the texts out and empties the recorder under its lock, so each check sees only the
    // calls made since the one before.
    const auto logged = [&] {
        const std::lock_guard lock(rec.mu);
        std::vector<std::string> msgs;
        for (const Record& r : rec.records) msgs.emplace_back(r.Msg);
        rec.records.clear();
        return msgs;
    };
    // Made before any level is set, so it also shows that later settings reach loggers that
    // already exist.
    const logger child = New("k", 1);
    const auto calls = [&] {
        Debug(from("/src/other/a.cpp", "other debug"));
        child.Trace(from("/src/other/a.cpp", "other trace"));
        Debug(from("/src/mine/b.cpp", "mine debug"));
        child.Info(from("/src/mine/b.cpp", "mine info"));
    };
    ASSERT_FALSE(SetVerbosity(LvlInfo, "other/*=5"));
    calls();
    calls();  // the second time from the cache
    EXPECT_EQ(logged(), (std::vector<std::string>{"other debug", "other trace", "mine info",
                                                  "other debug", "other trace", "mine info"}));
    // A new setting is seen by the next call, cached or not.
    ASSERT_FALSE(SetVerbosity(LvlWarn, "other/*=dbug"));
    calls();
    // other/ now stops at debug, which cuts "other trace", and the rest at warn, which cuts both
    // calls from mine/.
    EXPECT_EQ(logged(), (std::vector<std::string>{"other debug"}));
    ClearVerbosity();
    calls();
    EXPECT_EQ(logged().size(), 4u);
}

TEST(Verbosity, FilesSharingACacheSlot) {
    // Four file names whose addresses hash to one pair of cache slots, each
    // at its own level: every call keeps its file's level however the files
    // push each other out of the two slots. A file name without storage
    // (a default frame) runs at the global level.
    const Cleared guard;
    testing::RootRecorder rec;
    static char names[1 << 18];  // some 32 names of 16 bytes fall on any pair
    std::vector<char*> files;
    const std::size_t pair = sites::slotOf(reinterpret_cast<std::uintptr_t>(names)) | 1;
    for (std::size_t at = 0; at + 16 <= sizeof names && files.size() < 4; at += 16) {
        char* f = names + at;
        if ((sites::slotOf(reinterpret_cast<std::uintptr_t>(f)) | 1) != pair) continue;
        std::snprintf(f, 16, "/src/f%zu.cpp", files.size());
        files.push_back(f);
    }
    ASSERT_EQ(files.size(), 4u);
    ASSERT_FALSE(SetVerbosity(LvlWarn, "f1.cpp=3,f2.cpp=4,f3.cpp=5"));
    for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < files.size(); ++k) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " file " << k);
            for (std::intptr_t l = 0; l <= 5; ++l) {
                EXPECT_EQ(sites::allows(Lvl{l}, files[k]), l <= 2 + static_cast<std::intptr_t>(k));
            }
        }
        for (std::intptr_t l = 0; l <= 5; ++l) EXPECT_EQ(sites::allows(Lvl{l}, nullptr), l <= 2);
    }
    Debug(from(files[2], "f2 debug"));
    Debug(from(files[1], "f1 debug"));
    const std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.records.size(), 1u);
    EXPECT_EQ(rec.records[0].Msg, "f2 debug");
}

TEST(Verbosity, ChangedWhileThreadsLog) {
    // Settings change under 4 logging threads; the last one holds.
    const Cleared guard;
    testing::RootRecorder rec;
    // The limit covers the joins too: a logging thread that hung would never get back to reading
    // `stop`.
    testing::withinOrAbort(std::chrono::seconds(60), "verbosity changes", [&] {
        std::atomic<bool> stop{false};
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t) {
            ts.emplace_back([&] {
                while (!stop.load()) {
                    Debug(from("/src/other/a.cpp", "a"));
                    Debug(from("/src/mine/b.cpp", "b"));
                }
            });
        }
        for (int i = 0; i < 2000; ++i) {
            // i = 0 to 3 already pairs both levels with both pattern strings. EXPECT and not
            // ASSERT, because returning early would destroy joinable threads and end the program.
            EXPECT_FALSE(SetVerbosity(i % 2 ? LvlDebug : LvlInfo, i % 3 ? "other/*=5" : ""));
        }
        EXPECT_FALSE(SetVerbosity(LvlInfo, "mine/*=dbug"));
        stop = true;
        for (auto& t : ts) t.join();
    });
    {
        const std::lock_guard lock(rec.mu);
        // How much the threads logged depends on timing, so it is dropped; they are joined and can
        // add no more.
        rec.records.clear();
    }
    Debug(from("/src/other/a.cpp", "a"));
    Debug(from("/src/mine/b.cpp", "b"));
    const std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.records.size(), 1u);
    EXPECT_EQ(rec.records[0].Msg, "b");
}

}  // namespace
}  // namespace chainkit::log
