/*
 * Builds handlers that wrap other handlers, so that a tree of them decides where a record goes and
 * what it carries. The exported functions put private classes behind shared pointers; a record
 * goes down through nested `Log` calls, and errors come back up as their results. The record is
 * passed by reference and not copied here, so a pair added on the way down stays visible to
 * handlers that get the record later. `Flush` and `Enabled` go down the same tree without
 * consulting filter predicates.
 */
#include "chainkit/log/compose.hpp"

#include <string_view>
#include <utility>

#include "chainkit/log/text.hpp"

namespace chainkit::log {

namespace {

// False for an empty list. One willing handler is enough, and the `Log` methods below then offer
// the record without asking each handler about its level again.
bool anyEnabled(const std::vector<std::shared_ptr<Handler>>& hs, Lvl l) noexcept {
    for (const auto& h : hs) {
        if (h->Enabled(l)) return true;
    }
    return false;
}

/// Every one flushed; the first error.
chainkit::Error flushAll(const std::vector<std::shared_ptr<Handler>>& hs) {
    chainkit::Error first;
    for (const auto& h : hs) {
        chainkit::Error err = h->Flush();
        if (err && !first) first = std::move(err);
    }
    return first;
}

class multiHandler final : public Handler {
public:
    explicit multiHandler(std::vector<std::shared_ptr<Handler>> hs) : hs_(std::move(hs)) {}
    chainkit::Error Log(Record& r) override {
        chainkit::Error first;
        for (const auto& h : hs_) {
            chainkit::Error err = h->Log(r);
            if (err && !first) first = std::move(err);
        }
        return first;
    }
    chainkit::Error Flush() override { return flushAll(hs_); }
    bool Enabled(Lvl l) const noexcept override { return anyEnabled(hs_, l); }

private:
    std::vector<std::shared_ptr<Handler>> hs_;
};

// Handlers are tried on the same record, so what a failed one changed is still there for the next.
// An empty list tries nothing and reports no error.
class failoverHandler final : public Handler {
public:
    explicit failoverHandler(std::vector<std::shared_ptr<Handler>> hs) : hs_(std::move(hs)) {}
    chainkit::Error Log(Record& r) override {
        chainkit::Error err;
        for (const auto& h : hs_) {
            err = h->Log(r);
            if (!err) return {};
        }
        return err;
    }
    // Earlier records may have ended up in different handlers, so all are flushed, not just the
    // first that works.
    chainkit::Error Flush() override { return flushAll(hs_); }
    bool Enabled(Lvl l) const noexcept override { return anyEnabled(hs_, l); }

private:
    std::vector<std::shared_ptr<Handler>> hs_;
};

class filterHandler final : public Handler {
public:
    filterHandler(std::function<bool(const Record&)> pred, std::shared_ptr<Handler> h)
        : pred_(std::move(pred)), h_(std::move(h)) {}
    chainkit::Error Log(Record& r) override {
        if (!pred_(r)) return {};
        return h_->Log(r);
    }
    chainkit::Error Flush() override { return h_->Flush(); }
    // The predicate needs a record and there is none yet, so a level accepted here may still have
    // its records dropped in `Log`.
    bool Enabled(Lvl l) const noexcept override { return h_->Enabled(l); }

private:
    std::function<bool(const Record&)> pred_;
    std::shared_ptr<Handler> h_;
};

/// A handler that adds one pair, made by `F` from the record, then passes on.
template <class F>
class addingHandler final : public Handler {
public:
    addingHandler(std::string_view key, F f, std::shared_ptr<Handler> h)
        : key_(key), f_(std::move(f)), h_(std::move(h)) {}
    chainkit::Error Log(Record& r) override {
        // Computed before the key goes in: `f_` sees no key without its value, and leaves none
        // behind if it throws.
        Value v = f_(r);
        r.Ctx.emplace_back(key_);
        r.Ctx.push_back(std::move(v));
        return h_->Log(r);
    }
    chainkit::Error Flush() override { return h_->Flush(); }
    bool Enabled(Lvl l) const noexcept override { return h_->Enabled(l); }

private:
    // A view, not a copy: the text must outlive the handler. The string literals passed below do.
    std::string_view key_;
    F f_;
    std::shared_ptr<Handler> h_;
};

template <class F>
std::shared_ptr<Handler> adding(std::string_view key, F f, std::shared_ptr<Handler> h) {
    return std::make_shared<addingHandler<F>>(key, std::move(f), std::move(h));
}

std::string_view baseName(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string fileLine(const callsite::Frame& f) {
    std::string s(baseName(f.file));
    s += ':';
    text::appendUint64(s, f.line, false);
    return s;
}

/// Whether two names of a source file name the same one. Debug information
/// read by GCC 12's libbacktrace from clang's DWARF 5 may name a file
/// relative to the directory it was compiled in, or that directory and then
/// the absolute path, where the call site names it as the compiler was given
/// it: one name then ends with the other, whole.
bool sameFile(std::string_view a, std::string_view b) {
    if (a.size() < b.size()) std::swap(a, b);
    // Every string ends with the empty one, so an empty name is let through only to match another
    // empty name.
    if (b.empty() || !a.ends_with(b)) return a == b;
    // The shorter name must start at a path boundary: "/src/log/a.cpp" matches "log/a.cpp" because
    // a[14 - 9 - 1] is '/', while "data.cpp" against "a.cpp" finds 't' and fails. Equal sizes are
    // tested first, since the index would wrap around below zero.
    return a.size() == b.size() || b.front() == '/' || a[a.size() - b.size() - 1] == '/';
}

/// The stack from the frame of the logging call outwards, the runtime's
/// frames at its end left out, as "file:line" texts; empty when no frame is
/// the logging call (code built without debug information).
Value stackFrom(const callsite::Frame& call) {
    // Captured while `Log` runs, so this has to happen inside the logging call; on another thread
    // the call's frame would not be found.
    const callsite::Stack s = callsite::CaptureStack();
    auto first = s.begin();
    while (first != s.end() && !(first->line == call.line && sameFile(first->file, call.file)))
        ++first;
    // With no match `first` is already the end, so nothing is trimmed and the list stays empty.
    auto last = s.end();
    while (last != first && (last - 1)->runtime()) --last;
    value::List out;
    for (auto f = first; f != last; ++f) {
        // Runtime frames can also sit between the program's own, where the trimming above does not
        // reach.
        if (!f->runtime()) out.emplace_back(fileLine(*f));
    }
    return out;
}

}  // namespace

std::shared_ptr<Handler> MultiHandler(std::vector<std::shared_ptr<Handler>> hs) {
    return std::make_shared<multiHandler>(std::move(hs));
}

std::shared_ptr<Handler> FailoverHandler(std::vector<std::shared_ptr<Handler>> hs) {
    return std::make_shared<failoverHandler>(std::move(hs));
}

std::shared_ptr<Handler> FilterHandler(std::function<bool(const Record&)> pred,
                                       std::shared_ptr<Handler> h) {
    return std::make_shared<filterHandler>(std::move(pred), std::move(h));
}

std::shared_ptr<Handler> MatchFilterHandler(std::string key, Value value,
                                            std::shared_ptr<Handler> h) {
    return FilterHandler(
        [key = std::move(key), value = std::move(value)](const Record& r) {
            // The fixed names are decided here and return at once, so a context pair under the
            // same key is never looked at.
            if (key == r.KeyNames.Msg) {
                const std::string* s = value.as<std::string>();
                return s != nullptr && *s == r.Msg;
            }
            if (key == r.KeyNames.Lvl) {
                if (const Lvl* l = value.as<Lvl>()) return *l == r.Lvl;
                const std::string* s = value.as<std::string>();
                // Only levels within the named range are turned into text; one outside it matches
                // no string.
                return s != nullptr && r.Lvl >= LvlCrit && r.Lvl <= LvlTrace &&
                       *s == r.Lvl.String();
            }
            // Keys sit at even positions. Testing `i + 1` skips a last key without a value (of 5
            // entries, 0 and 2 are tried) and copes with an empty context.
            for (std::size_t i = 0; i + 1 < r.Ctx.size(); i += 2) {
                const std::string* k = r.Ctx[i].as<std::string>();
                // A key with another value does not end the search, so a later duplicate can still
                // match.
                if (k != nullptr && *k == key && r.Ctx[i + 1] == value) return true;
            }
            return false;
        },
        std::move(h));
}

// The pair is added on the way down, so a filter on "caller" has to be inside `h`, not around this
// handler.
std::shared_ptr<Handler> CallerFileHandler(std::shared_ptr<Handler> h) {
    return adding(
        "caller", [](const Record& r) { return Value(fileLine(r.Call)); }, std::move(h));
}

std::shared_ptr<Handler> CallerFuncHandler(std::shared_ptr<Handler> h) {
    return adding(
        "fn", [](const Record& r) { return Value(std::string(r.Call.function)); }, std::move(h));
}

std::shared_ptr<Handler> CallerStackHandler(std::shared_ptr<Handler> h) {
    return adding(
        "stack", [](const Record& r) { return stackFrom(r.Call); }, std::move(h));
}

}  // namespace chainkit::log
