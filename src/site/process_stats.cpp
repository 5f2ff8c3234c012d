// The process's figures from /proc/self/stat, its open descriptors, the boot time in /proc/stat
// and the descriptor limit, read at the moment of asking. Any thread.
#include "site/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace site {
namespace {

lib::Result<std::string> slurp(const char* path) {
  std::ifstream in(path);
  if (!in) return lib::fail(std::string("read ") + path + ": cannot open");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The space-separated fields of /proc/self/stat after the command name, which may itself hold
// spaces and parentheses: the first is field 3 (state).
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> out;
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    auto start = stat.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    stat.remove_prefix(start);
    auto end = std::min(stat.find_first_of(" \n"), stat.size());
    out.push_back(stat.substr(0, end));
    stat.remove_prefix(end);
  }
  return out;
}

double number(std::string_view s) {
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return static_cast<double>(v);
}

// Seconds since the epoch at which the machine booted.
double bootTime() {
  auto stat = slurp("/proc/stat");
  if (!stat) return 0;
  std::string_view rest = *stat;
  for (;;) {
    if (rest.starts_with("btime ")) {
      rest.remove_prefix(6);
      return number(rest.substr(0, rest.find('\n')));
    }
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return 0;
    rest.remove_prefix(nl + 1);
  }
}

double countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the listing's own descriptor
}

}  // namespace

lib::Result<ProcessStats> readProcessStats() {
  auto stat = slurp("/proc/self/stat");
  if (!stat) return lib::fail(stat.error());
  auto f = statFields(*stat);
  // Field N of proc(5) is f[N - 3]: utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (f.size() < 22) return lib::fail("read /proc/self/stat: too few fields");
  double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ProcessStats s;
  s.cpuSeconds = (number(f[11]) + number(f[12])) / ticks;
  s.startTimeSeconds = bootTime() + number(f[19]) / ticks;
  s.virtualBytes = number(f[20]);
  s.residentBytes = number(f[21]) * page;
  s.openFds = countOpenFds();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) s.maxFds = static_cast<double>(lim.rlim_cur);
  return s;
}

}  // namespace site
