// A plain HTTP server on 127.0.0.1 for end-to-end tests: fixed replies per request target,
// every request target recorded. Runs on its own thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace hearth::test {

struct HttpReply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "text/plain";
};

class HttpTestServer {
  public:
    // Binds 127.0.0.1:`port` (0: any free port); throws when it cannot bind. Targets
    // without a reply get 404.
    HttpTestServer(std::map<std::string, HttpReply> replies, std::uint16_t port = 0);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Request targets in order of arrival.
    std::vector<std::string> targets() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace hearth::test
