// SPDX-License-Identifier: MIT
// Processes of the tests.
#include "support/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX declares it nowhere else

namespace sayquill::test {
namespace {

struct Stat {
    pid_t ppid = 0;
    pid_t pgrp = 0;
    char state = '?';
};

/// Fields of /proc/PID/stat after the command name, which may itself hold spaces and parentheses.
std::optional<Stat> read_stat(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) {
        return std::nullopt;
    }
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(line.substr(close + 1));
    Stat s;
    rest >> s.state >> s.ppid >> s.pgrp;
    return rest ? std::optional<Stat>(s) : std::nullopt;
}

std::string command_line(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (char& c : raw) {
        if (c == '\0') {
            c = ' ';
        }
    }
    while (!raw.empty() && raw.back() == ' ') {
        raw.pop_back();
    }
    return std::to_string(pid) + ": " + raw;
}

std::map<pid_t, Stat> all_processes() {
    std::map<pid_t, Stat> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (auto s = read_stat(pid); s && s->state != 'Z' && s->state != 'X') {
            out.emplace(pid, *s);
        }
    }
    return out;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (!env.contains(entry.substr(0, entry.find('=')))) {
            out.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        out.push_back(name);
        out.back().append("=").append(value);
    }
    return out;
}

} // namespace

std::vector<std::string> ended_with_caller(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "TERM"});
    return argv;
}

void become_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error(std::string("prctl(PR_SET_CHILD_SUBREAPER): ") + std::strerror(errno));
    }
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool piped) {
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> in{-1, -1};
    if (piped && (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(in.data(), O_CLOEXEC) != 0)) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (piped) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> environment = environment_with(env);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const int error = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (piped) {
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }
    if (error != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
}

Process::~Process() {
    if (running()) {
        ::kill(-pid_, SIGKILL);
        (void)wait(std::chrono::seconds(10));
    }
    if (out_ >= 0) {
        ::close(out_);
    }
    if (in_ >= 0) {
        ::close(in_);
    }
}

bool Process::write(const std::string& text) {
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return in_ >= 0;
}

bool Process::running() {
    if (status_ || pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

void Process::signal(int signal) const {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal);
    }
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                     std::chrono::milliseconds(0));
        if (out_ < 0) {
            return std::nullopt;
        }
        // A zero limit still takes what has already arrived.
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        std::array<char, 4096> chunk{};
        const ssize_t n = ::read(out_, chunk.data(), chunk.size());
        if (n <= 0) {
            if (buffer_.empty()) {
                return std::nullopt;
            }
            // The last line, without its end.
            return std::exchange(buffer_, std::string());
        }
        buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exited " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

std::map<pid_t, std::string> descendants(pid_t pid) {
    const auto processes = all_processes();
    std::set<pid_t> found{pid};
    // Parents before children is not guaranteed by pid order, so repeat until nothing new joins.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [p, s] : processes) {
            if (!found.contains(p) && found.contains(s.ppid)) {
                found.insert(p);
                grew = true;
            }
        }
    }
    found.erase(pid);
    std::map<pid_t, std::string> out;
    for (pid_t p : found) {
        out.emplace(p, command_line(p));
    }
    return out;
}

std::map<pid_t, std::string> leftovers(pid_t pgid, const std::set<pid_t>& ours) {
    std::map<pid_t, std::string> out;
    const pid_t self = ::getpid();
    for (const auto& [p, s] : all_processes()) {
        if (s.pgrp == pgid || (s.ppid == self && !ours.contains(p))) {
            out.emplace(p, command_line(p));
        }
    }
    return out;
}

std::string run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                const std::map<std::string, std::string>& env) {
    Process p(argv, env, true);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
               std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))) {
        out += *line + "\n";
    }
    const auto status = p.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
    if (!status) {
        throw std::runtime_error(argv[0] + " did not finish in time");
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        throw std::runtime_error(argv[0] + " " + describe_status(*status) + "\n" + out);
    }
    return out;
}

} // namespace sayquill::test
