// A stand-in for the supervisor inside the container: a TLS WebSocket server on 127.0.0.1,
// run by its own thread, that records each upgrade request (headers as sent, in order, and
// the TLS server name) and the binme messages it receives, and sends binme messages to the
// latest connection. Every public member may be called from any thread.
//
//   TestSupervisor sup(certs.server);   // certificate and key it presents
//   sup.start();                        // a free port; sup.port() tells which
//   ... client connects to wss://127.0.0.1:{port}/... ...
//   sup.wait_for_connections(1, 5s);
//   sup.send(message); sup.wait_for_messages(1, 5s); sup.close();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "binme/binme.hpp"
#include "support/test_certs.hpp"

namespace hearth::test {

// What the server does with each accepted TCP connection.
enum class SupervisorMode {
    Serve,          // TLS, the WebSocket upgrade, then messages both ways
    StallAfterTcp,  // keep the socket open, never start TLS
    StallAfterTls,  // complete TLS, then never answer the upgrade request
    Refuse,         // read the upgrade request and answer it with `refuse_status`
};

struct UpgradeRequest {
    std::string method;
    std::string target;
    unsigned version = 0;
    // Header fields as they came on the wire (names in the client's case), in order.
    std::vector<std::pair<std::string, std::string>> fields;
    // TLS server name indication sent by the client, if any.
    std::optional<std::string> server_name;
    // Whether the client offered any application protocol (ALPN).
    bool alpn_offered = false;

    // Values of the fields of this name, compared without case, in order.
    std::vector<std::string> values(std::string_view name) const;
    std::vector<std::string> names() const;
};

class TestSupervisor {
  public:
    explicit TestSupervisor(CertAndKey server_cert, SupervisorMode mode = SupervisorMode::Serve);
    ~TestSupervisor();  // stop()
    TestSupervisor(const TestSupervisor&) = delete;
    TestSupervisor& operator=(const TestSupervisor&) = delete;

    // Binds 127.0.0.1:`port` (0: any free port) and starts serving. Throws when it cannot bind.
    void start(std::uint16_t port = 0);
    std::uint16_t port() const { return port_; }
    // Applies to connections accepted from now on.
    void set_mode(SupervisorMode mode, unsigned refuse_status = 401);

    // TCP connections accepted so far.
    std::size_t tcp_connections() const;
    // Upgrade requests read so far (Serve and Refuse), oldest first.
    std::vector<UpgradeRequest> requests() const;
    // WebSocket connections opened so far (Serve).
    std::size_t connections() const;
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const;

    // Binme messages received on any connection, in order of arrival.
    std::vector<binme::Message> received() const;
    // Waits until at least `n` messages have arrived; gives what arrived either way.
    std::vector<binme::Message> wait_for_messages(std::size_t n,
                                                  std::chrono::milliseconds timeout) const;

    // Sends one binme message as one binary WebSocket message on the latest connection;
    // false when there is no open connection or the write failed.
    bool send(const binme::Message& message);
    // Sends the bytes as they are, as one binary WebSocket message (for what the encoder
    // never writes, such as compressed parts).
    bool send_bytes(binme::Bytes bytes);
    // Closes the latest connection with a WebSocket Close (normal) and waits for the write.
    bool close();
    // Ends every connection and the server; waits for its thread.
    void stop();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace hearth::test
