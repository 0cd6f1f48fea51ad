// The rule table that both podman fakes answer from (fake_podman.hpp): the answers, the rules
// that pick them, and the scenario file that carries them to the fake program. Plain values
// and Boost.JSON only, so the program links it without the test framework.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace hearth::test {

struct FakeAnswer {
    int exit_code = 0;
    std::string out;
    std::string err;
    int delay_ms = 0;
    int signal = 0;           // raise this signal after writing the output
    bool read_stdin = false;  // record standard input in the call
    // After answering, write a file of write_size bytes ('x') at write_path (when set),
    // as a podman cp would leave its destination.
    std::string write_path = {};
    std::int64_t write_size = 0;
    // After answering, make a symbolic link at link_path to link_target (when set): podman cp
    // copies a link from the container as a link. With link_hard, a second name link_path for
    // the file link_target instead.
    std::string link_path = {};
    std::string link_target = {};
    bool link_hard = false;
    // The file at write_path stays open for writing in a child of the fake after the fake has
    // answered, as a process of the user podman ran as may keep it: until the file is no
    // longer that user's (taken over, or removed; at most 30 s), when the child writes through
    // the descriptor and ends.
    bool keep_writer = false;
    // Before answering, wait until something exists at this path (when set; at most 30 s),
    // so a test can act while the caller waits for this call.
    std::string wait_for = {};
    // After a successful `cp <container>:<path> <dest>` into a folder, a generated tree in
    // <dest> (generated_tree.hpp), as a container's log folder of any shape arrives: a chain
    // of tree_depth folders, then tree_files empty files at its bottom, every name
    // tree_name_length bytes.
    std::int64_t tree_depth = 0;
    std::int64_t tree_files = 0;
    std::int64_t tree_name_length = 1;

    // Builders, e.g. FakeAnswer::exit(125).with_err("Error: ..."). (Designated initializers
    // that skip the text fields trip -Wmissing-field-initializers.)
    static FakeAnswer exit(int code) {
        FakeAnswer a;
        a.exit_code = code;
        return a;
    }
    FakeAnswer with_out(std::string text) const {
        auto a = *this;
        a.out = std::move(text);
        return a;
    }
    FakeAnswer with_err(std::string text) const {
        auto a = *this;
        a.err = std::move(text);
        return a;
    }
    FakeAnswer after_ms(int ms) const {
        auto a = *this;
        a.delay_ms = ms;
        return a;
    }
    FakeAnswer killed_by(int sig) const {
        auto a = *this;
        a.signal = sig;
        return a;
    }
    FakeAnswer writing(std::string path, std::int64_t size) const {
        auto a = *this;
        a.write_path = std::move(path);
        a.write_size = size;
        return a;
    }
    FakeAnswer linking(std::string path, std::string target) const {
        auto a = *this;
        a.link_path = std::move(path);
        a.link_target = std::move(target);
        return a;
    }
    FakeAnswer hard_linking(std::string path, std::string existing) const {
        auto a = linking(std::move(path), std::move(existing));
        a.link_hard = true;
        return a;
    }
    FakeAnswer keeping_writer() const {
        auto a = *this;
        a.keep_writer = true;
        return a;
    }
    FakeAnswer waiting_for(std::string path) const {
        auto a = *this;
        a.wait_for = std::move(path);
        return a;
    }
    FakeAnswer growing_tree(std::int64_t depth, std::int64_t files,
                            std::int64_t name_length) const {
        auto a = *this;
        a.tree_depth = depth;
        a.tree_files = files;
        a.tree_name_length = name_length;
        return a;
    }
    FakeAnswer recording_stdin() const {
        auto a = *this;
        a.read_stdin = true;
        return a;
    }

    // The answer as the scenario file holds it, and back (missing fields keep their defaults).
    boost::json::object to_json() const;
    static FakeAnswer from_json(const boost::json::object& o);
};

// The rule table: the first rule whose prefix starts a call's arguments answers it; its n-th
// call gets answers[n], later calls the last one. No rule matches: the default answer (exit 0,
// no output).
class FakeRules {
  public:
    struct Rule {
        std::vector<std::string> prefix;
        std::vector<FakeAnswer> answers;
    };

    // Throws std::invalid_argument when `answers` is empty.
    void add(std::vector<std::string> prefix, std::vector<FakeAnswer> answers);
    void set_default(FakeAnswer answer) { default_ = std::move(answer); }

    const std::vector<Rule>& rules() const { return rules_; }
    const FakeAnswer& default_answer() const { return default_; }
    // The index of the rule that answers these arguments; -1 for the default.
    int match(const std::vector<std::string>& args) const;
    // The answer of the `call_index`-th call that rule `rule` answers (-1: the default).
    const FakeAnswer& answer(int rule, std::int64_t call_index) const;

    // The scenario file's "rules" and "default", and back; throws std::invalid_argument on a
    // rule that is not a prefix of texts with at least one answer.
    boost::json::object to_json() const;
    static FakeRules from_json(const boost::json::object& scenario);

  private:
    std::vector<Rule> rules_;
    FakeAnswer default_;
};

// Whether `args` begins with `prefix`.
bool starts_with(const std::vector<std::string>& args, const std::vector<std::string>& prefix);

}  // namespace hearth::test
