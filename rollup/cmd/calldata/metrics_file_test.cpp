// calldata --metrics-file: the run's figures in a textfile, and the line on
// standard output exactly as without the option.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "chainkit/metrics/prometheus/testing/tools.hpp"
#include "rollup/cmd/internal/huge_pages.hpp"  // ROLLUP_SANITIZED

namespace {

namespace t = chainkit::prometheus::testing;

#ifdef ROLLUP_SANITIZED
// Loosens the check of calldata_bytes_out from an exact match to a lower bound.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Gives an empty string for a file that cannot be opened.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// The samples of a textfile, by name.
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Skips the HELP and TYPE lines, which start with '#'.
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.find(' ');
        // Splits at the first space, so "calldata_bytes_in 4621" gives that name and 4621. This
        // suits samples without labels; labels would become part of the key. stod throws if no
        // number follows.
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

TEST(CalldataMetricsFile, WritesTheRunsFigures) {
    const t::TempDir dir;
    const std::string fixture = FIXTURE_JSON, calldata = readFile(EXPECTED_CALLDATA);
    const std::string document = readFile(fixture);
    const std::string path = dir.path() + "/calldata.prom";
    // Each run beside the same run without the option: the same line, the
    // same complaint, the same status.
    const struct {
        const char* name;
        std::vector<std::string> args, metricsArgs;
        std::string in;
        int status;
        // Size of the document, such as 2 for "{}", or -1 where the input cannot be opened: the
        // program then gives up on it before recording a read, so there are no reading or printing
        // figures to check.
        double bytesIn;
    } cases[] = {
        {"file", {fixture}, {"--metrics-file", path}, "", 0, 4621},
        {"= form, standard input", {}, {"--metrics-file=" + path}, document, 0, 4621},
        {"json", {"--json", fixture}, {"--metrics-file", path}, "", 0, 4621},
        {"no calldata", {}, {"--metrics-file", path}, "{}", 1, 2},
        {"unreadable input", {dir.path() + "/none.json"}, {"--metrics-file", path}, "", 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> plain{CALLDATA_EXE};
        plain.insert(plain.end(), c.args.begin(), c.args.end());
        std::vector<std::string> with = plain;
        // Goes in right after the program's name, before the case's own arguments, for example:
        // calldata --metrics-file PATH --json FIXTURE.
        with.insert(with.begin() + 1, c.metricsArgs.begin(), c.metricsArgs.end());
        const t::Output want = t::Run(plain, c.in);
        // Holds in later rounds because each one ends by unlinking the file; without that, the
        // file of the round before would be found here.
        ASSERT_FALSE(::access(path.c_str(), F_OK) == 0) << "written without the option";
        const t::Output o = t::Run(with, c.in);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.status, want.status);
        EXPECT_EQ(o.out, want.out);
        EXPECT_EQ(o.err, want.err);
        // Leaves out the JSON case, the one successful case with two arguments, whose output is
        // not calldata.
        if (c.status == 0 && c.args.size() < 2) {
            EXPECT_EQ(o.out, calldata);
        }

        const std::string text = readFile(path);
        std::map<std::string, double> got = samples(text);
        EXPECT_EQ(got["calldata_exit_status"], c.status);
        // Everything written: the line, or the complaint. A sanitizer's
        // runtime writes to pipes of its own too (it probes memory that way).
        const auto written = static_cast<double>(o.out.size() + o.err.size());
        if (sanitized) {
            EXPECT_GE(got["calldata_bytes_out"], written);
        } else {
            EXPECT_EQ(got["calldata_bytes_out"], written);
        }
        if (c.bytesIn >= 0) {
            // A gauge missing from the file would read as 0 from the map and so fail against 4621
            // or 2.
            EXPECT_EQ(got["calldata_bytes_in"], c.bytesIn);
            EXPECT_GE(got["calldata_read_seconds"], 0);
            EXPECT_GE(got["calldata_print_seconds"], 0);
        }
        // promtool is optional: where it is installed, it also checks the text, which it reads
        // from standard input.
        if (t::Executable(t::promtool)) {
            const t::Output check = t::Run({t::promtool, "check", "metrics"}, text);
            EXPECT_EQ(check.status, 0) << check.out << check.err << text;
        }
        ::unlink(path.c_str());
    }
}

TEST(CalldataMetricsFile, FileErrors) {
    const t::TempDir dir;
    const std::string fixture = FIXTURE_JSON, calldata = readFile(EXPECTED_CALLDATA);
    // The line still goes out whole; the run then fails.
    const std::string missing = dir.path() + "/none/m.prom";
    const t::Output o = t::Run({CALLDATA_EXE, "--metrics-file", missing, fixture}, "");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, calldata);
    // The program creates a temporary file named after the target, in the target's directory, and
    // that directory does not exist here. The name ends in a part that varies, so only the
    // message's start and end are compared.
    const std::string prefix =
        "calldata: writing metrics file: create " + dir.path() + "/none/.m.prom.";
    EXPECT_TRUE(o.err.starts_with(prefix)) << o.err;
    EXPECT_TRUE(o.err.ends_with(": No such file or directory\n")) << o.err;

    // What is not a regular file stays as it is, a link to one is followed.
    const std::string fifo = dir.path() + "/fifo", null = dir.path() + "/null";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A link to a device: the refusal below has to name /dev/null, which shows that the link was
    // resolved before the kind of file was checked.
    ASSERT_EQ(::symlink("/dev/null", null.c_str()), 0);
    const struct {
        std::string path, err;
    } refused[] = {
        {fifo,
         "calldata: writing metrics file: replace " + fifo + ": a FIFO, not a regular file\n"},
        {null,
         "calldata: writing metrics file: replace /dev/null: a character device, not a "
         "regular file\n"},
        {dir.path(), "calldata: writing metrics file: replace " + dir.path() +
                         ": a directory, not a regular file\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        const t::Output r = t::Run({CALLDATA_EXE, "--metrics-file", c.path, fixture}, "");
        EXPECT_EQ(r.status, 1);
        // The calldata is written before the metrics are, so a refused file costs the status but
        // none of the output.
        EXPECT_EQ(r.out, calldata);
        EXPECT_EQ(r.err, c.err);
    }
    struct stat st {};
    // lstat and not stat, to look at the path itself: replacing the file by a rename would have
    // left a regular file here.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    const std::string file = dir.path() + "/m.prom", link = dir.path() + "/link.prom";
    // The target is relative to the link's own directory, so the figures must land in m.prom
    // beside it, whatever directory the program runs in.
    ASSERT_EQ(::symlink("m.prom", link.c_str()), 0);
    const t::Output via = t::Run({CALLDATA_EXE, "--metrics-file", link, fixture}, "");
    EXPECT_EQ(via.status, 0) << via.err;
    EXPECT_NE(readFile(file).find("calldata_exit_status 0\n"), std::string::npos);
    // lstat does not follow the link, so this proves that the link is still there and was not
    // replaced by the file.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The option is the last word and has no value. The command line is parsed in full before a
    // document is opened, so nothing is printed even though the fixture comes first.
    const t::Output usage = t::Run({CALLDATA_EXE, fixture, "--metrics-file"}, "");
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_TRUE(usage.err.starts_with("calldata: --metrics-file wants a path\nusage: calldata "))
        << usage.err;
}

}  // namespace

namespace {

TEST(CalldataMetricsPush, PushesTheRunsFigures) {
    // Skips the whole test, including the checks further down that need no running gateway.
    if (!t::Executable(t::pushgateway)) GTEST_SKIP() << t::pushgateway << " is not installed";
    const t::TempDir dir;
    auto gw = std::make_unique<t::Pushgateway>();
    ASSERT_TRUE(gw->ready());
    // A copy, which stays usable after the gateway object is gone; the run without a gateway needs
    // the same address.
    const std::string url = gw->url();
    const std::string calldata = readFile(EXPECTED_CALLDATA);
    const std::string path = dir.path() + "/calldata.prom";
    // Beside --metrics-file: the file and the gateway get the same figures.
    const t::Output o =
        t::Run({CALLDATA_EXE, "--metrics-push", url, "--metrics-file", path, FIXTURE_JSON}, "");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, calldata);
    std::map<std::string, double> pushed;
    for (const char* name : {"calldata_bytes_in", "calldata_bytes_out", "calldata_read_seconds",
                             "calldata_print_seconds", "calldata_exit_status"}) {
        const std::vector<std::string> lines = gw->lines(name);
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_NE(lines[0].find("job=\"calldata\""), std::string::npos) << lines[0];
        // Pushed samples carry labels between name and value, so the number is taken after the
        // last space and not the first.
        pushed[name] = std::stod(lines[0].substr(lines[0].rfind(' ') + 1));
    }
    // Compares whole maps: the file must hold exactly these five samples, with equal numbers. Even
    // the times agree, because they are measured once and both targets are fed from one registry.
    EXPECT_EQ(pushed, samples(readFile(path)));
    EXPECT_EQ(pushed["calldata_bytes_in"], 4621);
    EXPECT_EQ(pushed["calldata_exit_status"], 0);

    // No gateway there: the line still prints, then the complaint and status 1.
    gw.reset();
    const t::Output down = t::Run({CALLDATA_EXE, "--metrics-push", url, FIXTURE_JSON}, "");
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(down.out, calldata);
    EXPECT_TRUE(down.err.starts_with("calldata: pushing metrics: metrics push: PUT " + url +
                                     "/metrics/job/calldata: cannot connect"))
        << down.err;
    const t::Output bad = t::Run({CALLDATA_EXE, "--metrics-push", "", FIXTURE_JSON}, "");
    // An empty URL is refused while the command line is parsed, hence the usage status 2.
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(bad.err.starts_with("calldata: --metrics-push wants a URL")) << bad.err;
    const t::Output https =
        t::Run({CALLDATA_EXE, "--metrics-push", "https://gw", FIXTURE_JSON}, "");
    // Parsing accepts any URL that is not empty; the scheme is looked at when pushing, after the
    // document was handled. That makes it a failed run with status 1, not a usage error.
    EXPECT_EQ(https.status, 1);
    EXPECT_EQ(https.err,
              "calldata: pushing metrics: metrics push: URL \"https://gw\" is not "
              "http://host[:port][/path]\n");
}

}  // namespace
