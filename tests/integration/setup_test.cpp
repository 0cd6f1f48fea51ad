// The setup command's HTTPS layer against a TLS server on loopback with certificates made at
// test time: the readiness wait, the registration and the trust rules of the client.
#include "commands/setup.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/core_certificate.hpp"
#include "common/log.hpp"
#include "support/https_test_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_certs.hpp"

namespace hearth::commands {
namespace {

using namespace std::chrono_literals;
using test::DAY;
using test::ScriptedReply;

HttpsClientFactory trusting(std::string pem, std::chrono::milliseconds timeout = 5s) {
    return [pem, timeout]() -> asio::awaitable<Result<HttpsClient>> {
        auto tls = common::make_tls_context_for_anchors(pem);
        if (!tls) co_return fail(std::move(tls.error()));
        HttpsClient c;
        c.tls = std::move(*tls);
        c.request_timeout = timeout;
        co_return c;
    };
}

// A port with nobody listening: bound, then closed.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class SetupHttpsTest : public ::testing::Test {
  protected:
    test::TestCa ca_;
    test::CertAndKey server_cert_ = ca_.issue_server_cert();
    test::HttpsTestServer server_{server_cert_};
    HttpWaitTiming fast_{300ms, 20ms};
};

TEST_F(SetupHttpsTest, WaitEndsAtTheFirstSuccessAndDropsEarlierAnswers) {
    server_.on("/api/ping", {ScriptedReply::with(503), ScriptedReply::with(503),
                             ScriptedReply::with(200), ScriptedReply::with(500)});
    log::CaptureForTest capture;
    auto r = test::run_awaitable(
        wait_for_http_server_with(server_.port(), trusting(ca_.cert_pem()), fast_));
    ASSERT_TRUE(r) << full_report(r.error());
    const auto pings = server_.requests_for("/api/ping");
    ASSERT_EQ(pings.size(), 3u);
    EXPECT_EQ(pings[0].method, "GET");
    // The pause lies between attempts.
    EXPECT_GE(pings[1].at - pings[0].at, 15ms);
    EXPECT_TRUE(capture.events().empty()) << capture.messages().front();
}

TEST_F(SetupHttpsTest, WaitGivesUpAfterTheLimitWithoutRegistering) {
    server_.on("/api/ping", {ScriptedReply::with(404)});
    const auto start = std::chrono::steady_clock::now();
    auto r = test::run_awaitable(
        wait_for_http_server_with(server_.port(), trusting(ca_.cert_pem()), fast_));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(full_report(r.error()), "Timeout waiting for HTTP server to start");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    // Attempts 20 ms apart for 300 ms (fewer when each takes long on a loaded machine), and
    // one more that began at or after the limit.
    EXPECT_GE(server_.requests_for("/api/ping").size(), 2u);
    EXPECT_TRUE(server_.requests_for("/api/setup/rosterHandoffToken").empty());
}

TEST_F(SetupHttpsTest, AnAttemptBegunBeforeTheLimitCountsWhenItAnswersLater) {
    // The first answer takes longer than the whole limit, and is a success.
    server_.on("/api/ping", {ScriptedReply::with(200, "", 400)});
    auto r = test::run_awaitable(
        wait_for_http_server_with(server_.port(), trusting(ca_.cert_pem()), fast_));
    EXPECT_TRUE(r) << full_report(r.error());
}

TEST_F(SetupHttpsTest, NothingListeningFailsEachAttemptAtOnceUntilTheLimit) {
    auto r = test::run_awaitable(
        wait_for_http_server_with(closed_port(), trusting(ca_.cert_pem()), {100ms, 10ms}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Timeout waiting for HTTP server to start");
}

TEST_F(SetupHttpsTest, AClientThatCannotBeMadeIsTheWaitsError) {
    HttpsClientFactory broken = []() -> asio::awaitable<Result<HttpsClient>> {
        co_return fail(Error("Certificate read failed"));
    };
    auto r = test::run_awaitable(wait_for_http_server_with(server_.port(), broken, fast_));
    ASSERT_FALSE(r);
    EXPECT_EQ(full_report(r.error()), "Certificate read failed");
    auto reg = test::run_awaitable(register_handoff_token_with("tok", server_.port(), broken));
    ASSERT_FALSE(reg);
    EXPECT_EQ(full_report(reg.error()),
              "Failed to create HTTP client\n\nCaused by:\n    Certificate read failed");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SetupHttpsTest, RegistrationSendsTheTokenInItsHeaderWithoutBody) {
    for (unsigned status : {200u, 201u, 204u}) {
        server_.on("/api/setup/rosterHandoffToken", {ScriptedReply::with(status)});
        log::CaptureForTest capture;
        auto r = test::run_awaitable(
            register_handoff_token_with("tok en\tx", server_.port(), trusting(ca_.cert_pem())));
        ASSERT_TRUE(r) << status << ": " << full_report(r.error());
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{"Successfully registered roster handoff token"});
    }
    const auto posts = server_.requests_for("/api/setup/rosterHandoffToken");
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].header("roster-sync-agent-handoff-token"), "tok en\tx");
    EXPECT_EQ(posts[0].body, "");
    EXPECT_EQ(posts[0].header("host"), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(SetupHttpsTest, RefusedRegistrationCarriesStatusReasonAndBody) {
    struct Case {
        ScriptedReply reply;
        std::string message;
    } cases[] = {
        {ScriptedReply::with(400),
         "Failed to register roster handoff token: HTTP 400 Bad Request - "},
        {ScriptedReply::with(401, "token expired"),
         "Failed to register roster handoff token: HTTP 401 Unauthorized - token expired"},
        {ScriptedReply::with(599, "odd \xff"),
         "Failed to register roster handoff token: HTTP 599 <unknown status code> - odd "
         "\xEF\xBF\xBD"},
        {ScriptedReply::with(500, "bad\x1b]0;owned\x07\nError: forged"),
         "Failed to register roster handoff token: HTTP 500 Internal Server Error - "
         "bad\\u{1b}]0;owned\\u{7}\\nError: forged"},
    };
    for (const auto& c : cases) {
        server_.on("/api/setup/rosterHandoffToken", {c.reply});
        auto r = test::run_awaitable(
            register_handoff_token_with("tok", server_.port(), trusting(ca_.cert_pem())));
        ASSERT_FALSE(r);
        EXPECT_EQ(full_report(r.error()), c.message);
    }
    // As the administrator sees it: the inner message after the hint's own words.
    EXPECT_EQ(retry_hint("Failed to register roster handoff token: HTTP 400 Bad Request - ",
                         "hearthserver"),
              "Failed to register roster handoff token: Failed to register roster handoff token: "
              "HTTP 400 "
              "Bad Request -  \n\nYou can try again by running: hearthserver setup <SETUP_TOKEN> "
              "--force-install");
}

TEST_F(SetupHttpsTest, TokenThatIsNotAHeaderValueSendsNothing) {
    server_.on("/api/setup/rosterHandoffToken", {ScriptedReply::with(200)});
    for (const std::string& token : std::vector<std::string>{"abc\ndef", "abc\r\nX-Injected: 1",
                                                             std::string("abc\0", 4), "abc\x7f"}) {
        auto r = test::run_awaitable(
            register_handoff_token_with(token, server_.port(), trusting(ca_.cert_pem())));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().what(), "Failed to send roster handoff token request");
        for (const auto& m : r.error().chain()) EXPECT_EQ(m.find("abc"), std::string::npos) << m;
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SetupHttpsTest, OnlyTheGivenAnchorAndTheLoopbackAddressAreTrusted) {
    server_.on("/api/setup/rosterHandoffToken", {ScriptedReply::with(200)});
    const test::TestCa other("hearth other test CA");
    // Another CA, no certificate at all, an expired server certificate: all refused.
    const test::TestCa expired_ca("hearth test CA of an expired server");
    test::ServerCertOptions ended;
    ended.not_before_s = -10 * DAY;
    ended.not_after_s = -DAY;
    test::HttpsTestServer expired(expired_ca.issue_server_cert(ended));
    struct Case {
        const char* name;
        std::uint16_t port;
        std::string pem;
    } cases[] = {
        {"other CA", server_.port(), other.cert_pem()},
        {"no anchors", server_.port(),
         "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
        {"expired", expired.port(), expired_ca.cert_pem()},
    };
    for (const auto& c : cases) {
        auto r = test::run_awaitable(register_handoff_token_with("tok", c.port, trusting(c.pem)));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().what(), "Failed to send roster handoff token request") << c.name;
    }
    EXPECT_TRUE(server_.requests().empty());
    // The server certificate itself as the anchor (not self-signed) is enough.
    auto leaf = test::run_awaitable(
        register_handoff_token_with("tok", server_.port(), trusting(server_cert_.cert_pem)));
    EXPECT_TRUE(leaf) << full_report(leaf.error());
    // An anchor's own dates do not count (the server certificate's do, above).
    const test::TestCa old_ca("hearth old test CA", test::EXPIRED_CA_VALIDITY);
    test::HttpsTestServer under_old_ca(old_ca.issue_server_cert());
    under_old_ca.on("/api/setup/rosterHandoffToken", {ScriptedReply::with(200)});
    auto anchor = test::run_awaitable(
        register_handoff_token_with("tok", under_old_ca.port(), trusting(old_ca.cert_pem())));
    EXPECT_TRUE(anchor) << full_report(anchor.error());
    EXPECT_EQ(under_old_ca.requests().size(), 1u);
}

TEST_F(SetupHttpsTest, WrongIpIsRefusedEvenWithItsOwnAnchor) {
    const test::TestCa ca;
    test::ServerCertOptions elsewhere;
    elsewhere.common_name = "hearth test server";
    elsewhere.ip_sans = {"127.0.0.2"};
    elsewhere.dns_sans = {"localhost"};
    test::HttpsTestServer wrong_ip(ca.issue_server_cert(elsewhere));
    wrong_ip.on("/api/setup/rosterHandoffToken", {ScriptedReply::with(200)});
    auto r = test::run_awaitable(
        register_handoff_token_with("tok", wrong_ip.port(), trusting(ca.cert_pem())));
    ASSERT_FALSE(r);
    EXPECT_TRUE(wrong_ip.requests().empty());
}

TEST_F(SetupHttpsTest, AStalledServerIsBoundedByTheRequestTimeout) {
    // Accepts TCP (the kernel's backlog) but never speaks TLS.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto start = std::chrono::steady_clock::now();
    auto r = test::run_awaitable(
        register_handoff_token_with("tok", ntohs(a.sin_port), trusting(ca_.cert_pem(), 200ms)));
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Failed to send roster handoff token request");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3s);
}

TEST(TlsAnchors, OnlyCertificateSectionsBecomeAnchors) {
    const test::TestCa a;
    const test::TestCa b("hearth other test CA");
    const std::string pem =
        a.issue_server_cert().key_pem + a.cert_pem() + "stray text\n" +
        "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n" + b.cert_pem() +
        "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
    auto ctx = common::make_tls_context_for_anchors(pem);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(common::anchor_count(**ctx), 2u);
    auto none = common::make_tls_context_for_anchors("");
    ASSERT_TRUE(none);
    EXPECT_EQ(common::anchor_count(**none), 0u);
}

}  // namespace
}  // namespace hearth::commands
