/*
 * Converts fake podman answers and rule tables to and from the scenario's JSON objects, and picks
 * the answer for a call. to_json writes each rule as "match" and "responses" next to a "default"
 * answer. from_json reads them back and turns fields of the wrong type into zero values; it adds
 * each rule through add, so a rule with no responses throws. match finds the rule for a call's
 * arguments, and answer turns that rule index and a call count into one answer.
 */
#include "support/fake_rules.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <stdexcept>

namespace hearth::test {
namespace json = boost::json;

namespace {

// A missing key, or a value not held as a signed 64-bit integer (a double such as 5.0, for one),
// reads as 0.
std::int64_t int_field(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_int64() ? v->as_int64() : 0;
}

// A missing key or a value that is not a string reads as the empty text.
std::string string_field(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// True only when the key is present, holds a bool, and that bool is true; the string "true" reads
// as false.
bool bool_field(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_bool() && v->as_bool();
}

}  // namespace

json::object FakeAnswer::to_json() const {
    json::object o;
    o["exit_code"] = exit_code;
    o["stdout"] = out;
    o["stderr"] = err;
    o["delay_ms"] = delay_ms;
    o["signal"] = signal;
    o["read_stdin"] = read_stdin;
    // The write, link and tree fields are written only when their feature is set. An answer with
    // an empty write_path therefore comes back from from_json with write_size 0 and keep_writer
    // false.
    if (!write_path.empty()) {
        o["write_path"] = write_path;
        o["write_size"] = write_size;
        o["keep_writer"] = keep_writer;
    }
    if (!link_path.empty()) {
        o["link_path"] = link_path;
        o["link_target"] = link_target;
        o["link_hard"] = link_hard;
    }
    if (!wait_for.empty()) o["wait_for"] = wait_for;
    // With both counts at 0, tree_name_length is left out and reads back as its default of 1.
    if (tree_depth > 0 || tree_files > 0) {
        o["tree_depth"] = tree_depth;
        o["tree_files"] = tree_files;
        o["tree_name_length"] = tree_name_length;
    }
    return o;
}

FakeAnswer FakeAnswer::from_json(const json::object& o) {
    FakeAnswer a;
    a.exit_code = static_cast<int>(int_field(o, "exit_code"));
    a.out = string_field(o, "stdout");
    a.err = string_field(o, "stderr");
    a.delay_ms = static_cast<int>(int_field(o, "delay_ms"));
    a.signal = static_cast<int>(int_field(o, "signal"));
    a.read_stdin = bool_field(o, "read_stdin");
    a.write_path = string_field(o, "write_path");
    a.write_size = int_field(o, "write_size");
    a.link_path = string_field(o, "link_path");
    a.link_target = string_field(o, "link_target");
    a.link_hard = bool_field(o, "link_hard");
    a.keep_writer = bool_field(o, "keep_writer");
    a.wait_for = string_field(o, "wait_for");
    a.tree_depth = int_field(o, "tree_depth");
    a.tree_files = int_field(o, "tree_files");
    // Guarded because int_field would give 0 for a missing key, while the default name length is
    // 1.
    if (o.contains("tree_name_length")) a.tree_name_length = int_field(o, "tree_name_length");
    return a;
}

void FakeRules::add(std::vector<std::string> prefix, std::vector<FakeAnswer> answers) {
    // answer() indexes answers.size() - 1, which relies on every rule having at least one answer.
    if (answers.empty()) throw std::invalid_argument("FakeRules: a rule needs an answer");
    rules_.push_back({std::move(prefix), std::move(answers)});
}

// The first match wins, so order matters: a rule {"container"} added before {"container",
// "exists"} answers both. An empty prefix matches every call.
int FakeRules::match(const std::vector<std::string>& args) const {
    for (std::size_t i = 0; i < rules_.size(); ++i)
        if (starts_with(args, rules_[i].prefix)) return static_cast<int>(i);
    return -1;
}

const FakeAnswer& FakeRules::answer(int rule, std::int64_t call_index) const {
    // -1 from match() selects the default answer. An index past the rules makes at() throw
    // std::out_of_range.
    if (rule < 0) return default_;
    const auto& answers = rules_.at(static_cast<std::size_t>(rule)).answers;
    // A negative call_index counts as 0, and indexes past the end give the last answer. For
    // example, with 3 answers call_index 5 gives min(5, 2) = 2.
    return answers[std::min(static_cast<std::size_t>(std::max<std::int64_t>(call_index, 0)),
                            answers.size() - 1)];
}

json::object FakeRules::to_json() const {
    json::array rules;
    for (const auto& r : rules_) {
        json::object o;
        o["match"] = json::value_from(r.prefix);
        json::array answers;
        for (const auto& a : r.answers) answers.push_back(a.to_json());
        o["responses"] = std::move(answers);
        rules.push_back(std::move(o));
    }
    json::object scenario;
    scenario["rules"] = std::move(rules);
    scenario["default"] = default_.to_json();
    return scenario;
}

FakeRules FakeRules::from_json(const json::object& scenario) {
    FakeRules rules;
    // A missing or non-object "default" leaves the built-in default answer (exit 0, no output).
    if (const json::value* d = scenario.if_contains("default"); d && d->is_object())
        rules.set_default(FakeAnswer::from_json(d->as_object()));
    const json::value* list = scenario.if_contains("rules");
    // A scenario without a "rules" array is not an error: every call gets the default.
    if (!list || !list->is_array()) return rules;
    for (const json::value& r : list->as_array()) {
        const json::object* rule = r.if_object();
        const json::value* match = rule ? rule->if_contains("match") : nullptr;
        const json::value* responses = rule ? rule->if_contains("responses") : nullptr;
        if (!match || !match->is_array() || !responses || !responses->is_array())
            throw std::invalid_argument("FakeRules: a rule needs \"match\" and \"responses\"");
        std::vector<std::string> prefix;
        for (const json::value& m : match->as_array()) {
            if (!m.is_string()) throw std::invalid_argument("FakeRules: \"match\" holds texts");
            prefix.emplace_back(m.as_string());
        }
        std::vector<FakeAnswer> answers;
        for (const json::value& a : responses->as_array())
            answers.push_back(a.is_object() ? FakeAnswer::from_json(a.as_object()) : FakeAnswer{});
        rules.add(std::move(prefix), std::move(answers));
    }
    return rules;
}

bool starts_with(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
    // The size check comes first so std::equal never reads past the end of args.
    return prefix.size() <= args.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}

}  // namespace hearth::test
