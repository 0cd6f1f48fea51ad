// A small HTTPS server on 127.0.0.1 for tests: answers each request target from a script of
// replies and records every request it read. Runs on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_certs.hpp"

namespace hearth::test {

struct ScriptedReply {
    unsigned status = 200;
    std::string body;
    int delay_ms = 0;  // before the reply is written

    static ScriptedReply with(unsigned status, std::string body = {}, int delay_ms = 0) {
        ScriptedReply r;
        r.status = status;
        r.body = std::move(body);
        r.delay_ms = delay_ms;
        return r;
    }
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    std::chrono::steady_clock::time_point at;

    // The value of the first header of that name (case-insensitive), empty when none.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

class HttpsTestServer {
  public:
    // Listens on 127.0.0.1:`port` (0: a free port) with this server certificate and key.
    explicit HttpsTestServer(const CertAndKey& server, std::uint16_t port = 0);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The n-th request for `target` gets replies[n], later ones the last reply. Targets
    // without a script get 404.
    void on(const std::string& target, std::vector<ScriptedReply> replies);
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_for(const std::string& target) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace hearth::test
