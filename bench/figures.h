// What the benchmarks share: the rows of the suite's table, order statistics, and
// per-process figures read from /proc (CPU time, PSS, the process tree).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace parlowick::bench {

// One row of the table that bench/run_suite.sh prints: a line
// "BENCH-ROW|figure|value|goal|verdict" on standard output. Rows without a goal say "—".
void report_row(const std::string& figure, const std::string& value, const std::string& goal = "—",
                const std::string& verdict = "—");

// printf into a std::string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// The q-quantile (0..1) of `values` by nearest rank; 0 when empty.
double quantile(std::vector<double> values, double q);
inline double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

// Seconds of CPU (user + system) the process itself used, children not counted; 0 once gone.
double cpu_seconds(pid_t pid);
// Proportional set size in KiB (smaps_rollup); 0 once gone.
long pss_kib(pid_t pid);
// The process's command name (comm), or empty.
std::string command_name(pid_t pid);
// Every live descendant of `pid` (children, their children, ...).
std::vector<pid_t> descendants(pid_t pid);

// A process and its helpers (descendants except `excluded` command names, such as parec):
// CPU and PSS summed over all of them.
struct ProcessGroup {
  pid_t root;
  std::vector<std::string> excluded;
  std::vector<pid_t> members() const;
  double cpu_seconds() const;
  long pss_kib() const;
};

// Runs a benchmark's body. An exception is reported and ends it with status 1 once the
// stack has unwound, so that the child processes it started are stopped and reaped.
int run_reporting(int (*body)(int, char**), int argc, char** argv);

// Slope (per unit of x) of the least-squares line through the points; 0 with fewer than two.
double slope(const std::vector<double>& x, const std::vector<double>& y);

}  // namespace parlowick::bench
