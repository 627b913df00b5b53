/*
 * Checks the terminal line format byte for byte, then the choice between that format and logfmt
 * for a live descriptor. The format tests pass fixed records straight to a formatter and compare
 * whole lines, so time, level and padding must be exact. The last test instead logs through a
 * handler into a pseudo-terminal or a pipe and reads the line back. It changes NO_COLOR, which is
 * state of the whole process, so a scope guard restores it after each case.
 */
#include "chainkit/log/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "chainkit/log/testing.hpp"

namespace chainkit::log {
namespace {

constexpr std::int64_t sec = 1'000'000'000;

// 2024-03-05T14:07:09.123+0100, shown as 03-05|14:07:09.123.
Record record(Lvl lvl, std::string_view msg, std::vector<Value> ctx) {
    // 1709644029 is 13:07:09 UTC, and the 3600 second offset makes it 14:07:09. The 456'789 ns
    // below the millisecond must not show. Msg stays a view, so the caller's text has to outlive
    // the record.
    return Record{
        .Time = clock::Time::At(1709644029 * sec + 123'456'789, 3600),
        .Lvl = lvl,
        .Msg = msg,
        .Ctx = std::move(ctx),
        .Call = {},
        .KeyNames = {"t", "msg", "lvl", "ctx"},
    };
}

// Pads by bytes, which equals columns only for ASCII. That is why the "café" case (4 characters, 5
// bytes) spells out its 40 - 4 = 36 blanks. The max keeps a longer string from being cut.
std::string pad(std::string s, std::size_t n) {
    s.resize(std::max(s.size(), n), ' ');
    return s;
}

// Offers both forms, so a formatter that picked String would print 0xabcdef and fail the case.
struct Short {
    std::string TerminalString() const { return "0xab…ef"; }
    std::string String() const { return "0xabcdef"; }
};

// Keys are unique to each case: the padding memory is shared by every line.
TEST(Terminal, PlainLines) {
    // At 45 characters it is past the 40 of termMsgJust, so no padding is added and only the
    // single separating blank remains.
    const std::string longMsg(45, 'm');  // records view their message
    const std::string head = "INFO  [03-05|14:07:09.123] ";
    const struct {
        const char* name;
        Record r;
        std::string want;
    } cases[] = {
        {"no pairs: no padding", record(LvlInfo, "served", {}), head + "served\n"},
        {"pairs after the message column",
         record(LvlInfo, "served",
                {Value("tp_status"), Value(200), Value("tp_bytes"), Value(123456)}),
         head + pad("served", termMsgJust) + " tp_status=200 tp_bytes=123,456\n"},
        {"a long message: one blank", record(LvlInfo, longMsg, {Value("tp_k1"), Value("v")}),
         head + longMsg + " tp_k1=v\n"},
        {"the column counts characters, not bytes",
         record(LvlInfo, "café", {Value("tp_k2"), Value(1)}),
         head + "café" + std::string(termMsgJust - 4, ' ') + " tp_k2=1\n"},
        {"values as logfmt writes them, terminal forms first",
         record(LvlInfo, "m", {Value("tp_s"), Value("a b"), Value("tp_h"), Value(Short{})}),
         head + pad("m", termMsgJust) + " tp_s=\"a b\" tp_h=\"0xab…ef\"\n"},
        {"a message that would steer the terminal is quoted", record(LvlInfo, "a\x1b[2Jb\n", {}),
         head + "\"a\\x1b[2Jb\\n\"\n"},
        {"quoted and padded", record(LvlInfo, "x\ty", {Value("tp_k3"), Value(2)}),
         head + pad("\"x\\ty\"", termMsgJust) + " tp_k3=2\n"},
        {"bytes that are not UTF-8 are quoted", record(LvlInfo, "\xff", {}), head + "\"\\xff\"\n"},
        {"ERROR fills the level column", record(LvlError, "failed", {}),
         "ERROR [03-05|14:07:09.123] failed\n"},
        {"TRACE", record(LvlTrace, "t", {}), "TRACE [03-05|14:07:09.123] t\n"},
    };
    const auto f = TerminalFormat(false);
    for (const auto& [name, r, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(f->format(r), want);
    }
}

TEST(Terminal, ColouredByLevel) {
    const struct {
        Lvl lvl;
        const char* code;
        const char* text;
    } cases[] = {
        {LvlCrit, "35", "CRIT "}, {LvlError, "31", "ERROR"}, {LvlWarn, "33", "WARN "},
        {LvlInfo, "32", "INFO "}, {LvlDebug, "36", "DEBUG"}, {LvlTrace, "34", "TRACE"},
    };
    const auto f = TerminalFormat(true);
    for (const auto& [lvl, code, text] : cases) {
        SCOPED_TRACE(text);
        const std::string esc = std::string("\x1b[") + code + "m";
        // The colour is reset after the level and again after the key, so the time, the message,
        // the '=' and the value stay plain.
        EXPECT_EQ(f->format(record(lvl, "m", {Value("tc_key"), Value("v")})),
                  esc + text + "\x1b[0m [03-05|14:07:09.123] " + pad("m", termMsgJust) + " " + esc +
                      "tc_key\x1b[0m=v\n");
    }
}

TEST(Terminal, BadLevelIsAFault) {
    const auto f = TerminalFormat(true);
    // The values just outside 0 to 5. With colour on, the level also indexes a six-entry table, so
    // the fault has to be raised before that look-up.
    for (const std::intptr_t l : {-1, 6}) {
        SCOPED_TRACE(l);
        try {
            (void)f->format(record(Lvl{l}, "m", {}));
            ADD_FAILURE() << "no fault";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "bad level");
        }
    }
}

/// A pseudo-terminal in raw mode (no "\r" added to line feeds).
struct Pty {
    int master = -1, slave = -1;
    Pty() {
        termios raw{};
        ::cfmakeraw(&raw);
        // On failure both go back to -1, which the destructor skips and the test's ASSERT_GE
        // detects.
        if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) master = slave = -1;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    // A copy would close the same descriptors twice.
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    /// What has been written to the slave: one line.
    std::string line() const {
        std::string got;
        char c;
        // Reads one byte at a time so nothing after the line feed is consumed. It blocks until a
        // line feed arrives, and a failed read returns what came so far.
        while (got.empty() || got.back() != '\n') {
            if (::read(master, &c, 1) != 1) break;
            got += c;
        }
        return got;
    }
};

/// Sets NO_COLOR (or unsets it, for nullopt) for the scope.
struct NoColor {
    std::optional<std::string> saved;
    explicit NoColor(std::optional<std::string> v) {
        // Copied into a string before the variable changes, since setenv or unsetenv may
        // invalidate the pointer from getenv.
        if (const char* old = std::getenv("NO_COLOR")) saved = old;
        set(v);
    }
    ~NoColor() { set(saved); }
    NoColor(const NoColor&) = delete;
    NoColor& operator=(const NoColor&) = delete;
    // An empty string sets the variable to empty, which is distinct from nullopt, which removes
    // it.
    static void set(const std::optional<std::string>& v) {
        if (v) {
            ::setenv("NO_COLOR", v->c_str(), 1);
        } else {
            ::unsetenv("NO_COLOR");
        }
    }
};

TEST(Terminal, AutoStreamHandlerPicksTheFormat) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const struct {
        const char* name;
        bool terminal;
        std::optional<std::string> noColor;
        const char* want;  // how the line starts
    } cases[] = {
        {"terminal", true, std::nullopt, "\x1b[33mWARN \x1b[0m ["},
        {"terminal, NO_COLOR empty", true, "", "\x1b[33mWARN \x1b[0m ["},
        {"terminal, NO_COLOR set", true, "1", "WARN  ["},
        {"pipe", false, std::nullopt, "t="},
    };
    for (const auto& [name, terminal, noColor, want] : cases) {
        SCOPED_TRACE(name);
        // Has to be in place before the handler is built, because AutoStreamHandler reads NO_COLOR
        // at that moment, not for each record.
        const NoColor env(noColor);
        const int fd = terminal ? pty.slave : p[1];
        EXPECT_EQ(UseColor(fd), terminal && (!noColor || noColor->empty()));
        Record r = record(LvlWarn, "disk low", {Value("ta_free"), Value("1 GiB")});
        ASSERT_FALSE(AutoStreamHandler(std::make_shared<io::FdWriter>(fd))->Log(r));
        std::string got;
        if (terminal) {
            got = pty.line();
        } else {
            char buf[512];
            // Log has already returned, so the short line is waiting in the pipe. A failed read
            // gives -1, which is turned into an empty string.
            const ssize_t n = ::read(p[0], buf, sizeof buf);
            got.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        EXPECT_EQ(got.substr(0, std::string_view(want).size()), want) << got;
        EXPECT_NE(got.find("disk low"), std::string::npos) << got;
        // The key is left out because a coloured line has a reset sequence between ta_free and the
        // '='.
        EXPECT_TRUE(got.ends_with("=\"1 GiB\"\n")) << got;
    }
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
}  // namespace chainkit::log
