/*
 * Process-wide logging. A single atomically published Outputs pointer decides which events are
 * written, and a registry of test capture sinks sees every event before any filtering. emit builds
 * each Event once, hands it to every capture sink under the registry mutex, then to the outputs if
 * their filter allows it. Uninstalled outputs move to a retired list that is never freed, so a
 * pointer another thread has already loaded stays valid. Both registries are heap objects that are
 * never deleted, so they are still usable during static destruction.
 */
#include "common/log.hpp"

#include <atomic>
#include <mutex>

namespace hearth::log {
namespace {

// This pointer is null until install_outputs. It is published with release and read with acquire,
// so a reader sees fully built outputs.
std::atomic<Outputs*> g_outputs{nullptr};
// Old outputs are kept alive: another thread may still be reading one.
std::vector<std::unique_ptr<Outputs>>& retired() {
    static auto* v = new std::vector<std::unique_ptr<Outputs>>();
    return *v;
}
std::mutex& retired_mu() {
    static auto* mu = new std::mutex();
    return *mu;
}

struct CaptureRegistry {
    std::mutex mu;
    std::vector<std::function<void(const Event&)>*> sinks;
    // count lets enabled and emit skip the mutex when no capture is alive.
    std::atomic<int> count{0};
};
CaptureRegistry& captures() {
    static auto* r = new CaptureRegistry();
    return *r;
}

}  // namespace

bool enabled(Level level, std::string_view target) {
    // Any live capture makes every event enabled, so tests see levels the filter would drop.
    if (captures().count.load(std::memory_order_relaxed) > 0) return true;
    const Outputs* out = g_outputs.load(std::memory_order_acquire);
    return out && out->allows(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
    Event e{level, std::string(target), std::move(message), std::move(fields)};
    auto& reg = captures();
    if (reg.count.load(std::memory_order_relaxed) > 0) {
        std::lock_guard lock(reg.mu);
        // Sinks run while reg.mu is held; std::mutex is not recursive, so a sink must not emit
        // events itself.
        for (auto* s : reg.sinks) (*s)(e);
    }
    Outputs* out = g_outputs.load(std::memory_order_acquire);
    if (!out || !out->allows(level, target)) return;
    out->write(e);
}

bool install_outputs(std::unique_ptr<Outputs> outputs) {
    Outputs* expected = nullptr;
    // The exchange only succeeds from null. On failure, the unique_ptr destroys the offered
    // outputs when the function returns.
    if (!g_outputs.compare_exchange_strong(expected, outputs.get(), std::memory_order_acq_rel))
        return false;
    // Ownership passes to g_outputs only after the exchange has succeeded.
    outputs.release();
    return true;
}

Outputs* installed_outputs() {
    return g_outputs.load(std::memory_order_acquire);
}

Outputs* uninstall_outputs() {
    Outputs* old = g_outputs.exchange(nullptr, std::memory_order_acq_rel);
    if (old) {
        std::lock_guard lock(retired_mu());
        // The retired list takes ownership, so the outputs are never deleted while a thread may
        // still be writing through them.
        retired().emplace_back(old);
    }
    return old;
}

void flush() {
    if (Outputs* out = g_outputs.load(std::memory_order_acquire)) out->flush();
}

struct CaptureForTest::State {
    std::mutex mu;
    std::vector<Event> events;
    std::function<void(const Event&)> sink;
};

CaptureForTest::CaptureForTest() : CaptureForTest(nullptr) {}

CaptureForTest::CaptureForTest(std::function<void(const Event&)> sink)
    : state_(std::make_shared<State>()) {
    auto st = state_;
    // The event is recorded under st->mu, and the user's sink is called after that lock is
    // released.
    st->sink = [st, user = std::move(sink)](const Event& e) {
        {
            std::lock_guard lock(st->mu);
            st->events.push_back(e);
        }
        if (user) user(e);
    };
    auto& reg = captures();
    std::lock_guard lock(reg.mu);
    // The registry holds a pointer to the std::function inside the heap State, which stays at one
    // address for the capture's lifetime.
    reg.sinks.push_back(&state_->sink);
    reg.count.fetch_add(1);
}

CaptureForTest::~CaptureForTest() {
    auto& reg = captures();
    std::lock_guard lock(reg.mu);
    std::erase(reg.sinks, &state_->sink);
    reg.count.fetch_sub(1);
    // The sink is cleared only after it is unregistered under reg.mu, so no emit can be running
    // it.
    state_->sink = nullptr;
}

std::vector<Event> CaptureForTest::events() const {
    std::lock_guard lock(state_->mu);
    // A copy is returned, so callers can iterate without holding the lock.
    return state_->events;
}

std::vector<std::string> CaptureForTest::messages() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.message);
    return out;
}

bool CaptureForTest::contains(std::string_view message) const {
    for (auto& e : events())
        if (e.message == message) return true;
    return false;
}

}  // namespace hearth::log
