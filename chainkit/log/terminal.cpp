#include "chainkit/log/terminal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "chainkit/log/format.hpp"
#include "chainkit/log/handler.hpp"
#include "chainkit/log/text.hpp"

namespace chainkit::log {
namespace {

/// The colour of each level's text and keys, crit first.
constexpr int levelColors[] = {35, 31, 33, 32, 36, 34};
static_assert(std::size(levelColors) == LvlTrace.value - LvlCrit.value + 1);

void appendMessage(std::string& buf, std::string_view msg, bool pad) {
    std::size_t width = 0;
    if (text::printableText(msg)) {
        buf += msg;
        if (pad) width = text::runeCount(msg);
    } else {
        const std::size_t start = buf.size();
        text::appendEscaped(buf, msg);
        if (pad) width = text::runeCount(std::string_view(buf).substr(start));
    }
    if (!pad) return;
    if (width < termMsgJust) buf.append(termMsgJust - width, ' ');
    buf += ' ';
}

/// Whether NO_COLOR asks for no colour.
bool noColor() {
    const char* no = std::getenv("NO_COLOR");
    return no != nullptr && *no != '\0';
}

}  // namespace

std::shared_ptr<Format> TerminalFormat(bool color) {
    return newFormatFunc([color](const Record& r) {
        std::string buf;
        buf.reserve(256);  // most lines fit without growing
        // The level's text raises "bad level" for a level without one, as
        // logfmt lines do.
        const std::string_view lvl = r.Lvl.AlignedString();
        const int c = color ? levelColors[r.Lvl.value] : 0;
        text::appendColored(buf, c, lvl);
        buf += " [";
        clock::appendShort(buf, r.Time);
        buf += "] ";
        appendMessage(buf, r.Msg, !r.Ctx.empty());
        logfmt(buf, r.Ctx, c, true);
        return buf;
    });
}

bool UseColor(int fd) {
    return ::isatty(fd) == 1 && !noColor();
}

std::shared_ptr<Handler> AutoStreamHandler(std::shared_ptr<io::FdWriter> wr) {
    if (::isatty(wr->fd()) != 1) return StreamHandler(std::move(wr), LogfmtFormat());
    return StreamHandler(std::move(wr), TerminalFormat(!noColor()));
}

}  // namespace chainkit::log
