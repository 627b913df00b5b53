/*
 * Keeps metrics under a name and a set of labels, returns the one already there or makes it, and
 * lists them for exposition. A Registry is a view: a shared RegistryCore with a prefix and labels,
 * so the views made by WithPrefix and WithLabels write into the same maps. Registering builds a
 * full key, takes the core's mutex, checks that the family keeps one kind, and lets `claim`
 * reserve what will be written before the metric goes in; Unregister erases first and releases
 * after. The free functions at the end work on one registry for the whole process.
 */
#include "chainkit/metrics/registry.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "chainkit/metrics/exposed.hpp"
#include "platform/lifetime/forever.hpp"

namespace chainkit::metrics {

// Initialised at compile time, so code that runs during static initialisation can already return
// it.
constinit const FixedError ErrEmptyName{"metric name is empty"};

// Without a default label the compiler can warn about a kind not listed. A value outside the enum
// ends at "unknown".
std::string_view KindName(Kind k) noexcept {
    switch (k) {
        case Kind::Counter:
            return "counter";
        case Kind::Gauge:
            return "gauge";
        case Kind::GaugeFloat64:
            return "gauge_float64";
        case Kind::Meter:
            return "meter";
        case Kind::Histogram:
            return "histogram";
        case Kind::BucketHistogram:
            return "bucket_histogram";
        case Kind::Timer:
            return "timer";
        case Kind::NativeHistogram:
            return "native_histogram";
    }
    return "unknown";
}

// Reads, for example: metric "reads" is a gauge, not a counter.
std::string KindError::Error() const {
    std::string s = "metric \"";
    s += Name;
    s += "\" is a ";
    s += KindName(Has);
    s += ", not a ";
    s += KindName(Wanted);
    return s;
}

// Puts in no quotes of its own: `claim` passes texts made for display, which may name a label
// besides the metric.
std::string CollisionError::Error() const {
    return "metric " + Name + " collides with " + Other + ": both are written as " + Written;
}

std::string DuplicateError::Error() const {
    return "duplicate metric \"" + Name + "\"";
}

// The lambda names its return type because std::visit needs one type for all alternatives, while
// each Snapshot may return its own.
AnySnapshot SnapshotOf(const Metric& m) {
    return std::visit([](const auto& x) -> AnySnapshot { return x.Snapshot(); }, m);
}

bool IsLive(const Metric& m) noexcept {
    return std::visit([](const auto& x) { return x.Live(); }, m);
}

namespace detail {

// The state that all views of one registry share. `mu` guards the four maps. The helpers expect it
// held and do not lock, since std::mutex cannot be taken twice by one thread.
class RegistryCore {
public:
    // Compared by name first, then labels, so the members of a family lie side by side, the one
    // without labels in front. The lower_bound searches depend on this.
    struct Key {
        std::string name;
        Labels labels;
        friend auto operator<=>(const Key&, const Key&) = default;
        friend bool operator==(const Key&, const Key&) = default;
    };

    std::mutex mu;
    std::map<Key, Metric, std::less<>> metrics;
    // Kept by full name apart from the metrics, so help can be set before a metric is registered
    // and outlasts its removal.
    std::map<std::string, std::string, std::less<>> help;
    // What is written where metrics are exposed: each name to the family
    // that writes it, and each family's label sets as written.
    std::map<std::string, std::string, std::less<>> exposed;
    // The value is the label set before mapping, so that an error can show the metric already
    // there as it was registered.
    std::map<std::pair<std::string, std::string>, Labels, std::less<>> series;

    /// Claims what `key` of kind `k` writes, or says whom it meets. Under `mu`.
    Error claim(const Key& key, Kind k) {
        const std::string_view reserved = ReservedLabel(k);
        std::pair<std::string, std::string> clash;
        std::string labels = ExposedLabels(key.labels, reserved, &clash);
        // Two labels of this same key would be written under one name; no second metric is
        // involved.
        if (!clash.first.empty()) {
            return Error::make<CollisionError>(
                ShowMetric(key.name, {}) + " label \"" + clash.first + "\"",
                "label \"" + clash.second + "\"", mapped(clash.first, reserved));
        }
        const std::vector<std::string> names = ExposedNames(key.name, k);
        // A family's first member must find its written names free. Later members share those
        // names and would collide with their own family, so they are compared by written labels
        // instead.
        if (!familyKind(key.name)) {
            for (const std::string& n : names) {
                if (const auto it = exposed.find(n); it != exposed.end())
                    return Error::make<CollisionError>(ShowMetric(key.name, {}),
                                                       ShowMetric(it->second, {}), n);
            }
        } else if (const auto it = series.find(std::pair(key.name, labels)); it != series.end()) {
            return Error::make<CollisionError>(ShowMetric(key.name, key.labels),
                                               ShowMetric(key.name, it->second),
                                               names.front() + "{" + labels + "}");
        }
        // Nothing is inserted until every check has passed, so a refused claim leaves the maps as
        // they were. The family still counts as new here because callers add to `metrics` only
        // after the claim.
        if (!familyKind(key.name)) {
            for (const std::string& n : names) exposed.emplace(n, key.name);
        }
        series.emplace(std::pair(key.name, std::move(labels)), key.labels);
        return {};
    }

    /// Gives up what `key` of kind `k`, no longer registered, wrote. Under `mu`.
    void release(const Key& key, Kind k) {
        series.erase(std::pair(key.name, ExposedLabels(key.labels, ReservedLabel(k))));
        // Asks `metrics`, so the caller must have erased the metric already. While another member
        // is left, the family keeps its names; the last one out frees them.
        if (familyKind(key.name)) return;
        for (const std::string& n : ExposedNames(key.name, k)) exposed.erase(n);
    }

    // Gives the name for the error text. If `le` is the reserved label, one that maps to `le` is
    // shown as `_le`.
    static std::string mapped(const std::string& label, std::string_view reserved) {
        std::string n = ExposedName(label);
        if (!reserved.empty() && n == reserved) n.insert(n.begin(), '_');
        return n;
    }

    /// The kind of the family `name`, if it has a member. Under `mu`.
    std::optional<Kind> familyKind(const std::string& name) const {
        // No labels sort before any labels, so this lands on the family's first member, or on a
        // later name if there is none. One member is enough, as registering refuses a second kind
        // in a family.
        const auto it = metrics.lower_bound(Key{name, {}});
        if (it == metrics.end() || it->first.name != name) return std::nullopt;
        return KindOf(it->second);
    }
};

}  // namespace detail

namespace {

template <class M>
constexpr Kind kindOf() {
    // Relies on Kind listing its values in the order of the variant's alternatives; adding a type
    // means changing both alike.
    return static_cast<Kind>(Metric(std::in_place_type<M>).index());
}

// std::includes needs both ranges sorted, which WithLabels takes care of. An empty `want` matches
// every metric.
bool hasLabels(const Labels& have, const Labels& want) {
    return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

}  // namespace

template <class M, class Make>
std::pair<M, Error> Registry::getOrRegister(std::string_view name, Gate g, Make&& make) const {
    // A switched-off gate or a registry without a core gives an empty metric and no error. This
    // comes before the name check, so an empty name is no error then either.
    if (!core_ || !Live(g)) return {M{}, Error{}};
    if (name.empty()) return Fail{ErrEmptyName};
    detail::RegistryCore::Key key{prefix_ + std::string(name), labels_};
    const std::lock_guard lk(core_->mu);
    // When the metric exists `make` is not called, so bounds, samples or options passed with a
    // later call have no effect.
    if (const auto it = core_->metrics.find(key); it != core_->metrics.end()) {
        if (const M* m = std::get_if<M>(&it->second)) return Ok(M(*m));
        return Fail{Error::make<KindError>(key.name, KindOf(it->second), kindOf<M>())};
    }
    // The key is new but its family may not be: with a gauge under other labels, a counter of the
    // same name is refused.
    if (const auto k = core_->familyKind(key.name); k && *k != kindOf<M>())
        return Fail{Error::make<KindError>(key.name, *k, kindOf<M>())};
    // Runs with the mutex held, so `make` must not call back into this registry. It comes before
    // the claim so that its failure leaves nothing to undo.
    auto [m, err] = make();
    if (err) return Fail{std::move(err)};
    if (Error c = core_->claim(key, kindOf<M>())) return Fail{std::move(c)};
    core_->metrics.emplace(std::move(key), m);
    return Ok(std::move(m));
}

std::pair<Counter, Error> Registry::GetOrRegisterCounter(std::string_view name, Gate g) const {
    // `g` has been tested by the time this runs, so the metric itself is made with Gate::Always;
    // the makers below do the same.
    return getOrRegister<Counter>(name, g, [] { return Ok(NewCounter(Gate::Always)); });
}
std::pair<Gauge, Error> Registry::GetOrRegisterGauge(std::string_view name, Gate g) const {
    return getOrRegister<Gauge>(name, g, [] { return Ok(NewGauge(Gate::Always)); });
}
std::pair<GaugeFloat64, Error> Registry::GetOrRegisterGaugeFloat64(std::string_view name,
                                                                   Gate g) const {
    return getOrRegister<GaugeFloat64>(name, g, [] { return Ok(NewGaugeFloat64(Gate::Always)); });
}
std::pair<Meter, Error> Registry::GetOrRegisterMeter(std::string_view name, Gate g) const {
    return getOrRegister<Meter>(name, g, [] { return Ok(NewMeter(Gate::Always)); });
}
std::pair<Histogram, Error> Registry::GetOrRegisterHistogram(std::string_view name, Gate g) const {
    return getOrRegister<Histogram>(name, g, [] { return Ok(NewHistogram(Gate::Always)); });
}
std::pair<Histogram, Error> Registry::GetOrRegisterHistogram(std::string_view name, Sample s,
                                                             Gate g) const {
    // No Ok around it: this maker can fail and returns its own pair, whose error getOrRegister
    // passes on.
    return getOrRegister<Histogram>(name, g, [s] { return NewHistogram(s, Gate::Always); });
}
std::pair<BucketHistogram, Error> Registry::GetOrRegisterBucketHistogram(
    std::string_view name, std::vector<double> upperBounds, Gate g) const {
    // The bounds can be moved out because `make` runs at most once, before this call returns.
    return getOrRegister<BucketHistogram>(
        name, g, [&] { return NewBucketHistogram(std::move(upperBounds), Gate::Always); });
}
std::pair<Timer, Error> Registry::GetOrRegisterTimer(std::string_view name, Gate g) const {
    return getOrRegister<Timer>(name, g, [] { return Ok(NewTimer(Gate::Always)); });
}
std::pair<NativeHistogram, Error> Registry::GetOrRegisterNativeHistogram(std::string_view name,
                                                                         NativeOptions o,
                                                                         Gate g) const {
    return getOrRegister<NativeHistogram>(name, g,
                                          [&] { return NewNativeHistogram(o, Gate::Always); });
}

Error Registry::Register(std::string_view name, Metric m) const {
    // A metric that is not live is left out without an error, so callers need not test the switch
    // themselves.
    if (!core_ || !IsLive(m)) return {};
    if (name.empty()) return ErrEmptyName;
    detail::RegistryCore::Key key{prefix_ + std::string(name), labels_};
    const std::lock_guard lk(core_->mu);
    // Tested before the duplicate check, so a DuplicateError means that name, labels and kind are
    // all the same.
    if (const auto k = core_->familyKind(key.name); k && *k != KindOf(m))
        return Error::make<KindError>(key.name, *k, KindOf(m));
    if (core_->metrics.contains(key)) return Error::make<DuplicateError>(key.name);
    if (Error c = core_->claim(key, KindOf(m))) return c;
    core_->metrics.emplace(std::move(key), std::move(m));
    return {};
}

// Looks for this view's exact labels: a metric registered with more labels is not found here,
// though Entries lists it.
std::optional<Metric> Registry::Get(std::string_view name) const {
    if (!core_) return std::nullopt;
    const detail::RegistryCore::Key key{prefix_ + std::string(name), labels_};
    const std::lock_guard lk(core_->mu);
    const auto it = core_->metrics.find(key);
    if (it == core_->metrics.end()) return std::nullopt;
    return it->second;
}

bool Registry::Unregister(std::string_view name) const {
    if (!core_) return false;
    const detail::RegistryCore::Key key{prefix_ + std::string(name), labels_};
    const std::lock_guard lk(core_->mu);
    const auto it = core_->metrics.find(key);
    if (it == core_->metrics.end()) return false;
    // Read before the erase, which ends the iterator's use. `release` comes last because it asks
    // whether the family still has a member.
    const Kind k = KindOf(it->second);
    core_->metrics.erase(it);
    core_->release(key, k);
    return true;
}

// Needs no metric of that name, and a later text replaces an earlier one.
void Registry::Describe(std::string_view name, std::string help) const {
    if (!core_) return;
    std::string full = prefix_ + std::string(name);
    const std::lock_guard lk(core_->mu);
    core_->help.insert_or_assign(std::move(full), std::move(help));
}

std::vector<Entry> Registry::Entries() const {
    std::vector<Entry> out;
    if (!core_) return out;
    const std::lock_guard lk(core_->mu);
    // A child sees the names under its prefix, which sort together.
    for (auto it = core_->metrics.lower_bound(detail::RegistryCore::Key{prefix_, {}});
         it != core_->metrics.end() && it->first.name.starts_with(prefix_); ++it) {
        // The metric must have at least this view's labels, and may have more. Labels are not part
        // of the range search, so they are tested one metric at a time.
        if (!hasLabels(it->first.labels, labels_)) continue;
        const auto h = core_->help.find(it->first.name);
        out.push_back(Entry{it->first.name, it->first.labels,
                            h == core_->help.end() ? std::string() : h->second, it->second});
    }
    return out;
}

// Prefixes add up with no separator put in: "a/" and then "b/" give "a/b/".
Registry Registry::WithPrefix(std::string_view prefix) const {
    Registry r = *this;
    r.prefix_ += prefix;
    return r;
}

Registry Registry::WithLabels(Labels labels) const {
    Registry r = *this;
    // The last of several labels of one name wins, over this registry's too.
    for (Label& l : labels) {
        // A linear search, since the labels are out of order while new ones are added. With env=a
        // here, passing env=b and env=c ends as env=c.
        const auto it = std::find_if(r.labels_.begin(), r.labels_.end(),
                                     [&](const Label& x) { return x.Name == l.Name; });
        if (it != r.labels_.end())
            it->Value = std::move(l.Value);
        else
            r.labels_.push_back(std::move(l));
    }
    // Keys compare labels in order, so without sorting a=1,b=2 and b=2,a=1 would be two metrics;
    // hasLabels needs the order too.
    std::sort(r.labels_.begin(), r.labels_.end());
    return r;
}

Registry NewRegistry() {
    return Registry(std::make_shared<detail::RegistryCore>());
}

const Registry& DefaultRegistry() {
    // Never destroyed: metrics registered from other exit-time code find it.
    static constinit Forever<Registry> r;
    // A local static is initialised once even when threads call together, so the registry is made
    // a single time.
    static const Registry& made = r.make(NewRegistry());
    return made;
}

namespace {
/// `get(DefaultRegistry())`, or the no-op metric while `g`'s switch is off.
template <class M, class Get>
std::pair<M, Error> inDefault(Gate g, Get get) {
    // With the switch off the default registry is not even created. The call behind `get` tests
    // the gate again.
    if (!Live(g)) return {M(), Error()};
    return get(DefaultRegistry());
}
}  // namespace

std::pair<Counter, Error> GetOrRegisterCounter(std::string_view name, Gate g) {
    return inDefault<Counter>(g,
                              [&](const Registry& r) { return r.GetOrRegisterCounter(name, g); });
}
std::pair<Gauge, Error> GetOrRegisterGauge(std::string_view name, Gate g) {
    return inDefault<Gauge>(g, [&](const Registry& r) { return r.GetOrRegisterGauge(name, g); });
}
std::pair<GaugeFloat64, Error> GetOrRegisterGaugeFloat64(std::string_view name, Gate g) {
    return inDefault<GaugeFloat64>(
        g, [&](const Registry& r) { return r.GetOrRegisterGaugeFloat64(name, g); });
}
std::pair<Meter, Error> GetOrRegisterMeter(std::string_view name, Gate g) {
    return inDefault<Meter>(g, [&](const Registry& r) { return r.GetOrRegisterMeter(name, g); });
}
std::pair<Histogram, Error> GetOrRegisterHistogram(std::string_view name, Gate g) {
    return inDefault<Histogram>(
        g, [&](const Registry& r) { return r.GetOrRegisterHistogram(name, g); });
}
std::pair<BucketHistogram, Error> GetOrRegisterBucketHistogram(std::string_view name,
                                                               std::vector<double> upperBounds,
                                                               Gate g) {
    return inDefault<BucketHistogram>(g, [&](const Registry& r) {
        // `get` is called at most once, so the bounds can be moved on through the reference.
        return r.GetOrRegisterBucketHistogram(name, std::move(upperBounds), g);
    });
}
std::pair<Timer, Error> GetOrRegisterTimer(std::string_view name, Gate g) {
    return inDefault<Timer>(g, [&](const Registry& r) { return r.GetOrRegisterTimer(name, g); });
}
std::pair<NativeHistogram, Error> GetOrRegisterNativeHistogram(std::string_view name,
                                                               NativeOptions o, Gate g) {
    return inDefault<NativeHistogram>(
        g, [&](const Registry& r) { return r.GetOrRegisterNativeHistogram(name, o, g); });
}

}  // namespace chainkit::metrics
