/*
 * Prints benchmark results as table rows and measures processes through /proc. stat_fields splits
 * one stat line for both the CPU reading and the parent lookup, descendants turns those parent
 * links into a tree walk, and ProcessGroup sums CPU or memory over the tree it finds anew on each
 * call. No state is kept between calls, so usage over a period is the difference of two readings.
 */
#include "figures.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace parlowick::bench {

void report_row(const std::string& figure, const std::string& value, const std::string& goal,
                const std::string& verdict) {
  std::printf("BENCH-ROW|%s|%s|%s|%s\n", figure.c_str(), value.c_str(), goal.c_str(), verdict.c_str());
  std::fflush(stdout);
}

std::string format(const char* pattern, ...) {
  // Longer results are cut to 511 characters plus the terminator.
  char buffer[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return buffer;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds down, so four values at q = 0.5 give index 2, the third smallest. At q = 1 the rank
  // equals the size, and the clamp below picks the last value.
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, rank)];
}

namespace {

// The fields of /proc/PID/stat after the command name, which may hold spaces.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  // Searches from the end because the command name may itself contain a closing parenthesis.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // fields[0] is the state (field 3 of stat)
}

}  // namespace

double cpu_seconds(pid_t pid) {
  const auto f = stat_fields(pid);
  if (f.size() < 13) return 0;
  // utime and stime: fields 14 and 15 of stat.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  return 0;
}

std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> descendants(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t child = std::stoi(name);
    const auto f = stat_fields(child);
    // f[1] is the parent's pid. A process that vanished during the scan has no fields and is
    // skipped.
    if (f.size() > 1) children.emplace(std::stoi(f[1]), child);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

std::vector<pid_t> ProcessGroup::members() const {
  // The root counts even if its name is excluded. Leaving out a helper does not leave out that
  // helper's own children.
  std::vector<pid_t> all{root};
  for (pid_t p : descendants(root)) {
    const std::string name = command_name(p);
    if (std::find(excluded.begin(), excluded.end(), name) == excluded.end()) all.push_back(p);
  }
  return all;
}

double ProcessGroup::cpu_seconds() const {
  double sum = 0;
  // The bench:: prefix is needed, as the member of the same name hides the free function.
  for (pid_t p : members()) sum += bench::cpu_seconds(p);
  return sum;
}

long ProcessGroup::pss_kib() const {
  long sum = 0;
  for (pid_t p : members()) sum += bench::pss_kib(p);
  return sum;
}

int run_reporting(int (*body)(int, char**), int argc, char** argv) {
  try {
    return body(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
}

double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = std::min(x.size(), y.size());
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < n; ++i) num += (x[i] - mx) * (y[i] - my), den += (x[i] - mx) * (x[i] - mx);
  // Equal x values make the denominator zero. Points (0,1), (1,3), (2,5) give 4 / 2 = 2.
  return den == 0 ? 0 : num / den;
}

}  // namespace parlowick::bench
