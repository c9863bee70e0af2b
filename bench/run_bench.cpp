// Whole-run figures of the core, without Python: throughput of one run, launch rate, and
// 256 slow sessions at once. The agent is the fast C stand-in of the shared benchmark
// harness (emit_agent), given as the first argument.
//
//   run_bench EMIT_AGENT [throughput|big|launch|scale|all]
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "core/run/launch.h"
#include "core/runtime/runtime.h"

// The process environment, passed unchanged to posix_spawn in the bare comparison in launch.
extern char** environ;

using namespace velquin;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Finds the line beginning with `field` in /proc/self/status and returns its number in KiB. rfind
// at position 0 is a prefix test, and stol skips the spaces and stops at " kB". A field that is
// not found gives 0.
long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = field;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

long rss_kib() { return status_kib("VmRSS:"); }

// Starts the peak resident size afresh, so that VmHWM shows the peak from here on.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Each entry in /proc/self/task is one thread of this process; names that start with '.' are the .
// and .. entries.
size_t thread_count() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// User plus system time of this process and all its threads. RUSAGE_SELF leaves out child
// processes, so the agent's own CPU is not counted.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto tv = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
    return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// The options are shared by every run of one measurement; env holds the VQ_ variables the agent
// reads.
std::shared_ptr<const RunnerOptions> options(const std::string& agent, EnvPairs env) {
    auto o = std::make_shared<RunnerOptions>();
    o->executable = agent;
    o->env = std::move(env);
    return o;
}

RunRequest request() {
    RunRequest r;
    r.prompt = "benchmark";
    return r;
}

// What a finished run's report costs while it is kept: resident and heap growth against
// the bytes of its lines.
struct RetainedMemory {
    // Bytes of the kept lines, used as the denominator of every ratio.
    double line_bytes = 0;
    double rss_bytes = 0;
    // Growth in heap bytes in use according to mallinfo2, which counts only malloc's allocations.
    double heap_bytes = 0;
    // The highest resident size reached during the run, minus the resident size at the start.
    double peak_rss_growth = 0;
};

// The bytes of the lines the events came from, newlines included.
size_t line_bytes(const EventList& events) {
    size_t bytes = 0;
    events.for_each([&](const Event& event, const std::shared_ptr<const void>&) {
        // Raw holds the line without its newline, hence the +1.
        bytes += event.text(EventField::Raw).bytes.size() + 1;
    });
    return bytes;
}

RetainedMemory retained_memory(const std::shared_ptr<const RunnerOptions>& opts) {
    // Returning free heap to the system first keeps the resident baseline low, so the growth
    // measured after the run reflects what the kept report holds.
    malloc_trim(0);
    reset_peak_rss();
    const long rss_before = rss_kib();
    const size_t heap_before = mallinfo2().uordblks;
    // The report stays alive in kept while resident and heap sizes are read; that is what makes
    // the growth the report's cost.
    auto kept = start_run(opts, request()).value()->wait_blocking();
    RetainedMemory memory;
    memory.rss_bytes = (rss_kib() - rss_before) * 1024.0;
    memory.heap_bytes = static_cast<double>(mallinfo2().uordblks - heap_before);
    memory.peak_rss_growth = (status_kib("VmHWM:") - rss_before) * 1024.0;
    // Counted after the measurements, so the work of line_bytes itself does not enter them.
    memory.line_bytes = static_cast<double>(line_bytes(kept->outcome.events));
    return memory;
}

void throughput(const std::string& agent, int events, int line) {
    // The agent reads the number of event lines and the bytes per line from its environment.
    auto opts = options(agent, {{"VQ_EVENTS", std::to_string(events)}, {"VQ_LINE", std::to_string(line)}});
    double best = 1e9, best_cpu = 0;
    size_t bytes = 0, count = 0;
    // Five runs are made. The fastest wall time and the CPU of that same run are reported, while
    // the counts come from the last run.
    for (int rep = 0; rep < 5; ++rep) {
        auto start = Clock::now();
        const double cpu = cpu_seconds();
        auto report = start_run(opts, request()).value()->wait_blocking();
        const double elapsed = seconds_since(start);
        if (elapsed < best) {
            best = elapsed;
            // CPU of this process only, which covers the runner's decoding and bookkeeping but not
            // the agent.
            best_cpu = cpu_seconds() - cpu;
        }
        count = report->outcome.events.size();
        bytes = line_bytes(report->outcome.events);
        if (report->error) std::fprintf(stderr, "FAIL: %s\n", report->error->message().c_str());
    }
    const RetainedMemory kept = retained_memory(opts);
    // For example, 100000 events in 0.25 s print 400000 events/s.
    std::printf("throughput line=%d: %zu events, %.1f MB in %.3f s: %.0f events/s, %.1f MB/s, "
                "%.2f s CPU; retained events cost %.2fx their line bytes (heap %.2fx, %.0f B/event)\n",
                line, count, bytes / 1e6, best, count / best, bytes / 1e6 / best, best_cpu,
                kept.rss_bytes / kept.line_bytes, kept.heap_bytes / kept.line_bytes,
                kept.heap_bytes / static_cast<double>(count));
}

// A few huge lines: the retained report must cost about its line bytes, not a multiple of
// them (escaped output is kept as written, and the events are spans of their lines).
void big_lines(const std::string& agent, size_t payload) {
    // Seven events, each with a payload of that size; main passes 32 MiB.
    auto opts = options(agent, {{"VQ_EVENTS", "7"}, {"VQ_PAYLOAD", std::to_string(payload)}});
    const RetainedMemory kept = retained_memory(opts);
    std::printf("big lines, payload %.0f MiB: %.1f MiB of lines retained in %.1f MiB resident "
                "(%.2fx), heap %.1f MiB (%.2fx), peak resident growth %.1f MiB\n",
                payload / 1048576.0, kept.line_bytes / 1048576.0, kept.rss_bytes / 1048576.0,
                kept.rss_bytes / kept.line_bytes, kept.heap_bytes / 1048576.0,
                kept.heap_bytes / kept.line_bytes, kept.peak_rss_growth / 1048576.0);
}

void launch(const std::string& agent, int runs) {
    auto opts = options(agent, {{"VQ_EVENTS", "0"}});
    // An untimed first run keeps first-use setup out of the rate.
    start_run(opts, request()).value()->wait_blocking();
    auto start = Clock::now();
    double cpu = cpu_seconds();
    for (int i = 0; i < runs; ++i) start_run(opts, request()).value()->wait_blocking();
    const double ours = runs / seconds_since(start);
    // Microseconds of this process's CPU per run.
    const double ours_cpu = (cpu_seconds() - cpu) / runs * 1e6;

    // The same program through bare posix_spawn + waitpid, with its stdin closed.
    std::vector<char*> argv{const_cast<char*>(agent.c_str()), nullptr};
    // Set in this process so that the spawned children inherit it through environ.
    setenv("VQ_EVENTS", "0", 1);
    start = Clock::now();
    for (int i = 0; i < runs; ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opens /dev/null as the child's descriptor 0, so its stdin reads end-of-file at once.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid;
        posix_spawn(&pid, agent.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status;
        waitpid(pid, &status, 0);
    }
    const double bare = runs / seconds_since(start);
    // Below 1x, the runner launches more slowly than bare spawning: 800 runs/s against 1000/s
    // prints 0.80x.
    std::printf("launch: %.0f runs/s (%.0f us CPU per run), bare posix_spawn+wait %.0f/s: %.2fx\n",
                ours, ours_cpu, bare, ours / bare);
}

void scale(const std::string& agent, int sessions) {
    // Forty events 25 ms apart keep each session running for at least about one second, long
    // enough for all sessions to be live together.
    auto opts = options(agent, {{"VQ_EVENTS", "40"}, {"VQ_DELAY_US", "25000"}, {"VQ_LINE", "200"}});
    start_run(opts, request()).value()->wait_blocking();
    const long rss_before = rss_kib();
    const size_t threads_before = thread_count();
    auto start = Clock::now();
    std::vector<SessionPtr> live;
    // Every session is started before any is drained, so the resident growth up to here is the
    // cost of the sessions live at once.
    for (int i = 0; i < sessions; ++i) live.push_back(start_run(opts, request()).value());
    const long rss_started = rss_kib();
    size_t most_threads = thread_count();
    size_t failures = 0;
    for (auto& s : live) {
        // Drains this session's events in order; the loop body is empty because only the draining
        // matters. Later sessions keep running meanwhile and may have finished before their turn
        // comes.
        while (auto e = s->next_event_blocking()) {
        }
        failures += s->wait_blocking()->error.has_value();
        // The thread count is sampled only after each session is drained, so the peak is the
        // highest of those samples.
        most_threads = std::max(most_threads, thread_count());
    }
    std::printf("scale %d sessions: drained in %.2f s, threads %zu (before %zu, runtime %u), "
                "%.1f KiB per live session, %zu failures\n",
                sessions, seconds_since(start), most_threads, threads_before, runtime_thread_count(),
                (rss_started - rss_before) / static_cast<double>(sessions), failures);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s EMIT_AGENT [throughput|big|launch|scale|all]\n", argv[0]);
        return 2;
    }
    const std::string agent = argv[1];
    // Without a second argument, every measurement runs.
    const std::string what = argc > 2 ? argv[2] : "all";
    if (what == "throughput" || what == "all") {
        throughput(agent, 100000, 200);
        throughput(agent, 100000, 4096);
    }
    if (what == "big" || what == "all") big_lines(agent, size_t{32} << 20);
    if (what == "launch" || what == "all") launch(agent, 1000);
    if (what == "scale" || what == "all") scale(agent, 256);
    return 0;
}
