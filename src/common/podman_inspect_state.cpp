/*
 * Reads the JSON state record with a streaming Boost.JSON basic_parser driven by
 * InspectStateHandler, so no document tree is built. The handler tracks nesting depth and examines
 * only values at depth 1, which are the members of the top-level object or the elements of the
 * top-level array. Anything deeper is skipped. When the handler refuses input it keeps its own
 * message and returns a syntax error code, and parse_podman_inspect_state prefers that message
 * over the parser's. After the single value only JSON white space may follow.
 */
#include "common/podman_inspect_state.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>

namespace hearth::common {

namespace {

// The record's name as it appears in type and length errors.
constexpr std::string_view INSPECT_RECORD = "struct PodmanInspectState";

// Walks the parser's events once: keeps Status and Running of a top-level object (or the two
// elements of a top-level array) and refuses duplicate top-level keys, which a DOM parse
// would silently collapse.
class InspectStateHandler {
  public:
    // Every size limit is at its maximum, so the parser puts no bound of its own on arrays,
    // objects, strings or keys; only options.max_depth bounds nesting.
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    // Set when the handler itself refused the input; the parser's own message otherwise.
    const std::string& message() const { return message_; }
    // Dereferences both optionals, so it may be called only after a parse with no error.
    // on_document_end (object) or the length check plus the per-element type checks (array)
    // guarantee both are set.
    PodmanInspectState state() const { return {*status_, *running_}; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code& ec) {
        // An accepted top-level array has exactly two elements whose types were already checked in
        // scalar and open, so both slots are filled.
        if (root_ != Root::Object) return true;  // arrays were checked at their end
        // Running is checked first, so an object lacking both fields reports `Running`.
        if (!running_) return refuse(ec, "missing field `Running`");
        if (!status_) return refuse(ec, "missing field `Status`");
        return true;
    }

    bool on_array_begin(error_code& ec) { return open(ec, "sequence"); }
    // n is the element count of the closing array; only the top-level one (depth back to 0) is
    // checked, e.g. [true] gives "invalid length 1, …".
    bool on_array_end(std::size_t n, error_code& ec) {
        --depth_;
        if (depth_ == 0 && root_ == Root::Array && n != 2)
            return refuse(ec, fmt::format("invalid length {}, expected {} with 2 elements", n,
                                          INSPECT_RECORD));
        return true;
    }
    bool on_object_begin(error_code& ec) { return open(ec, "map"); }
    bool on_object_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        // Strings may arrive in pieces. They are collected at depth 0 too, so a bare top-level
        // string can be shown in scalar's refusal.
        if (depth_ <= 1) text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code& ec) {
        // Deeper strings are skipped without collecting their pieces.
        if (depth_ > 1) return true;
        text_.append(s.data(), s.size());
        // Emptying text_ here readies it for the next string or key.
        std::string value = std::exchange(text_, {});
        const std::string shown = fmt::format("string \"{}\"", value);
        // Only the Status slot accepts a string, so the store lambda writes status_ alone; scalar
        // decides whether it runs.
        return scalar(ec, shown, Kind::String, [&] { status_ = std::move(value); });
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (depth_ == 1) text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code& ec) {
        // Only keys of the top-level object matter: nested keys neither change key_ nor enter
        // keys_.
        if (depth_ != 1) return true;
        text_.append(s.data(), s.size());
        key_ = std::exchange(text_, {});
        // Any repeated top-level key is refused, not just Running or Status, e.g. {"A":1,"A":2}
        // gives "duplicate field `A`".
        if (!keys_.insert(key_).second)
            return refuse(ec, fmt::format("duplicate field `{}`", key_));
        return true;
    }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t i, string_view, error_code& ec) {
        // Numbers and null match no slot, so they pass only when skipped or nested and refuse
        // otherwise.
        return scalar(ec, fmt::format("integer `{}`", i), Kind::Other, [] {});
    }
    bool on_uint64(std::uint64_t u, string_view, error_code& ec) {
        return scalar(ec, fmt::format("integer `{}`", u), Kind::Other, [] {});
    }
    bool on_double(double d, string_view, error_code& ec) {
        return scalar(ec, fmt::format("floating point `{}`", d), Kind::Other, [] {});
    }
    bool on_bool(bool b, error_code& ec) {
        return scalar(ec, fmt::format("boolean `{}`", b), Kind::Bool, [&] { running_ = b; });
    }
    bool on_null(error_code& ec) {
        return scalar(ec, "null", Kind::Other, [] {});
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

  private:
    enum class Root { None, Object, Array };
    enum class Kind { Bool, String, Other };
    // What the value now starting at depth 1 is meant to be.
    enum class Slot { Running, Status, Skip };

    // A non-empty message_ marks the refusal as the handler's own; the syntax code makes the
    // parser stop.
    bool refuse(error_code& ec, std::string message) {
        message_ = std::move(message);
        ec = boost::json::error::syntax;
        return false;
    }

    // In an array, each call consumes an element index, so it must be called exactly once per
    // depth-1 value. scalar and open each do that. In an object the last key read decides.
    Slot slot() {
        if (root_ == Root::Object) {
            if (key_ == "Running") return Slot::Running;
            if (key_ == "Status") return Slot::Status;
            return Slot::Skip;
        }
        const std::size_t index = elements_++;
        if (index == 0) return Slot::Running;
        if (index == 1) return Slot::Status;
        return Slot::Skip;
    }

    static std::string_view expected(Slot s) {
        return s == Slot::Running ? "a boolean" : "a string";
    }

    // A value that is not a container.
    template <class Store>
    bool scalar(error_code& ec, std::string_view shown, Kind kind, Store store) {
        // A scalar as the whole document is not a record, e.g. `null` gives "invalid type: null,
        // expected struct PodmanInspectState".
        if (depth_ == 0)
            return refuse(ec, fmt::format("invalid type: {}, expected {}", shown, INSPECT_RECORD));
        if (depth_ > 1) return true;
        const Slot s = slot();
        if (s == Slot::Skip) return true;
        const Kind wanted = s == Slot::Running ? Kind::Bool : Kind::String;
        if (kind != wanted)
            return refuse(ec, fmt::format("invalid type: {}, expected {}", shown, expected(s)));
        store();
        return true;
    }

    // An object or array begins.
    bool open(error_code& ec, std::string_view shown) {
        // The first container opened fixes whether the record is an object or an array.
        if (depth_ == 0) {
            root_ = shown == "map" ? Root::Object : Root::Array;
        } else if (depth_ == 1) {
            // A nested container is allowed only in a skipped slot, e.g. {"Running":[]} gives
            // "invalid type: sequence, expected a boolean".
            if (const Slot s = slot(); s != Slot::Skip)
                return refuse(ec, fmt::format("invalid type: {}, expected {}", shown, expected(s)));
        }
        ++depth_;
        return true;
    }

    Root root_ = Root::None;
    std::size_t depth_ = 0;
    std::size_t elements_ = 0;
    std::string key_;
    std::string text_;
    std::set<std::string> keys_;
    std::optional<bool> running_;
    std::optional<std::string> status_;
    std::string message_;
};

// The four characters JSON counts as white space.
bool json_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Result<PodmanInspectState> parse_podman_inspect_state(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = 128;
    boost::json::basic_parser<InspectStateHandler> parser(options);
    boost::system::error_code ec;
    // With more=false the text is taken as complete. The parser stops after one value and returns
    // the bytes it consumed, leaving the rest for the loop below.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        const std::string& own = parser.handler().message();
        return fail(own.empty() ? ec.message() : own);
    }
    // For example `{…} \n` passes, while `{…}x` fails with "trailing characters".
    for (std::size_t i = used; i < text.size(); ++i)
        if (!json_white_space(text[i])) return fail("trailing characters");
    return parser.handler().state();
}

}  // namespace hearth::common
