// Runs the ONNX backend node cases through the C interface, one child
// process per case so that a crash or a hang in the library stays with its
// case, and checks the result against the ratchet list. (On Windows each
// child is the program itself, started with --child-case and --child-result.)
//
//   tovra_onnx_conformance --suite DIR [--expected-pass FILE] [--expected-fail FILE]
//       [--tolerances FILE] [--env ID] [--threads N] [--jobs N] [--timeout SECONDS] [--no-fusion]
//       [--rtol X] [--atol X] [--require-accelerator] [--listed-only] [CASE...]
//
// Prints one line per case (PASS, FAIL or ERROR with the reason) and the
// totals. With --expected-pass it fails when a listed case does not pass and
// names the passing cases that are not listed; without it, when any case
// does not pass. --no-fusion builds every case with layer fusion off.
// --rtol and --atol replace the default tolerance (a case's own entry in
// --tolerances can only loosen it); --require-accelerator fails a case whose
// summary shows a layer that fell back to the CPU; --listed-only runs the
// cases of --expected-pass only. With TOVRA_VULKAN_VALIDATION_LOGS set, each
// case gets a validation-layer log of its own there and fails on any line.
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "onnx_case.h"

namespace fs = std::filesystem;
using namespace tovra::conformance;

namespace {

// Filled once by parse and then passed around as const. The defaults stand for a plain run: one
// case at a time, 60 seconds each. The three list paths may stay empty, which readList turns into
// an empty map; an empty suite is refused by parse.
struct Options {
    std::string suite;
    std::string expectedPass;
    std::string expectedFail;
    std::string tolerances;
    CaseOptions caseOptions;
    unsigned jobs = 1;
    unsigned timeoutSeconds = 60;
    // Case names given without a flag, in command-line order; when this is empty, main runs the
    // whole suite.
    std::vector<std::string> only;
    bool listedOnly = false;
    // --rtol or --atol given: the default the per-case entries loosen.
    bool ownTolerance = false;
    // A child process started for one case (Windows): the case and the file
    // that receives its report.
    std::string childCase;
    std::string childResult;
};

// Prints the problem and the synopsis to stderr and ends the process with status 2, so a bad call
// can be told from status 1, which main returns when cases fail. Because it does not return,
// callers need no error path after it.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "tovra_onnx_conformance: " << problem << "\n"
              << "usage: tovra_onnx_conformance --suite DIR [--expected-pass FILE] [--expected-fail FILE]\n"
                 "       [--tolerances FILE] [--env ID] [--threads N] [--jobs N] [--timeout SECONDS] [--no-fusion]\n"
                 "       [--rtol X] [--atol X] [--require-accelerator] [--listed-only] [CASE...]\n";
    std::exit(2);
}

// Accepts text only if strtol consumes all of it and the value lies in low to high, both ends
// included. With limits 1 and 256, "12" gives 12, while "", "12x", "0" and "257" end in usage.
long numberArg(const std::string& flag, const char* text, long low, long high) {
    char* end = nullptr;
    // strtol reports overflow through errno and leaves errno alone on success, so an older value
    // has to be cleared first or a good number would be refused.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < low || v > high) {
        usage(flag + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return v;
}

// The whole text must be a number. The test is written as !(v >= 0) rather than v < 0 because a
// NaN compares false both ways and would otherwise get through.
double toleranceArg(const std::string& flag, const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0)) usage(flag + " needs a number of at least 0");
    return v;
}

// Walks the arguments once from left to right. A repeated option overwrites its earlier value,
// while words without a leading "--" collect in only. Bad input ends the process through usage, so
// the returned options have passed the range checks.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i past the value, so the loop does not see it again as an option or a case name.
        // It takes the next argument whatever it looks like, which is what lets "--env -1" work.
        // Call it once per option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--suite") o.suite = value();
        else if (a == "--expected-pass") o.expectedPass = value();
        else if (a == "--expected-fail") o.expectedFail = value();
        else if (a == "--tolerances") o.tolerances = value();
        else if (a == "--env") o.caseOptions.envId = static_cast<int>(numberArg(a, value(), -1, 65535));
        else if (a == "--threads") o.caseOptions.threads = static_cast<int>(numberArg(a, value(), 0, 32));
        else if (a == "--jobs") o.jobs = static_cast<unsigned>(numberArg(a, value(), 1, 256));
        else if (a == "--timeout") o.timeoutSeconds = static_cast<unsigned>(numberArg(a, value(), 1, 3600));
        else if (a == "--no-fusion") o.caseOptions.layerFusion = false;
        else if (a == "--rtol") {
            o.caseOptions.tolerance.rtol = toleranceArg(a, value());
            o.ownTolerance = true;
        } else if (a == "--atol") {
            o.caseOptions.tolerance.atol = toleranceArg(a, value());
            o.ownTolerance = true;
        }
        else if (a == "--require-accelerator") o.caseOptions.requireAccelerator = true;
        else if (a == "--listed-only") o.listedOnly = true;
        else if (a == "--child-case") o.childCase = value();
        else if (a == "--child-result") o.childResult = value();
        else if (a.rfind("--", 0) == 0) usage("unknown option " + a);
        else o.only.push_back(a);
    }
    if (o.suite.empty()) usage("--suite is required");
    return o;
}

// Lines of "name rest-of-line"; '#' starts a comment, blank lines are skipped.
std::map<std::string, std::string> readList(const std::string& path) {
    // An empty path means the option was not given and yields an empty map, while a path that
    // cannot be opened ends the program. If a name occurs twice, the later line wins.
    std::map<std::string, std::string> entries;
    if (path.empty()) return entries;
    std::ifstream in(path);
    if (!in) usage("cannot read " + path);
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#', find returns npos and substr keeps the whole line. "case_a 0.001 0.01 #
        // note" becomes the name case_a with the rest "0.001 0.01 ", trailing blank included.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string name;
        if (!(words >> name)) continue;
        std::string rest;
        // Skips the blanks after the name. When nothing follows, the read fails and rest stays
        // empty, so a bare name is a valid entry.
        std::getline(words >> std::ws, rest);
        entries[name] = rest;
    }
    return entries;
}

// "case rtol atol reason"
std::map<std::string, Tolerance> readTolerances(const std::string& path) {
    // Builds on readList, so comments and blank lines are handled there and the rest of each line
    // is parsed here. Both numbers must be present and not negative; the words after them are the
    // reason and are not read. A bad entry ends the run before a case starts.
    std::map<std::string, Tolerance> tolerances;
    for (const auto& [name, rest] : readList(path)) {
        std::istringstream words(rest);
        Tolerance t;
        if (!(words >> t.rtol >> t.atol) || t.rtol < 0 || t.atol < 0) {
            usage(path + ": '" + name + "' needs rtol and atol");
        }
        tolerances[name] = t;
    }
    return tolerances;
}

// The case's options: its own tolerance entry replaces the default, or only
// loosens a default given by --rtol or --atol.
CaseOptions optionsFor(const std::string& name, const Options& o, const std::map<std::string, Tolerance>& tolerances) {
    // Works on a copy, so one case's tolerance does not leak into the next. With --rtol 0.001 and
    // an entry of 0.0001 0.01, rtol stays 0.001 and atol becomes the larger of 0.01 and the
    // default. Without --rtol or --atol the entry is taken whole, even where it is stricter.
    CaseOptions caseOptions = o.caseOptions;
    auto t = tolerances.find(name);
    if (t != tolerances.end() && o.ownTolerance) {
        caseOptions.tolerance.rtol = std::max(caseOptions.tolerance.rtol, t->second.rtol);
        caseOptions.tolerance.atol = std::max(caseOptions.tolerance.atol, t->second.atol);
    } else if (t != tolerances.end()) {
        caseOptions.tolerance = t->second;
    }
    return caseOptions;
}

#ifndef _WIN32
// One forked case that has not been reaped yet. fd is the read end of its pipe and belongs to the
// parent, which closes it after waitpid; caseIndex is the position in names, results and done;
// output gathers the report as it arrives in pieces.
struct Running {
    pid_t pid;
    int fd;
    std::size_t caseIndex;
    std::string output;
    std::chrono::steady_clock::time_point start;
    // Set when the parent kills the case, so that resultOf can tell this SIGKILL from a crash.
    bool timedOut = false;
};

// The child's whole report: verdict word, a tab, the reason.
// A validation-layer settings file and log of the case's own, when asked
// for; returns the log's path or "".
std::string startValidationLog(const std::string& dir) {
    // Runs in the forked child, so the environment change below stays in that process and each
    // case gets its own settings path. It has to come before runCase, since the Vulkan layer reads
    // its settings when it is loaded.
    const char* folder = std::getenv("TOVRA_VULKAN_VALIDATION_LOGS");
    if (folder == nullptr || *folder == '\0') return std::string();
    const std::string base = (fs::path(folder) / fs::path(dir).filename()).string();
    const std::string log = base + ".log";
    // Creates or empties the log; lines left by an earlier run would otherwise fail this case.
    std::ofstream(log, std::ios::trunc);
    std::ofstream settings(base + ".settings", std::ios::trunc);
    settings << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n"
             << "khronos_validation.report_flags = error,warn\n"
             << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
             << "khronos_validation.log_filename = " << log << "\n";
    setenv("VK_LAYER_SETTINGS_PATH", (base + ".settings").c_str(), 1);
    return log;
}

// The child's side of the pipe: runs one case, writes the report to fd and ends the process
// without returning to the fork loop. A crash inside runCase leaves the pipe without a report,
// which the parent recognises from the wait status.
void childRun(int fd, const std::string& dir, const CaseOptions& options) {
    const std::string validationLog = startValidationLog(dir);
    CaseResult r = runCase(dir, options);
    if (!validationLog.empty()) {
        std::ifstream log(validationLog);
        std::string line;
        // Skips blank lines. At the end of the log getline leaves line empty, so a non-empty line
        // after the loop is the first real message.
        while (std::getline(log, line) && line.empty()) {
        }
        // A validation message overrides the verdict of runCase, even a pass. The text is cut to
        // 300 characters to keep the case line readable.
        if (!line.empty()) r = {Verdict::Fail, "validation layer: " + line.substr(0, 300)};
    }
    const std::string line = std::string(verdictName(r.verdict)) + "\t" + r.reason;
    const char* p = line.data();
    std::size_t left = line.size();
    // write may take fewer bytes than asked, so the rest is sent in further rounds. If the pipe
    // fails, the loop gives up and the parent judges by what has arrived.
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Static objects of the library are not torn down per case.
    _exit(0);
}

// Turns the wait status and the collected output into a verdict. The order of the checks matters:
// a timed-out case was ended by a signal too and would be reported as a crash if the signal were
// tested first.
CaseResult resultOf(const Running& r, int waitStatus, unsigned timeoutSeconds) {
    if (r.timedOut) {
        return {Verdict::Error, "no result within " + std::to_string(timeoutSeconds) + " s (killed)"};
    }
    if (WIFSIGNALED(waitStatus)) {
        return {Verdict::Error, std::string("crashed: signal ") + std::to_string(WTERMSIG(waitStatus)) + " (" +
                                    strsignal(WTERMSIG(waitStatus)) + ")"};
    }
    // A report counts only with exit status 0 and a tab in it. A library that calls exit by itself
    // in the middle of a case therefore gives an error and not a pass. The -1 stands for a process
    // that did not exit normally.
    const std::size_t tab = r.output.find('\t');
    if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0 || tab == std::string::npos) {
        return {Verdict::Error, "the case process ended without a result (exit status " +
                                    std::to_string(WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1) + ")"};
    }
    // "FAIL\tshape differs" gives Verdict::Fail with the reason "shape differs". A word other than
    // PASS or FAIL counts as an error. Only the first tab separates, so the reason may contain
    // tabs.
    const std::string word = r.output.substr(0, tab);
    const Verdict v = word == "PASS" ? Verdict::Pass : word == "FAIL" ? Verdict::Fail : Verdict::Error;
    return {v, r.output.substr(tab + 1)};
}

#endif

// Prints the case lines in case order, whatever order the children end in.
class CasePrinter {
public:
    // Keeps references to both containers, so they must outlive the printer; runAll passes its own
    // parameters, which do.
    CasePrinter(const std::vector<std::string>& names, const std::map<std::string, std::string>& expectedFail)
        : names_(names), expectedFail_(expectedFail) {}
    // Prints the unbroken run of finished cases from printed_ on and stops at the first gap. If
    // cases 1 and 2 are done but 0 is not, nothing appears; once 0 is done, all three come out
    // together. Calling it again does not repeat a line. results and done must have an entry for
    // each name.
    void printReady(const std::vector<CaseResult>& results, const std::vector<bool>& done) {
        while (printed_ < names_.size() && done[printed_]) {
            const CaseResult& r = results[printed_];
            std::cout << verdictName(r.verdict) << " " << names_[printed_];
            if (!r.reason.empty()) std::cout << "  " << r.reason;
            auto listed = expectedFail_.find(names_[printed_]);
            if (listed != expectedFail_.end()) {
                // The expected-fail list only annotates the line here; the verdict itself is not
                // changed by it.
                std::cout << (r.verdict == Verdict::Pass ? "  [listed as failing: " : "  [expected: ")
                          << listed->second << "]";
            }
            std::cout << "\n";
            ++printed_;
        }
        std::cout.flush();
    }

private:
    const std::vector<std::string>& names_;
    const std::map<std::string, std::string>& expectedFail_;
    // Index of the first case not yet printed; it only grows.
    std::size_t printed_ = 0;
};

#ifdef _WIN32
// The program's own command line: each case runs in a process of its own,
// started with it and the case's two options.
std::wstring ownCommandLine() { return GetCommandLineW(); }

std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// A file that does not exist reads as an empty string, which runAll takes as "no report".
std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The child's report: verdict word, a tab, the reason.
CaseResult reportOf(const std::string& report, DWORD exitCode, bool timedOut, unsigned timeoutSeconds) {
    // Comes first because a killed process also has a non-zero exit code and would otherwise be
    // reported as ending without a result.
    if (timedOut) return {Verdict::Error, "no result within " + std::to_string(timeoutSeconds) + " s (killed)"};
    const std::size_t tab = report.find('\t');
    if (exitCode != 0 || tab == std::string::npos) {
        std::ostringstream reason;
        // Hexadecimal because Windows gives a crash as an exception code; an access violation
        // reads 0xc0000005.
        reason << "the case process ended without a result (exit code 0x" << std::hex << exitCode << ")";
        return {Verdict::Error, reason.str()};
    }
    const std::string word = report.substr(0, tab);
    const Verdict v = word == "PASS" ? Verdict::Pass : word == "FAIL" ? Verdict::Fail : Verdict::Error;
    return {v, report.substr(tab + 1)};
}

// Keeps up to o.jobs child processes going and collects their report files until each case has a
// result. The tolerances are unused here: a child gets this program's full command line, reads the
// same tolerance file and picks its own entry in runChild.
std::vector<CaseResult> runAll(const std::vector<std::string>& names, const Options& o,
                               const std::map<std::string, Tolerance>&,
                               const std::map<std::string, std::string>& expectedFail) {
    struct Running {
        HANDLE process;
        std::size_t caseIndex;
        fs::path report;
        std::chrono::steady_clock::time_point start;
        bool timedOut = false;
    };
    // The process id in the name keeps the reports of two runs on one machine apart.
    const fs::path reports = fs::temp_directory_path() / ("tovra-conformance-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(reports);
    std::vector<CaseResult> results(names.size());
    std::vector<bool> done(names.size(), false);
    std::vector<Running> running;
    CasePrinter printer(names, expectedFail);
    std::size_t next = 0;
    // Cases whose process ended cleanly but left no report: wine loses one now
    // and then under load; each is run once more.
    std::vector<std::size_t> again;
    std::vector<bool> retried(names.size(), false);
    while (next < names.size() || !again.empty() || !running.empty()) {
        // Reruns are taken before new cases. The outer loop also tests again, because a case may
        // be queued there when nothing is left to start and nothing is running.
        while ((next < names.size() || !again.empty()) && running.size() < o.jobs) {
            const bool rerun = !again.empty();
            const std::size_t index = rerun ? again.back() : next;
            if (rerun) again.pop_back();
            // The index names the file, so case names need not be valid file names. Case 7 writes
            // 7.txt and its second run 7-again.txt, so the two attempts cannot be mixed up.
            const fs::path report = reports / (std::to_string(index) + (rerun ? "-again.txt" : ".txt"));
            // The added options come after the original ones, and parse lets the last value win.
            // In the child, main enters runChild before it looks at the suite, so the other case
            // names on the line have no effect.
            std::wstring command = ownCommandLine() + L" --child-case " + quoted(fs::u8path(names[index]).wstring()) +
                                   L" --child-result " + quoted(report.wstring());
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process{};
            std::cout.flush();
            // wine refuses a process now and then while many start and end at
            // once: wait for a running case, or a moment, and try again.
            bool started = false;
            // Up to 50 attempts with 200 ms between them, so a start that keeps failing holds the
            // loop for about 10 seconds before the run is given up with status 2. CreateProcessW
            // may write to the command line, hence a non-const buffer.
            for (int attempt = 0; attempt < 50 && !started; ++attempt) {
                started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                         &startup, &process) != 0;
                if (!started) Sleep(200);
            }
            if (!started) {
                std::cerr << "CreateProcessW failed: " << GetLastError() << "\n";
                std::exit(2);
            }
            // Only the process handle is needed for waiting and for the exit code; the thread
            // handle would leak if it were not closed here.
            CloseHandle(process.hThread);
            running.push_back({process.hProcess, index, report, std::chrono::steady_clock::now()});
            // A rerun took its index from again, so next must stay where it is or a case would be
            // skipped.
            if (!rerun) ++next;
        }
        std::vector<HANDLE> handles;
        for (const Running& r : running) handles.push_back(r.process);
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 100);
        const auto now = std::chrono::steady_clock::now();
        // i moves on only when the entry stays; after an erase the next entry has slid into the
        // same position.
        for (std::size_t i = 0; i < running.size();) {
            Running& r = running[i];
            if (WaitForSingleObject(r.process, 0) != WAIT_OBJECT_0) {
                // The process is only marked and terminated here. It stays in running and is
                // collected by the branch below once its handle is signalled, with timedOut
                // deciding the verdict.
                if (!r.timedOut && now - r.start > std::chrono::seconds(o.timeoutSeconds)) {
                    r.timedOut = true;
                    TerminateProcess(r.process, 9);
                }
                ++i;
                continue;
            }
            DWORD exitCode = 0;
            GetExitCodeProcess(r.process, &exitCode);
            CloseHandle(r.process);
            const std::string report = readWhole(r.report);
            // Only a clean exit with an empty report earns a second run, and retried limits it to
            // one. If the second report is empty too, reportOf turns it into an error, so the loop
            // ends.
            if (report.empty() && exitCode == 0 && !r.timedOut && !retried[r.caseIndex]) {
                retried[r.caseIndex] = true;
                again.push_back(r.caseIndex);
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            results[r.caseIndex] = reportOf(report, exitCode, r.timedOut, o.timeoutSeconds);
            done[r.caseIndex] = true;
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        }
        printer.printReady(results, done);
    }
    std::error_code ignored;
    // Failing to remove the folder does not affect the results, so the error is dropped.
    fs::remove_all(reports, ignored);
    return results;
}

// The child's side: one case, its report written to the file.
[[noreturn]] void runChild(const Options& o, const std::map<std::string, Tolerance>& tolerances) {
    const CaseResult r = runCase((fs::path(o.suite) / o.childCase).string(), optionsFor(o.childCase, o, tolerances));
    {
        std::ofstream out(fs::u8path(o.childResult), std::ios::binary | std::ios::trunc);
        out << verdictName(r.verdict) << "\t" << r.reason;
    }
    std::fflush(nullptr);
    // Static objects of the library are not torn down per case.
    _exit(0);
}
#else
// Keeps up to o.jobs forked cases going and reads their pipes from a single loop. Each pass starts
// cases, waits briefly for output, then collects, kills or reaps. results is filled by case index,
// so its order matches names whatever order the children end in.
std::vector<CaseResult> runAll(const std::vector<std::string>& names, const Options& o,
                               const std::map<std::string, Tolerance>& tolerances,
                               const std::map<std::string, std::string>& expectedFail) {
    std::vector<CaseResult> results(names.size());
    std::vector<Running> running;
    std::size_t next = 0;
    std::vector<bool> done(names.size(), false);
    CasePrinter printer(names, expectedFail);
    auto printReady = [&]() { printer.printReady(results, done); };

    // next is the first case not yet started; with running empty and next at the end, each case
    // has its result.
    while (next < names.size() || !running.empty()) {
        while (next < names.size() && running.size() < o.jobs) {
            int fds[2];
            if (pipe(fds) != 0) {
                std::perror("pipe");
                std::exit(2);
            }
            // fork copies the buffers of the process, so text still waiting here would exist in
            // the child as well and could be printed twice.
            std::cout.flush();
            const pid_t pid = fork();
            if (pid < 0) {
                std::perror("fork");
                std::exit(2);
            }
            const CaseOptions caseOptions = optionsFor(names[next], o, tolerances);
            if (pid == 0) {
                close(fds[0]);
                alarm(o.timeoutSeconds + 5);  // a safety net should the parent be gone
                // Does not return: childRun ends in _exit, so the child does not run on into the
                // parent's code below.
                childRun(fds[1], (fs::path(o.suite) / names[next]).string(), caseOptions);
            }
            // The parent must give up its write end, or read would not see end of file when the
            // child ends. Closing it before the next fork also keeps later children from
            // inheriting it and holding the pipe open.
            close(fds[1]);
            running.push_back({pid, fds[0], next, std::string(), std::chrono::steady_clock::now()});
            ++next;
        }

        std::vector<pollfd> polls;
        // polls is built in the order of running, so polls[i] belongs to running[i] in the loop
        // below.
        for (const Running& r : running) polls.push_back({r.fd, POLLIN, 0});
        // Returns after 100 ms even with no output, so that a case that hangs silently is still
        // checked against its time limit.
        poll(polls.data(), polls.size(), 100);

        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < running.size();) {
            Running& r = running[i];
            bool finished = false;
            // A hang-up is handled by reading too: data left in the pipe comes first and the end
            // of file after it. One read takes at most 4096 bytes, so a longer report arrives over
            // several passes.
            if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                const ssize_t n = read(r.fd, buffer, sizeof buffer);
                if (n > 0) {
                    r.output.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    finished = true;
                }
            }
            // After the kill the case is not finished yet. The closing pipe gives end of file in a
            // later pass, and the child is then reaped like the others. timedOut keeps the kill
            // from being repeated.
            if (!finished && !r.timedOut && now - r.start > std::chrono::seconds(o.timeoutSeconds)) {
                r.timedOut = true;
                kill(r.pid, SIGKILL);
            }
            if (!finished) {
                ++i;
                continue;
            }
            int status = 0;
            // Reaps the child, so no zombie is left, and fills status for resultOf. A signal may
            // interrupt the wait, which is then repeated.
            while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
            }
            close(r.fd);
            results[r.caseIndex] = resultOf(r, status, o.timeoutSeconds);
            done[r.caseIndex] = true;
            // Both vectors lose the same position so that their indexes stay in step; i is left as
            // it is because the next case has moved there.
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            polls.erase(polls.begin() + static_cast<std::ptrdiff_t>(i));
        }
        printReady();
    }
    return results;
}
#endif

}  // namespace

// Exit status 0 means the run met its expectations, 1 that it did not, and 2 that it could not be
// set up. The lists are read before a case starts, so an unreadable file stops the run at once.
int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::map<std::string, std::string> expectedPass = readList(o.expectedPass);
    const std::map<std::string, std::string> expectedFail = readList(o.expectedFail);
    const std::map<std::string, Tolerance> tolerances = readTolerances(o.tolerances);
#ifdef _WIN32
    // Has to follow readTolerances, as the child picks its own tolerance, and to precede the code
    // that lists and starts cases, or each child would start children of its own.
    if (!o.childCase.empty()) runChild(o, tolerances);
#endif

    // A set, so the cases run and print in sorted order whatever order the file system lists them
    // in.
    std::set<std::string> available;
    std::error_code ec;
    // With ec given, a folder that cannot be opened yields no entries instead of throwing; the
    // check after the loop reports it together with an empty suite.
    for (const auto& entry : fs::directory_iterator(o.suite, ec)) {
        if (entry.is_directory()) available.insert(entry.path().filename().string());
    }
    if (ec || available.empty()) {
        std::cerr << "tovra_onnx_conformance: no cases in " << o.suite << "\n";
        return 2;
    }
    std::vector<std::string> names;
    if (o.listedOnly) {
        for (const auto& [name, unused] : expectedPass) {
            // A listed case without a folder is left out of the run here and reported as missing
            // in the ratchet part below.
            if (available.count(name)) names.push_back(name);
        }
    } else if (o.only.empty()) {
        names.assign(available.begin(), available.end());
    } else {
        for (const std::string& n : o.only) {
            if (!available.count(n)) usage("no case " + n + " in " + o.suite);
            names.push_back(n);
        }
    }

    const std::vector<CaseResult> results = runAll(names, o, tolerances, expectedFail);

    std::size_t counts[3] = {0, 0, 0};
    std::map<std::string, Verdict> verdictOf;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The verdict's numeric value is the index, so Verdict has to number pass, fail and error
        // as 0, 1 and 2 for the totals line to be right.
        ++counts[static_cast<int>(results[i].verdict)];
        verdictOf[names[i]] = results[i].verdict;
    }
    std::cout << "\n" << names.size() << " cases: " << counts[0] << " pass, " << counts[1] << " fail, " << counts[2]
              << " error\n";

    // Two ways to judge the run. Without a pass list, a single failure or error is enough to fail
    // it. With one, only the listed cases count: an unlisted case may fail, and one that passes is
    // merely named.
    bool ok = true;
    if (o.expectedPass.empty()) {
        ok = counts[0] == names.size();
    } else {
        std::vector<std::string> missing, broken, fresh;
        std::size_t listedPassing = 0;
        bool conflicts = false;
        for (const auto& [name, unused] : expectedPass) {
            if (expectedFail.count(name)) {
                std::cout << "ratchet: " << name << " is listed both as passing and as failing\n";
                conflicts = true;
            }
            // A listed case that was not selected is neither broken nor counted as passing. With
            // 200 names on the list and one CASE argument that passes, the summary says 1 of 200
            // and the run still succeeds.
            auto v = verdictOf.find(name);
            if (!available.count(name)) missing.push_back(name);
            else if (v == verdictOf.end()) continue;  // not run this time
            else if (v->second != Verdict::Pass) broken.push_back(name);
            else ++listedPassing;
        }
        for (const auto& [name, v] : verdictOf) {
            if (v == Verdict::Pass && !expectedPass.count(name)) fresh.push_back(name);
        }
        for (const std::string& n : missing) std::cout << "ratchet: listed case " << n << " is not in the suite\n";
        for (const std::string& n : broken) std::cout << "ratchet: listed case " << n << " no longer passes\n";
        for (const std::string& n : fresh) {
            std::cout << "ratchet: " << n << " passes but is not on the list (add it to " << o.expectedPass
                      << ")\n";
        }
        // fresh is left out on purpose of the condition: newly passing cases are a hint to extend
        // the list and do not fail the run.
        ok = missing.empty() && broken.empty() && !conflicts;
        std::cout << "ratchet: " << listedPassing << " of " << expectedPass.size() << " listed cases pass; "
                  << fresh.size() << " unlisted cases pass\n";
    }
    // Applies with and without a pass list: an entry whose case has gone from the suite fails the
    // run, so the expected-fail list cannot keep stale names.
    for (const auto& [name, reason] : expectedFail) {
        if (!available.count(name)) {
            std::cout << "listed as failing but not in the suite: " << name << "\n";
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
