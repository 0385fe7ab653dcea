/*
 * Starts a program with fork and execv, sending its standard output and error to files that tests
 * reread while it runs, and polls those files until some text appears or the 30-second guard ends.
 * The child is reaped either by kill_now or by wait_exit; both leave pid_ at -1, so later signals
 * and the destructor do nothing. run_to_end instead runs a command through the shell with popen
 * and collects everything it prints.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Each search starts one octet past the last match, so matches may overlap: "aa" in "aaa" counts
// 2.
size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Checks done before each 20 ms sleep, so a condition that already holds returns at once; only a
// failing wait runs out the guard of wall-clock time.
template <typename Done>
bool poll_until(Done done) {
    auto deadline = std::chrono::steady_clock::now() + ChildProcess::kGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& out_path,
                           const Options& options)
    : out_path_(out_path), err_path_(options.err_path) {
    // Only the child (fork returned 0) goes on to redirect and exec. If fork fails, pid_ is -1 and
    // signal and kill_now do nothing.
    pid_ = fork();
    if (pid_ != 0) return;
    if (options.stdin_null) dup2(open("/dev/null", O_RDONLY), 0);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With no err_path, standard error reuses standard output's descriptor, so both streams land
    // in one file in the order they were written.
    int err = options.err_path.empty()
                  ? out
                  : open(options.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path; if exec fails, the child exits with
    // 127.
    execv(args[0], args.data());
    _exit(127);
}

ChildProcess::~ChildProcess() { kill_now(SIGKILL); }

void ChildProcess::signal(int number) {
    if (pid_ > 0) kill(pid_, number);
}

// Blocks until the child is reaped so no zombie remains; pid_ -1 then makes the destructor's later
// call a no-op.
void ChildProcess::kill_now(int number) {
    if (pid_ <= 0) return;
    kill(pid_, number);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int ChildProcess::wait_exit() {
    int status = 0;
    // WNOHANG keeps waitpid from blocking, so poll_until's deadline still applies.
    bool exited = poll_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!exited) {
        kill_now(SIGKILL);
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return err_path_.empty() ? out() : read_file(err_path_); }

// The whole file is reread on every poll, so text written at any time before the deadline counts.
bool ChildProcess::wait_for(const std::string& what, size_t times, bool in_err) const {
    return poll_until([&] { return count_of(in_err ? err() : out(), what) >= times; });
}

bool ChildProcess::wait_for_all(const std::vector<std::string>& texts) const {
    return poll_until([&] {
        const std::string text = out();
        for (const std::string& t : texts) {
            if (text.find(t) == std::string::npos) return false;
        }
        return true;
    });
}

ProgramRun run_to_end(const std::string& program, const std::string& args) {
    // The arguments go to the shell unquoted, so it splits them; 2>&1 merges standard error into
    // the pipe.
    const std::string command = program + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ProgramRun run{-1, ""};
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
    int status = pclose(pipe);
    // pclose returns a wait status; a program ended by a signal reports -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
