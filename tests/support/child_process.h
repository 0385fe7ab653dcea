// A program started by a test: standard output and error go to files the test reads while it
// runs; killed and reaped when the object goes. Waits end at a guard that only failures reach.
// Or a program run to its end and its output taken whole (run_to_end).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
   public:
    struct Options {
        std::string err_path;     // empty: standard error goes with standard output
        bool stdin_null = true;   // false: inherits the test's standard input
    };

    ChildProcess(const std::vector<std::string>& argv, const std::string& out_path,
                 const Options& options);
    ChildProcess(const std::vector<std::string>& argv, const std::string& out_path)
        : ChildProcess(argv, out_path, Options{}) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    static constexpr std::chrono::seconds kGuard{30};

    void signal(int number);
    void kill_now(int number);
    // The exit status, or -1 when it did not exit within the guard (it is killed then).
    int wait_exit();

    std::string out() const;
    std::string err() const;
    // Until standard output (or error) holds `what` at least `times` times.
    bool wait_for(const std::string& what, size_t times = 1, bool in_err = false) const;
    // Until standard output holds every one of `texts`.
    bool wait_for_all(const std::vector<std::string>& texts) const;

   private:
    pid_t pid_ = -1;
    std::string out_path_;
    std::string err_path_;
};

std::string read_file(const std::string& path);

// A program run through the shell to its end, standard error with standard output: for
// programs that stop by themselves (varo-sim with --run-for, or refusing its options).
struct ProgramRun {
    int status;  // the exit status; -1 when it did not exit normally or could not start
    std::string output;
};
ProgramRun run_to_end(const std::string& program, const std::string& args);
