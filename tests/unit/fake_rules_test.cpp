// The podman fakes' rule table: what the test writes into the scenario file is what the fake
// program reads back, and the rules pick answers the same way in both fakes.
#include "support/fake_rules.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>

namespace hearth::test {
namespace {

namespace json = boost::json;

// Sets every field across two answers of one rule plus a default, then writes to JSON and reads
// back. The re-serialized JSON must match exactly, and each field must survive on its own.
TEST(FakeRulesTest, TheScenarioFileCarriesEveryField) {
    FakeRules rules;
    rules.add({"cp"}, {FakeAnswer::exit(3)
                           .with_out("out")
                           .with_err("err")
                           .after_ms(25)
                           .killed_by(9)
                           .writing("/w", 42)
                           .linking("/l", "target")
                           .waiting_for("/wait")
                           .recording_stdin(),
                       FakeAnswer::exit(0).writing("/w2", 1).keeping_writer().hard_linking(
                           "/second", "/w2")});
    rules.set_default(FakeAnswer::exit(7).with_err("default"));
    const json::object written = rules.to_json();
    const FakeRules read = FakeRules::from_json(written);
    EXPECT_EQ(json::serialize(read.to_json()), json::serialize(written));

    // answer(rule, n) picks the n-th answer of the given rule.
    const FakeAnswer& first = read.answer(0, 0);
    EXPECT_EQ(first.exit_code, 3);
    EXPECT_EQ(first.out, "out");
    EXPECT_EQ(first.err, "err");
    EXPECT_EQ(first.delay_ms, 25);
    EXPECT_EQ(first.signal, 9);
    EXPECT_EQ(first.write_path, "/w");
    EXPECT_EQ(first.write_size, 42);
    EXPECT_EQ(first.link_path, "/l");
    EXPECT_EQ(first.link_target, "target");
    EXPECT_EQ(first.wait_for, "/wait");
    EXPECT_TRUE(first.read_stdin);
    // Both flags stay off unless keeping_writer or hard_linking sets them, as the second answer
    // does.
    EXPECT_FALSE(first.link_hard);
    EXPECT_FALSE(first.keep_writer);
    const FakeAnswer& second = read.answer(0, 1);
    EXPECT_TRUE(second.keep_writer);
    EXPECT_TRUE(second.link_hard);
    EXPECT_EQ(second.link_path, "/second");
    EXPECT_EQ(second.link_target, "/w2");
    EXPECT_EQ(read.default_answer().exit_code, 7);
}

// Rules are tried in the order they were added. A rule matches when its words are a prefix of the
// arguments, and match gives its index or -1.
TEST(FakeRulesTest, FirstMatchingPrefixAnswersThenItsLastAnswerRepeats) {
    FakeRules rules;
    rules.add({"container", "exists"}, {FakeAnswer::exit(1), FakeAnswer::exit(0)});
    rules.add({"container"}, {FakeAnswer::exit(2)});
    EXPECT_EQ(rules.match({"container", "exists", "x"}), 0);
    // Rule 0 needs "exists" second, so the shorter prefix of rule 1 answers.
    EXPECT_EQ(rules.match({"container", "inspect"}), 1);
    EXPECT_EQ(rules.match({"container"}), 1);
    EXPECT_EQ(rules.match({"run"}), -1);
    EXPECT_EQ(rules.match({}), -1);
    EXPECT_EQ(rules.answer(0, 0).exit_code, 1);
    EXPECT_EQ(rules.answer(0, 1).exit_code, 0);
    // Past the end of a rule's answers, the last one repeats.
    EXPECT_EQ(rules.answer(0, 5).exit_code, 0);
    // Index -1, for no match, gives the default answer; unset, it exits 0.
    EXPECT_EQ(rules.answer(-1, 3).exit_code, 0);
}

// A rule needs at least one answer, whether added in code or read from a scenario file. A match
// list holding a non-string is refused too.
TEST(FakeRulesTest, AMalformedRuleIsRefused) {
    FakeRules rules;
    EXPECT_THROW(rules.add({"ps"}, {}), std::invalid_argument);
    EXPECT_THROW(FakeRules::from_json(
                     json::parse(R"({"rules":[{"match":["ps"],"responses":[]}]})").as_object()),
                 std::invalid_argument);
    EXPECT_THROW(FakeRules::from_json(
                     json::parse(R"({"rules":[{"match":[1],"responses":[{}]}]})").as_object()),
                 std::invalid_argument);
}

}  // namespace
}  // namespace hearth::test
