/*
 * Holds the process-wide restart channel behind one mutex; it can be set once from any thread, and
 * every read returns a copy of the pointer, which stays null until set.
 */
#include "hearthd/restart_channel.hpp"

#include <mutex>

namespace hearthd {
namespace {

std::mutex g_mu;

std::shared_ptr<RestartChannel>& holder() {
    // Allocated once and never deleted, so the holder is never destroyed at exit and stays usable
    // for the rest of the process.
    static auto* h = new std::shared_ptr<RestartChannel>();
    return *h;
}

}  // namespace

std::shared_ptr<RestartChannel> container_restart_tx() {
    std::lock_guard lock(g_mu);
    return holder();
}

bool set_container_restart_tx(std::shared_ptr<RestartChannel> tx) {
    std::lock_guard lock(g_mu);
    if (holder()) return false;
    holder() = std::move(tx);
    return true;
}

}  // namespace hearthd
