// Records kept past the call that made them: everything they will format is
// taken while the caller's objects still live.

#include <string>
#include <utility>

#include "chainkit/log/detail/state.hpp"
#include "chainkit/log/logger.hpp"
#include "platform/bigint/bigint.hpp"

namespace chainkit::log {

namespace {

/// A held value's texts, taken once: each text form the value offers is
/// asked for at most once, so a `String` that logs logs once, as it would
/// when formatted. Formats see the same flags and texts as the value's own.
class renderedValue final : public value::AnyBase {
public:
    explicit renderedValue(const value::AnyBase& a)
        : AnyBase(&value::detail::typeTag<renderedValue>, a.type, a.hasString, a.hasTerminalString,
                  a.hasErrorText, a.absentRef) {
        if (a.absentRef) {
            verbose_ = "<nil>";
            return;
        }
        if (a.hasErrorText) {
            error_ = a.errorText();
            verbose_ = error_;
        } else if (a.hasString) {
            string_ = a.string();
            verbose_ = string_;
        } else {
            verbose_ = a.verbose();
        }
        if (a.hasTerminalString) terminal_ = a.terminalString();
    }

    const void* get() const noexcept override { return this; }
    std::string string() const override { return string_; }
    std::string terminalString() const override { return terminal_; }
    std::string errorText() const override { return error_; }
    std::string verbose() const override { return verbose_; }
    bool equals(const AnyBase& o) const override { return this == &o; }

private:
    std::string error_, string_, terminal_, verbose_;
};

/// `v` as a value that refers to nothing of the caller's.
void own(Value& v, std::vector<std::shared_ptr<const BigInt>>& bigs) {
    if (const BigInt* const* b = std::get_if<const BigInt*>(&v.storage())) {
        if (*b != nullptr) v = bigs.emplace_back(std::make_shared<const BigInt>(**b)).get();
    } else if (std::holds_alternative<value::Func>(v.storage())) {
        // Formats show a function as its verbose text and never call it.
        v = value::verbose(v);
    } else if (const value::List* l = v.as<value::List>()) {
        value::List copy = *l;
        for (Value& x : copy) own(x, bigs);
        v = std::move(copy);
    } else if (const value::AnyBase* a = v.any();
               a != nullptr && v.as<renderedValue>() == nullptr) {
        v = value::Any{std::make_shared<const renderedValue>(*a)};
    }
}

}  // namespace

OwnedRecord::OwnedRecord(const Record& r) : msg_(r.Msg), r_(r) {
    r_.Msg = msg_;
    const RecordKeyNames& k = r.KeyNames;
    if (k.Time.data() != recordKeys.Time.data() || k.Msg.data() != recordKeys.Msg.data() ||
        k.Lvl.data() != recordKeys.Lvl.data() || k.Ctx.data() != recordKeys.Ctx.data()) {
        std::string all;
        all.append(k.Time).append(k.Msg).append(k.Lvl).append(k.Ctx);
        keys_ = std::make_shared<const std::string>(std::move(all));
        const std::string_view s = *keys_;
        std::size_t at = 0;
        for (std::string_view* key :
             {&r_.KeyNames.Time, &r_.KeyNames.Msg, &r_.KeyNames.Lvl, &r_.KeyNames.Ctx}) {
            *key = s.substr(at, key->size());
            at += key->size();
        }
    }
    resolveLazies(r_);
    for (Value& v : r_.Ctx) own(v, bigs_);
}

}  // namespace chainkit::log
