#include "support/fake_podman.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_env.hpp"

namespace hearth::test {
namespace json = boost::json;

namespace {

json::object answer_json(const FakeAnswer& a) {
    json::object o;
    o["exit_code"] = a.exit_code;
    o["stdout"] = a.out;
    o["stderr"] = a.err;
    o["delay_ms"] = a.delay_ms;
    o["signal"] = a.signal;
    o["read_stdin"] = a.read_stdin;
    if (!a.write_path.empty()) {
        o["write_path"] = a.write_path;
        o["write_size"] = a.write_size;
    }
    if (!a.link_path.empty()) {
        o["link_path"] = a.link_path;
        o["link_target"] = a.link_target;
    }
    if (!a.wait_for.empty()) o["wait_for"] = a.wait_for;
    return o;
}

template <class T>
T num(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v ? json::value_to<T>(*v) : T{};
}

}  // namespace

FakePodman::FakePodman(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0777);
    write_file(dir_ / "calls.jsonl", "");
    ::chmod((dir_ / "calls.jsonl").c_str(), 0666);
    std::filesystem::remove(dir_ / "scenario.json");
}

FakePodman FakePodman::for_tmp_root(const std::filesystem::path& tmp_root) {
    // Like the real /tmp, so that a fake running as another user can reach its folder.
    ::chmod(tmp_root.c_str(), 01777);
    return FakePodman(tmp_root / "fake-podman");
}

std::filesystem::path FakePodman::program() {
    return fake_program("fake_podman");
}

FakePodman& FakePodman::with_container(const std::vector<std::string>& folders) {
    std::filesystem::create_directories(container_root());
    ::chmod(container_root().c_str(), 0777);
    for (const auto& f : folders) {
        const auto path = container_root() / std::filesystem::path(f).relative_path();
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), 0777);
    }
    return *this;
}

FakePodman& FakePodman::on(std::vector<std::string> prefix, std::vector<FakeAnswer> answers) {
    rules_.push_back({std::move(prefix), std::move(answers)});
    write_scenario();
    return *this;
}

FakePodman& FakePodman::otherwise(FakeAnswer answer) {
    default_ = std::move(answer);
    write_scenario();
    return *this;
}

FakePodman& FakePodman::landing_copies() {
    land_copies_ = true;
    write_scenario();
    return *this;
}

void FakePodman::write_scenario() const {
    json::array rules;
    for (const auto& r : rules_) {
        json::object o;
        o["match"] = json::value_from(r.prefix);
        json::array answers;
        for (const auto& a : r.answers) answers.push_back(answer_json(a));
        o["responses"] = std::move(answers);
        rules.push_back(std::move(o));
    }
    json::object scenario;
    scenario["rules"] = std::move(rules);
    scenario["default"] = answer_json(default_);
    scenario["land_copies"] = land_copies_;
    write_file(dir_ / "scenario.json", json::serialize(scenario));
    ::chmod((dir_ / "scenario.json").c_str(), 0644);
}

std::vector<FakeCall> FakePodman::calls() const {
    std::vector<FakeCall> out;
    std::istringstream in(read_file(dir_ / "calls.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const json::object o = json::parse(line).as_object();
        FakeCall c;
        c.argv0 = json::value_to<std::string>(o.at("argv0"));
        c.args = json::value_to<std::vector<std::string>>(o.at("args"));
        c.cwd = json::value_to<std::string>(o.at("cwd"));
        c.uid = num<std::uint32_t>(o, "uid");
        c.gid = num<std::uint32_t>(o, "gid");
        c.euid = num<std::uint32_t>(o, "euid");
        c.egid = num<std::uint32_t>(o, "egid");
        c.groups = json::value_to<std::vector<std::uint32_t>>(o.at("groups"));
        c.pid = num<pid_t>(o, "pid");
        c.ppid = num<pid_t>(o, "ppid");
        c.sid = num<pid_t>(o, "sid");
        c.pgid = num<pid_t>(o, "pgid");
        c.sigterm_ignored = o.at("sigterm_ignored").as_bool();
        c.sigpipe_ignored = o.at("sigpipe_ignored").as_bool();
        c.pdeathsig = num<int>(o, "pdeathsig");
        c.fds = json::value_to<std::vector<int>>(o.at("fds"));
        c.env = json::value_to<std::vector<std::string>>(o.at("env"));
        c.rule = num<int>(o, "rule");
        c.call_index = num<int>(o, "call_index");
        if (const json::value* s = o.if_contains("stdin"))
            c.stdin_data = json::value_to<std::string>(*s);
        out.push_back(std::move(c));
    }
    return out;
}

bool same_environment(std::vector<std::string> env, std::vector<std::string> expected) {
    std::sort(env.begin(), env.end());
    std::sort(expected.begin(), expected.end());
    return env == expected;
}

}  // namespace hearth::test
