// The dispatcher's pure rules: header checks in their order, skip lists, operation table,
// setPorts and resetToDefaults bodies; the firmware size and free-space rules; the support
// export body.
#include "hearthd/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "hearthd/firmware_update.hpp"
#include "hearthd/support_export.hpp"

namespace hearthd {
namespace {

namespace json = boost::json;
using hearth::binme::Message;
using hearth::binme::Payload;

// Builds a message from header JSON text. The body defaults to an empty JSON object, so header
// cases need only the header.
Message json_message(std::string_view header, Payload body = Payload::json(json::object{})) {
    return Message{Payload::json(json::parse(header)), std::move(body)};
}

// The debug form fills the "{}" placeholder in the expected rejection texts.
std::string debug(const Message& m) {
    return hearth::binme::debug_form(m);
}

TEST(CheckHeaderTest, ChecksRunInOrderAndTheFirstFailureIsReported) {
    struct Case {
        std::string header;  // JSON text
        std::string error;   // "{}" is replaced by the message's debug form
    };
    // The texts show the order of the checks. id must be a string, then type must be a string.
    // Then an event needs a string name and a request a string action, and the type must be
    // exactly "request" or "event". Last, timestamp must be a JSON integer from 0 to the unsigned
    // 64-bit maximum. Floats such as 1.0, strings and null are refused. Only the name, action and
    // type texts embed the debug form.
    const Case cases[] = {
        // id
        {R"({"type":"request","action":"getPorts","timestamp":0})",
         "HubWs missing id, skipping msg"},
        {R"({"id":1,"type":"request","action":"getPorts","timestamp":0})",
         "HubWs missing id, skipping msg"},
        {R"({"id":null})", "HubWs missing id, skipping msg"},
        {R"(["1","request","getPorts",0])", "HubWs missing id, skipping msg"},
        {R"("1")", "HubWs missing id, skipping msg"},
        // the id check comes before every other, however broken the rest is
        {R"({"type":5,"timestamp":-1})", "HubWs missing id, skipping msg"},
        // type
        {R"({"id":"1","action":"getPorts","timestamp":0})", "HubWs missing type, skipping msg"},
        {R"({"id":"1","type":["request"],"timestamp":0})", "HubWs missing type, skipping msg"},
        // name / action, before the timestamp
        {R"({"id":"1","type":"event"})", "HubWs event missing name, skipping msg: {}"},
        {R"({"id":"1","type":"event","name":7,"timestamp":0})",
         "HubWs event missing name, skipping msg: {}"},
        {R"({"id":"1","type":"event","action":"getPorts","timestamp":0})",
         "HubWs event missing name, skipping msg: {}"},
        {R"({"id":"1","type":"request","name":"getPorts","timestamp":0})",
         "HubWs request missing action, skipping msg: {}"},
        {R"({"id":"1","type":"request","action":false,"timestamp":0})",
         "HubWs request missing action, skipping msg: {}"},
        // type value
        {R"({"id":"1","type":"response","action":"getPorts","timestamp":0})",
         "HubWs unknown msg type, skipping msg: {}"},
        {R"({"id":"1","type":"Request","action":"getPorts","timestamp":0})",
         "HubWs unknown msg type, skipping msg: {}"},
        // timestamp
        {R"({"id":"1","type":"request","action":"getPorts"})",
         "HubWs missing timestamp, skipping msg"},
        {R"({"id":"1","type":"request","action":"getPorts","timestamp":1.5})",
         "HubWs missing timestamp, skipping msg"},
        {R"({"id":"1","type":"request","action":"getPorts","timestamp":1.0})",
         "HubWs missing timestamp, skipping msg"},
        {R"({"id":"1","type":"request","action":"getPorts","timestamp":-1})",
         "HubWs missing timestamp, skipping msg"},
        {R"({"id":"1","type":"request","action":"getPorts","timestamp":"0"})",
         "HubWs missing timestamp, skipping msg"},
        {R"({"id":"1","type":"event","name":"getPorts","timestamp":null})",
         "HubWs missing timestamp, skipping msg"},
        // one past the unsigned 64-bit range
        {R"({"id":"1","type":"request","action":"getPorts","timestamp":18446744073709551616})",
         "HubWs missing timestamp, skipping msg"},
    };
    for (const auto& c : cases) {
        const Message m = json_message(c.header);
        std::string expected = c.error;
        // Only the first "{}" is replaced, with the debug form of the very message that is
        // checked.
        if (auto pos = expected.find("{}"); pos != std::string::npos)
            expected.replace(pos, 2, debug(m));
        EXPECT_EQ(check_header(m), HeaderVerdict(Rejected{expected})) << c.header;
    }
}

// A header carried as a string payload, even one holding JSON text, or as binary is refused with
// the not-json text.
TEST(CheckHeaderTest, HeaderThatIsNotJsonIsRefusedFirst) {
    const Payload bodies[] = {Payload::string(R"({"id":"1"})"),
                              Payload::binary({0xff, 0xfe, 0x00})};
    for (const auto& header : bodies) {
        EXPECT_EQ(check_header(Message{header, Payload::json(json::object{})}),
                  HeaderVerdict(Rejected{"HubWs header not json, skipping msg"}));
    }
}

TEST(CheckHeaderTest, RoutesRequestsAndEventsAlike) {
    struct Case {
        std::string header;
        HeaderVerdict verdict;
    };
    // A Route carries the id and the operation name. Extra fields, key order and an empty id don't
    // matter, and the largest u64 timestamp passes. Names on the skip lists give Skipped even with
    // a missing or negative timestamp, and each list is matched exactly, case-sensitively and only
    // for its own type.
    const Case cases[] = {
        {R"({"id":"1","type":"request","action":"getPorts","timestamp":0})",
         Route{"1", "getPorts"}},
        {R"({"id":"e9","type":"event","name":"getPorts","timestamp":12})", Route{"e9", "getPorts"}},
        {R"({"timestamp":18446744073709551615,"extra":[1],"action":"x","type":"request","id":""})",
         Route{"", "x"}},
        // Non-ASCII text passes through unchanged.
        {R"({"id":"\u00e9\ud83d\ude00","type":"request","action":"gr\u00fc\u00df","timestamp":3})",
         Route{"\xc3\xa9\xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f"}},
        // A name with control characters is logged and so kept escaped to one line; the id,
        // which only goes back to the supervisor, stays as sent.
        {R"({"id":"a\nb","type":"request","action":"getPorts\n2026 ERROR x\u001b[31m","timestamp":0})",
         Route{"a\nb", "getPorts\\n2026 ERROR x\\u{1b}[31m"}},
        // Skip lists: silent, and before the timestamp check.
        {R"({"id":"1","type":"request","action":"getResources"})", Skipped{}},
        {R"({"id":"1","type":"request","action":"setResources","timestamp":-4})", Skipped{}},
        {R"({"id":"1","type":"request","action":"firmwareUpdateToken"})", Skipped{}},
        {R"({"id":"1","type":"request","action":"firmwareReleaseChannel"})", Skipped{}},
        {R"({"id":"1","type":"event","name":"systemState"})", Skipped{}},
        {R"({"id":"1","type":"event","name":"runnableStateChanged"})", Skipped{}},
        {R"({"id":"1","type":"event","name":"setupCompleted"})", Skipped{}},
        // Each list holds only for its own type.
        {R"({"id":"1","type":"event","name":"getResources","timestamp":0})",
         Route{"1", "getResources"}},
        {R"({"id":"1","type":"request","action":"systemState","timestamp":0})",
         Route{"1", "systemState"}},
        {R"({"id":"1","type":"request","action":"GetResources","timestamp":0})",
         Route{"1", "GetResources"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_header(json_message(c.header)), c.verdict) << c.header;
}

// The name is logged: a long one keeps its start, cut on a character boundary and escaped,
// and its length, as the debug forms show long texts.
TEST(CheckHeaderTest, LongNamesKeepTheirStartAndLength) {
    using hearth::binme::DEBUG_FULL_BYTES;
    using hearth::binme::DEBUG_TEXT_PREVIEW_BYTES;
    // name is the JSON-escaped text placed in the header; operation is the expected logged form.
    struct Case {
        std::string name;  // as JSON escapes it
        std::string operation;
    };
    // The 2000 repeats make 6000 bytes of UTF-8 after the JSON is parsed.
    const std::string euro = "\\u20ac";  // three bytes of UTF-8
    const std::size_t mib16 = 16u << 20;
    std::string euros;
    for (std::size_t i = 0; i < 2000; ++i) euros += euro;
    std::string escapes;
    // Each escape parses to one raw byte, so the name is 5000 bytes long. The preview shows
    // DEBUG_TEXT_PREVIEW_BYTES escaped characters, which means the cut is counted in raw bytes
    // before escaping.
    for (std::size_t i = 0; i < 5000; ++i) escapes += "\\u001b";
    std::string shown_escapes;
    for (std::size_t i = 0; i < DEBUG_TEXT_PREVIEW_BYTES; ++i) shown_escapes += "\\u{1b}";
    // A name of DEBUG_FULL_BYTES bytes is kept whole. One byte more gives the first
    // DEBUG_TEXT_PREVIEW_BYTES bytes, "... ", and the total byte count. With PREVIEW - 1 ASCII
    // bytes before the three-byte characters, the preview ends inside the first of them, so that
    // character is dropped and the count is PREVIEW - 1 + 6000.
    const Case cases[] = {
        {std::string(DEBUG_FULL_BYTES, 'g'), std::string(DEBUG_FULL_BYTES, 'g')},
        {std::string(DEBUG_FULL_BYTES + 1, 'g'),
         fmt::format("{}... {} bytes", std::string(DEBUG_TEXT_PREVIEW_BYTES, 'g'),
                     DEBUG_FULL_BYTES + 1)},
        {std::string(mib16, 'g'),
         fmt::format("{}... {} bytes", std::string(DEBUG_TEXT_PREVIEW_BYTES, 'g'), mib16)},
        // The character that the preview's end falls into is left out whole.
        {std::string(DEBUG_TEXT_PREVIEW_BYTES - 1, 'g') + euros,
         fmt::format("{}... {} bytes", std::string(DEBUG_TEXT_PREVIEW_BYTES - 1, 'g'),
                     DEBUG_TEXT_PREVIEW_BYTES - 1 + 2000 * 3)},
        {escapes, fmt::format("{}... 5000 bytes", shown_escapes)},
    };
    for (const auto& c : cases) {
        // The same name is checked once as a request's action and once as an event's name.
        for (const char* kind : {R"("type":"request","action")", R"("type":"event","name")"}) {
            const Message m =
                json_message(fmt::format(R"({{"id":"1",{}:"{}","timestamp":0}})", kind, c.name));
            const HeaderVerdict verdict = check_header(m);
            const Route* route = std::get_if<Route>(&verdict);
            ASSERT_TRUE(route) << kind << c.operation.substr(0, 100);
            // EXPECT_TRUE with == keeps the failure output to the size and the first 300 bytes,
            // instead of printing texts that can be 16 MiB long.
            EXPECT_TRUE(route->operation == c.operation)
                << kind << " " << route->operation.size() << " " << route->operation.substr(0, 300);
        }
    }
}

TEST(OperationTableTest, ExactNamesOnly) {
    const std::pair<std::string, Operation> served[] = {
        {"getPorts", Operation::GetPorts},
        {"setPorts", Operation::SetPorts},
        {"restart", Operation::Restart},
        {"poweroff", Operation::Poweroff},
        {"resetToDefaults", Operation::ResetToDefaults},
        {"firmwareUpdate", Operation::FirmwareUpdate},
        {"exportSupportData", Operation::ExportSupportData},
        {"hasLegacyNet", Operation::HasLegacyNet},
        {"legacyNetBackup", Operation::LegacyNetBackup},
    };
    // The nine served names map to their operations. The lookup is exact and case-sensitive with
    // no trimming, and skip-list names such as getResources are not operations.
    for (const auto& [name, op] : served) EXPECT_EQ(find_operation(name), op) << name;
    for (const char* name :
         {"GetPorts", "getports", "getPorts ", "reboot", "", "halt", "getResources", "systemState"})
        EXPECT_EQ(find_operation(name), std::nullopt) << name;
}

TEST(WebPortTest, OnlyIntegersFrom1025To65535) {
    struct Case {
        std::string body;  // JSON text
        std::optional<std::uint16_t> port;
    };
    // webPort must be a JSON integer from 1025 to 65535 under the exact key in an object body.
    // Floats, including 8443.0 and 1e4, strings, null, booleans, arrays, out-of-range or huge
    // numbers, a missing key or a non-object body all give nullopt.
    const Case cases[] = {
        {R"({"webPort":1025})", 1025},
        {R"({"webPort":65535})", 65535},
        {R"({"other":1,"webPort":8443})", 8443},
        {R"({"webPort":1024})", std::nullopt},
        {R"({"webPort":0})", std::nullopt},
        {R"({"webPort":65536})", std::nullopt},
        {R"({"webPort":-8443})", std::nullopt},
        {R"({"webPort":8443.5})", std::nullopt},
        {R"({"webPort":8443.0})", std::nullopt},
        {R"({"webPort":1e4})", std::nullopt},
        {R"({"webPort":"8443"})", std::nullopt},
        {R"({"webPort":null})", std::nullopt},
        {R"({"webPort":true})", std::nullopt},
        {R"({"webPort":[8443]})", std::nullopt},
        {R"({"webPort":18446744073709551615})", std::nullopt},
        {R"({"webPort":99999999999999999999999999})", std::nullopt},
        {R"({"webport":8443})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([8443])", std::nullopt},
        {R"(8443)", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_web_port(Payload::json(json::parse(c.body))), c.port) << c.body;
    // String and binary payloads are never parsed as JSON here, even when their text is valid
    // JSON.
    EXPECT_EQ(parse_web_port(Payload::string(R"({"webPort":8443})")), std::nullopt);
    EXPECT_EQ(parse_web_port(Payload::binary({0xc3, 0x28, 0xff})), std::nullopt);
}

TEST(ResetToDefaultsTest, FormatStorageOnlyForTheBooleanTrue) {
    // Only the JSON boolean true under "formatStorage" picks the HEARTH variant. The string
    // "true", 1, a missing key, non-object bodies and non-JSON payloads all give the plain
    // function.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"formatStorage":true})", "ResetToDefaultsHEARTH"},
        {R"({"x":1,"formatStorage":true})", "ResetToDefaultsHEARTH"},
        {R"({"formatStorage":false})", "ResetToDefaults"},
        {R"({"formatStorage":"true"})", "ResetToDefaults"},
        {R"({"formatStorage":1})", "ResetToDefaults"},
        {R"({})", "ResetToDefaults"},
        {R"([true])", "ResetToDefaults"},
        {R"(true)", "ResetToDefaults"},
    };
    for (const auto& [body, function] : cases)
        EXPECT_EQ(reset_function(Payload::json(json::parse(body))), function) << body;
    EXPECT_EQ(reset_function(Payload::string(R"({"formatStorage":true})")), "ResetToDefaults");
    EXPECT_EQ(reset_function(Payload::binary({})), "ResetToDefaults");

    // marw_ipc_args gives three arguments, the last putting the function name inside a JSON
    // object.
    EXPECT_EQ(marw_ipc_args("ResetToDefaultsHEARTH"),
              (std::vector<std::string>{"-T=marw_ctlserver", "-r=1",
                                        R"(-m={"functionName":"ResetToDefaultsHEARTH"})"}));
}

TEST(FirmwareSizeTest, StatOutputParsesAsUnsigned64BitDecimal) {
    // Blanks and line ends around the number and a single leading '+' are accepted. UINT64_MAX
    // parses, while one more is an overflow error.
    const std::pair<std::string, std::uint64_t> ok[] = {
        {"500", 500},
        {"500\n", 500},
        {"  +500 \r\n", 500},
        {"0", 0},
        {"18446744073709551615\n", UINT64_MAX},
    };
    for (const auto& [text, size] : ok) {
        const auto r = parse_firmware_size(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(*r, size) << text;
    }

    // Each failure has its own text: empty input, an invalid digit (a sign, an inner blank, a hex
    // prefix or a non-digit byte), or a value too large.
    const std::pair<std::string, std::string> bad[] = {
        {"", "cannot parse integer from empty string"},
        {"\n", "cannot parse integer from empty string"},
        {"-1", "invalid digit found in string"},
        {"5 00", "invalid digit found in string"},
        {"0x10", "invalid digit found in string"},
        {"\xff"
         "500",
         "invalid digit found in string"},
        {"18446744073709551616", "number too large to fit in target type"},
    };
    for (const auto& [text, error] : bad) {
        const auto r = parse_firmware_size(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().what(), error) << text;
    }
}

// stat's raw mode in hexadecimal, then the size as above.
TEST(FirmwareSizeTest, StatOutputOfTypeAndSize) {
    struct Case {
        std::string text;
        std::uint32_t mode = 0;
        std::uint64_t size = 0;
        std::string error = {};
    };
    // The first token is the mode in hex digits, either case, and it must fit in 32 bits, so the
    // nine-digit "1000081a4" and "0x81a4" are refused. The rest is the size. A single token such
    // as "500" is taken as the mode and leaves the size empty. Mode errors quote the token,
    // escaped. The octal literals match the hex: 0x81a4 is 0100644.
    const Case cases[] = {
        {"81a4 500\n", 0100644, 500},
        {" 41ed\t4096 \r\n", 040755, 4096},
        {"A1FF 7", 0120777, 7},
        {"81a4 five hundred", 0, 0, "invalid digit found in string"},
        {"81a4", 0, 0, "cannot parse integer from empty string"},
        {"500", 0, 0, "cannot parse integer from empty string"},
        {"", 0, 0, "invalid file mode from stat: ''"},
        {"regular\x1b 500", 0, 0, "invalid file mode from stat: 'regular\\u{1b}'"},
        {"1000081a4 500", 0, 0, "invalid file mode from stat: '1000081a4'"},
        {"0x81a4 500", 0, 0, "invalid file mode from stat: '0x81a4'"},
    };
    for (const auto& c : cases) {
        const auto r = parse_firmware_stat(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().what(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text << ": " << r.error().what();
        EXPECT_EQ(r->mode, c.mode) << c.text;
        EXPECT_EQ(r->size, c.size) << c.text;
    }
}

// has_room(free, size) holds only when free is at least size + FREE_SPACE_MARGIN, so even a size
// of 0 needs the full margin.
TEST(FreeSpaceTest, FolderNeedsTheSizeAndTheMarginWithoutOverflow) {
    EXPECT_TRUE(has_room(500 + FREE_SPACE_MARGIN, 500));
    EXPECT_FALSE(has_room(499 + FREE_SPACE_MARGIN, 500));
    EXPECT_TRUE(has_room(FREE_SPACE_MARGIN, 0));
    EXPECT_FALSE(has_room(FREE_SPACE_MARGIN - 1, 0));
    EXPECT_FALSE(has_room(0, 0));
    // size + margin wraps around in 64 bits; such a size never fits.
    EXPECT_FALSE(has_room(UINT64_MAX, UINT64_MAX));
    // With size UINT64_MAX - MARGIN + 1 the sum wraps to 0, yet the result is still false. One
    // byte smaller, the sum is exactly UINT64_MAX and fits.
    EXPECT_FALSE(has_room(UINT64_MAX, UINT64_MAX - FREE_SPACE_MARGIN + 1));
    EXPECT_TRUE(has_room(UINT64_MAX, UINT64_MAX - FREE_SPACE_MARGIN));
}

TEST(SupportExportBodyTest, BaseDirMustBeAString) {
    // baseDir must be a JSON string inside a JSON object body; an empty string is still returned
    // as a value.
    EXPECT_EQ(support_base_dir(Payload::json(json::parse(R"({"baseDir":"/tmp"})"))), "/tmp");
    EXPECT_EQ(support_base_dir(Payload::json(json::parse(R"({"x":[],"baseDir":""})"))), "");
    // Other value types, a missing or differently cased key, non-object bodies, and string or
    // binary payloads all give nullopt.
    for (const char* body : {R"({"baseDir":7})", R"({"baseDir":null})", R"({"baseDir":["/tmp"]})",
                             R"({})", R"(["/tmp"])", R"("/tmp")", R"({"basedir":"/tmp"})"})
        EXPECT_EQ(support_base_dir(Payload::json(json::parse(body))), std::nullopt) << body;
    EXPECT_EQ(support_base_dir(Payload::string(R"({"baseDir":"/tmp"})")), std::nullopt);
    EXPECT_EQ(support_base_dir(Payload::binary({0x80})), std::nullopt);
}

}  // namespace
}  // namespace hearthd
