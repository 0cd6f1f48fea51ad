// PEM reading for the trust anchors: which sections count, which are skipped.
#include "common/core_certificate.hpp"

#include <gtest/gtest.h>

namespace hearth::common {
namespace {

// "hello" and "world!" in base64.
constexpr const char* HELLO = "aGVsbG8=";
constexpr const char* WORLD = "d29ybGQh";

// Wraps a body in BEGIN and END lines with the same label, each ending in "\n", so that sections
// can simply be joined into one text.
std::string section(const std::string& label, const std::string& body) {
    return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

// A section counts only when a BEGIN line is closed by an END line with the same label and the
// joined body is valid padded base64. A new BEGIN drops a section that is still open. A bad
// section is skipped without stopping later ones. CRLF line ends and text outside sections are
// ignored.
TEST(PemSections, KeepsWellFormedSectionsAndSkipsMalformedOnes) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<PemSection> want;
    } cases[] = {
        {"empty", "", {}},
        {"text only", "no sections here\n", {}},
        {"one", section("CERTIFICATE", HELLO), {{"CERTIFICATE", "hello"}}},
        {"text around and CRLF",
         "intro\r\n-----BEGIN CERTIFICATE-----\r\naGVs\r\nbG8=\r\n-----END "
         "CERTIFICATE-----\r\ntail",
         {{"CERTIFICATE", "hello"}}},
        {"two labels",
         section("PRIVATE KEY", WORLD) + section("CERTIFICATE", HELLO),
         {{"PRIVATE KEY", "world!"}, {"CERTIFICATE", "hello"}}},
        {"missing end", "-----BEGIN CERTIFICATE-----\n" + std::string(HELLO) + "\n", {}},
        {"begin inside a section restarts",
         "-----BEGIN CERTIFICATE-----\n" + std::string(WORLD) + "\n" +
             section("CERTIFICATE", HELLO),
         {{"CERTIFICATE", "hello"}}},
        {"end of another label",
         "-----BEGIN CERTIFICATE-----\n" + std::string(HELLO) + "\n-----END KEY-----\n" +
             section("CERTIFICATE", WORLD),
         {{"CERTIFICATE", "world!"}}},
        {"bad base64 then good",
         section("CERTIFICATE", "a$b=") + section("CERTIFICATE", WORLD),
         {{"CERTIFICATE", "world!"}}},
        {"padding in the middle", section("CERTIFICATE", "aG==bG8="), {}},
        {"length not a multiple of four", section("CERTIFICATE", "aGVsbG8"), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pem_sections(c.text), c.want) << c.name;
}

// Only sections labelled exactly "CERTIFICATE" are returned, decoded and in file order; "TRUSTED
// CERTIFICATE", "X509 CRL" and key sections are skipped.
TEST(PemSections, CertificatesAreTheCertificateSectionsOnly) {
    const std::string text = section("PRIVATE KEY", WORLD) + section("CERTIFICATE", HELLO) +
                             section("X509 CRL", HELLO) + section("CERTIFICATE", WORLD) +
                             section("TRUSTED CERTIFICATE", HELLO);
    EXPECT_EQ(pem_certificates(text), (std::vector<std::string>{"hello", "world!"}));
}

// The address must parse as an IP address, and the error text names the rejected value.
TEST(TlsContext, RejectsAnAddressThatIsNotAnIp) {
    auto ctx = make_tls_context_for_anchors("", "not-an-ip");
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().what(), "Invalid IP address for certificate checks: not-an-ip");
}

}  // namespace
}  // namespace hearth::common
