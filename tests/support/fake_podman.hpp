// Drives tests/fakes/fake_podman: writes its scenario and reads back the calls it recorded.
//
// The fake reads <dir>/scenario.json and appends to <dir>/calls.jsonl, where <dir> is
// $FAKE_PODMAN_DIR or, when that is not set, /tmp/fake-podman. Two ways to use it:
//  - plain: FakePodman fake(tmp / "fake-podman"); then run the fake with
//    FAKE_PODMAN_DIR=fake.dir() in its environment (see env_assignment()).
//  - through the podman command builder as root: the environment is cleared, so bind a test
//    folder T over /tmp in a private mount namespace (namespace_runner.hpp), make the fake's
//    folder T/fake-podman (FakePodman::for_tmp_root(T)) and bind fake_podman over
//    /usr/bin/podman.
// The folder is made world-writable so the fake can record calls after dropping to the
// service user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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
    // copies a link from the container as a link.
    std::string link_path = {};
    std::string link_target = {};
    // Before answering, wait until something exists at this path (when set; at most 30 s),
    // so a test can act while the caller waits for this call.
    std::string wait_for = {};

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
    FakeAnswer waiting_for(std::string path) const {
        auto a = *this;
        a.wait_for = std::move(path);
        return a;
    }
    FakeAnswer recording_stdin() const {
        auto a = *this;
        a.read_stdin = true;
        return a;
    }
};

struct FakeCall {
    std::string argv0;
    std::vector<std::string> args;
    std::string cwd;
    std::uint32_t uid = 0, gid = 0, euid = 0, egid = 0;
    std::vector<std::uint32_t> groups;
    pid_t pid = 0, ppid = 0, sid = 0, pgid = 0;
    bool sigterm_ignored = false;
    bool sigpipe_ignored = false;
    int pdeathsig = 0;
    std::vector<int> fds;          // descriptors open when the fake started
    std::vector<std::string> env;  // "NAME=value", in order
    int rule = -1;                 // index of the rule that answered, -1 for the default
    int call_index = 0;            // earlier calls answered by the same rule
    std::string stdin_data;        // when the answer asked for it
};

class FakePodman {
  public:
    // Creates the folder (mode 0777) with an empty call log and no scenario.
    explicit FakePodman(std::filesystem::path dir);
    // The folder that the fake finds as /tmp/fake-podman once tmp_root is bound over /tmp.
    static FakePodman for_tmp_root(const std::filesystem::path& tmp_root);

    // The fake's executable.
    static std::filesystem::path program();

    // Answers calls whose arguments start with `prefix`: the n-th such call gets answers[n],
    // later calls the last one. Rules are tried in the order added.
    FakePodman& on(std::vector<std::string> prefix, std::vector<FakeAnswer> answers);
    // The answer when no rule matches (default: exit 0, no output).
    FakePodman& otherwise(FakeAnswer answer);
    // Successful `cp <container>:<path> <dest>` calls also land a file at <dest> (into it when
    // it is a folder, as "copied.log"), written as the user the fake runs as.
    FakePodman& landing_copies();

    const std::filesystem::path& dir() const { return dir_; }
    // The folder that the fake takes for the container's file system once it exists:
    // cp then copies from and into it for real, links as links (see fake_podman.cpp).
    std::filesystem::path container_root() const { return dir_ / "container"; }
    // Creates container_root() and `folders` below it (paths inside the container), each
    // writable by anyone, so podman running as the service user can copy into them.
    FakePodman& with_container(const std::vector<std::string>& folders = {});
    std::string env_assignment() const { return "FAKE_PODMAN_DIR=" + dir_.string(); }
    std::vector<FakeCall> calls() const;

  private:
    void write_scenario() const;

    struct Rule {
        std::vector<std::string> prefix;
        std::vector<FakeAnswer> answers;
    };
    std::filesystem::path dir_;
    std::vector<Rule> rules_;
    FakeAnswer default_;
    bool land_copies_ = false;
};

// Whether `env` holds exactly the given "NAME=value" entries, in any order.
bool same_environment(std::vector<std::string> env, std::vector<std::string> expected);

}  // namespace hearth::test
