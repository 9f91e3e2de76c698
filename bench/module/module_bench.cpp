// The running module in a sandbox machine root: a notification written by zivedi-monitor until
// zivedi-korvel (the download manager) has logged its start, against posix_spawn of the same
// zivedi-korvel with the same command line, interleaved; the process snapshot's cost per process
// with 50 and 500 more processes; then a soak over 8 connections. All of it runs in a pid
// namespace of its own, so that the snapshot the module takes sees the benchmark's processes
// only, whatever else the machine runs.
//   bench-module [--repetitions N] [--idle SECONDS] [--soak N]
// (defaults 200, 60 and 100000, or ZIVEDI_BENCH_MODULE_REPETITIONS, _IDLE, _SOAK; 0 skips a
// part). The soak launches one process per
// notification, so its time is the launch rate's: tens of minutes for the default here.
// The tools are taken from this program's own folder; the machine root is a fresh temporary
// folder, whatever ZIVEDI_ROOT says.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console_session.h"
#include "os/process.h"
#include "os/token.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string g_bin, g_work;
pid_t g_shell = 0;

// Says what failed and shows what the programs printed.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench-module: %s\n", what.c_str());
  if (!g_work.empty()) {
    const std::string show = "for f in '" + g_work + "'/*.txt; do echo \"--- $f\"; tail -20 \"$f\"; done >&2";
    if (std::system(show.c_str()) != 0) std::fprintf(stderr, "(the outputs could not be shown)\n");
  }
  std::exit(1);
}
std::vector<pid_t> g_children;

void KillChildren() {
  for (pid_t p : g_children) ::kill(p, SIGKILL);
  for (pid_t p : g_children) ::waitpid(p, nullptr, 0);
  g_children.clear();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) Die("cannot write " + path);
}

void Copy(const std::string& from, const std::string& to, mode_t mode) {
  Write(to, Slurp(from));
  ::chmod(to.c_str(), mode);
}

// The download manager's log, empty: the console user's (nobody's), for it to write in the
// root-owned installation folder.
void EmptyKorvelLog(const std::string& path) {
  Write(path, "");
  if (::chown(path.c_str(), 65534, 65534) != 0) Die("chown " + path);
}

// Runs ARGV with standard input from IN (-1: /dev/null) and output to OUT (empty: /dev/null).
pid_t Spawn(const std::vector<std::string>& argv, int in, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  const std::string sink = out.empty() ? "/dev/null" : out;
  posix_spawn_file_actions_addopen(&fa, 1, sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int RunToEnd(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv, -1, "");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (bounded) until FILE holds TEXT; returns the file.
std::string WaitFor(const std::string& file, const std::string& text, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    std::string s = Slurp(file);
    if (s.find(text) != std::string::npos) return s;
    if (Clock::now() > end) Die("waited " + std::to_string(seconds) + " s for \"" + text + "\" in " + file + ":\n" + s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Counts the lines of the download manager's log as it grows, woken by inotify.
class LogWatch {
 public:
  explicit LogWatch(std::string path) : path_(std::move(path)) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const std::string dir = path_.substr(0, path_.rfind('/'));
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_CREATE) < 0) {
      Die("inotify on " + dir + ": " + std::strerror(errno));
    }
    Catch();
  }
  std::size_t lines() const { return lines_; }
  const std::string& last() const { return last_; }

  // Waits until the log has at least N lines; false after MS without.
  bool WaitLines(std::size_t n, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      Catch();
      if (lines_ >= n) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      char buf[4096];
      while (::read(fd_, buf, sizeof buf) > 0) {
      }
    }
  }

 private:
  void Catch() {
    const int f = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return;
    ::lseek(f, static_cast<off_t>(offset_), SEEK_SET);
    char buf[65536];
    ssize_t got;
    while ((got = ::read(f, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < got; ++i) {
        if (buf[i] == '\n') {
          ++lines_;
          last_ = partial_;
          partial_.clear();
        } else if (partial_.size() < 65536) {
          partial_ += buf[i];
        }
      }
      offset_ += static_cast<std::size_t>(got);
    }
    ::close(f);
  }
  std::string path_;
  int fd_ = -1;
  std::size_t offset_ = 0, lines_ = 0;
  std::string partial_, last_;
};

struct Proc {
  pid_t pid = 0;
  int in = -1;  // the write end of its standard input
  std::string out;
};

Proc StartWithInput(const std::vector<std::string>& argv, const std::string& out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) Die("pipe");
  Proc proc;
  proc.pid = Spawn(argv, p[0], out);
  ::close(p[0]);
  proc.in = p[1];
  proc.out = out;
  g_children.push_back(proc.pid);
  return proc;
}

void Stop(Proc& p) {
  if (p.in >= 0) ::close(p.in);
  p.in = -1;
  ::kill(p.pid, SIGTERM);
  ::waitpid(p.pid, nullptr, 0);
  g_children.erase(std::remove(g_children.begin(), g_children.end(), p.pid), g_children.end());
}

void WriteAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) Die("write to the monitor: " + std::string(std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
}

const char kSubscription[] = "subscription: session: ";

Proc StartMonitor(const std::string& name, int connections) {
  Proc m = StartWithInput({g_bin + "/zivedi-monitor", "--connections", std::to_string(connections)},
                          g_work + "/" + name + ".monitor.txt");
  WaitFor(m.out, "zivedi-monitor: ready, serving", 60);
  return m;
}

Proc StartHost(const std::string& name, const Proc& monitor) {
  Proc h = StartWithInput({g_work + "/host/zivedi-host"}, g_work + "/" + name + ".host.txt");
  WaitFor(h.out, "Start returned 0", 30);
  WaitFor(monitor.out, kSubscription, 30);  // the channel is announced before the subscription
  return h;
}

// The host's resident set (kB), threads and descriptors.
struct Usage {
  long rss_kb = 0, threads = 0, fds = 0;
};
Usage UsageOf(pid_t pid) {
  Usage u;
  std::istringstream s(Slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(s, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) u.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  return u;
}

// The command line a logged start was given, split as the launch splits it (no spaces inside
// an argument here but the quoted path's).
std::vector<std::string> CommandLineOf(const std::string& line) {
  const std::string key = "\tcommand_line=";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) Die("no command line in the log line: " + line);
  const std::size_t end = line.find('\t', at + 1);
  std::string cl = line.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  std::vector<std::string> argv;
  std::size_t i = 0;
  while (i < cl.size()) {
    if (cl[i] == ' ') { ++i; continue; }
    if (cl[i] == '"') {
      const std::size_t q = cl.find('"', i + 1);
      argv.push_back(cl.substr(i + 1, q - i - 1));
      i = q == std::string::npos ? cl.size() : q + 1;
    } else {
      const std::size_t sp = cl.find(' ', i);
      argv.push_back(cl.substr(i, sp - i));
      i = sp == std::string::npos ? cl.size() : sp;
    }
  }
  return argv;
}

std::size_t ProcessCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] >= '0' && e->d_name[0] <= '9';
    ::closedir(d);
  }
  return n;
}

std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The launch as the module makes it (the shell's token, its environment), from this small
// process: what the os layer's launch costs without the host around it.
void LaunchAsShell(const std::vector<std::string>& argv) {
  os::UniqueHandle shell = os::OpenProcess(os::kProcessAllAccess, false, static_cast<std::uint32_t>(g_shell));
  os::UniqueHandle token, primary;
  std::u16string environment;
  if (!shell.valid() || !os::OpenProcessToken(shell.get(), os::kTokenAllAccess, &token) ||
      !os::DuplicateTokenEx(token.get(), os::kTokenAllAccess, os::kSecurityImpersonation,
                            os::TokenType::kPrimary, &primary) ||
      !os::CreateEnvironmentBlock(&environment, primary.get(), true)) {
    Die("the shell's token could not be taken");
  }
  std::u16string command_line = u"\"" + Widen(argv[0]) + u"\"";
  for (std::size_t i = 1; i < argv.size(); ++i) command_line += u" " + Widen(argv[i]);
  os::StartupInfo startup;
  startup.desktop = u"winsta0\\default";
  startup.use_show_window = true;
  startup.show_window = 5;
  os::ProcessInformation started;
  if (!os::CreateProcessAsUser(primary.get(), Widen(argv[0]), command_line,
                               os::kCreateUnicodeEnvironment | os::kNormalPriorityClass | os::kCreateNewConsole,
                               &environment, startup, &started)) {
    Die("CreateProcessAsUser failed");
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void SetUpMachineRoot() {
  char tmpl[] = "/tmp/zivedi-bench-module-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp");
  g_work = tmpl;
  ::chmod(g_work.c_str(), 0755);
  ::setenv("ZIVEDI_ROOT", (g_work + "/root").c_str(), 1);
  ::unsetenv("http_proxy"); ::unsetenv("HTTP_PROXY"); ::unsetenv("no_proxy"); ::unsetenv("NO_PROXY");

  const std::string install = g_work + "/korvel";
  // Installed as an installation is: root's, 0755 (the launch refuses a program others could
  // replace).
  ::mkdir(install.c_str(), 0755);
  ::chmod(install.c_str(), 0755);
  ::mkdir((install + "/BHO").c_str(), 0755);
  Copy(g_bin + "/zivedi-korvel", install + "/korvel.exe", 0755);
  EmptyKorvelLog(install + "/zivedi-korvel.log");
  Write(install + "/Korvel.exe", "registered\n");
  Write(install + "/BHO/config.ini",
        "[Monitor]\r\nConfigBrowsers=chrome||\r\nFilterSitesForUI=*.mail.example||\r\n");
  const std::string key = "HKLM\\SOFTWARE\\Korvel Network\\KorvelOem\\korvel_backwnd";
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Version", "7.0.0.1"}, {"LowPath", install}, {"Path", install + "/Korvel.exe"}}) {
    if (RunToEnd({g_bin + "/zivedi-reg", "add", key, "/v", name, "/d", value, "/f"}) != 0) {
      Die("zivedi-reg add " + name + " failed");
    }
  }

  const std::string drive = g_work + "/root/drive_c/zivedi-bench";
  RunToEnd({"/bin/mkdir", "-p", drive});
  Write(drive + "/chrome.exe", "chrome\n");
  const std::string docs = g_work + "/docs";
  ::mkdir(docs.c_str(), 0755);
  Write(docs + "/ZIVEDIConfig_7.0.0.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<ZIVEDIConfig>
  <filters>
    <mimelist><mime>application/zip</mime></mimelist>
    <extblacklist><ext>.exe</ext></extblacklist>
    <minsize>1024</minsize>
  </filters>
  <browsers><browser>chrome</browser></browsers>
  <fields><field>url</field><field>processname</field></fields>
  <suburlfilters><browser name="chrome"><filter>/download?</filter></browser></suburlfilters>
</ZIVEDIConfig>
)");
  Write(docs + "/BrowserConfig_7.0.0.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<browserconfig><browsers><browser><name>"
        "chrome</name><type>appPath</type><proName>chrome.exe</proName><guid>"
        "{5A1B2C3D-AAAA-4BBB-8CCC-0123456789EF}</guid><filePath>zivedi-bench\\chrome.exe"
        "</filePath></browser></browsers></browserconfig>\n");

  // The configuration and statistics server.
  const pid_t server = Spawn({g_bin + "/zivedi-server", "--address", "auto", "--root", docs}, -1,
                             g_work + "/server.txt");
  g_children.push_back(server);
  const std::string said = WaitFor(g_work + "/server.txt", "zivedi-server: ready on ", 30);
  const std::size_t at = said.find("ready on ") + 9;
  const std::string address = said.substr(at, said.find(' ', at) - at);
  ::setenv("ZIVEDI_CONFIG_HOST", address.c_str(), 1);
  ::setenv("ZIVEDI_STAT_HOST", address.c_str(), 1);

  // The console user's shell: this program as explorer.exe, nobody, in a session of its own,
  // living until its standard input closes.
  const std::string shell_dir = g_work + "/shell";
  ::mkdir(shell_dir.c_str(), 0755);
  Copy("/proc/self/exe", shell_dir + "/explorer.exe", 0755);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) Die("pipe");
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::dup2(p[0], 0);
    ::setsid();
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(126);
    const std::string exe = shell_dir + "/explorer.exe";
    ::execl(exe.c_str(), exe.c_str(), "--shell", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(p[0]);
  g_children.push_back(shell);
  g_shell = shell;
  // Named the console session once it runs as nobody.
  for (int i = 0; i < 1000 && zivedi::testing::ConsoleRecordOf(shell).find(" 65534\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!zivedi::testing::MakeConsoleSession(g_work + "/root", shell) ||
      zivedi::testing::ConsoleRecordOf(shell).find(" 65534\n") == std::string::npos) {
    Die("the shell did not run as nobody within 10 s");
  }

  const std::string host = g_work + "/host";
  ::mkdir(host.c_str(), 0755);
  Copy(g_bin + "/zivedi-host", host + "/zivedi-host", 0755);
  Copy(g_bin + "/libZIVEDIDownload.so", host + "/libZIVEDIDownload.so", 0755);
}

// (a) One notification at a time through the module, against the same start from here.
void Latency(int repetitions) {
  const std::string log = g_work + "/korvel/zivedi-korvel.log";
  Proc monitor = StartMonitor("latency", 1);
  Proc host = StartHost("latency", monitor);
  LogWatch watch(log);
  const std::string text = "url: http://example.com/file.zip\\r\\nprocessname: chrome.exe\\r\\n";
  // The first start creates the log as the console user, and gives the command line.
  WriteAll(monitor.in, text + "\n");
  if (!watch.WaitLines(1, 30000)) Die("the first notification did not start the download manager");
  const std::vector<std::string> argv = CommandLineOf(watch.last());

  std::vector<double> module_us, spawn_log_us, spawn_exit_us, snapshot_us, delivered_us, os_launch_us, os_return_us;
  LogWatch host_out(host.out);  // the host prints "CallBackFunc" once the module has the packet
  for (int i = 0; i < repetitions; ++i) {
    for (int order = 0; order < 2; ++order) {
      const bool module_first = (i % 2) == 0;
      if ((order == 0) == module_first) {
        const std::size_t want = watch.lines() + 1;
        host_out.WaitLines(0, 0);
        const std::size_t printed = host_out.lines() + 1;
        const auto t0 = Clock::now();
        WriteAll(monitor.in, text + "\n");
        if (!host_out.WaitLines(printed, 10000)) Die("notification " + std::to_string(i) + " did not reach the module within 10 s");
        delivered_us.push_back(Us(Clock::now() - t0));
        if (!watch.WaitLines(want, 10000)) Die("notification " + std::to_string(i) + " did not start the download manager within 10 s");
        module_us.push_back(Us(Clock::now() - t0));
      } else {
        const std::size_t want = watch.lines() + 1;
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const auto t0 = Clock::now();
        pid_t pid = 0;
        if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) Die("posix_spawn");
        if (!watch.WaitLines(want, 10000)) Die("the spawned download manager did not log within 10 s");
        const auto t1 = Clock::now();
        ::waitpid(pid, nullptr, 0);
        const auto t2 = Clock::now();
        spawn_log_us.push_back(Us(t1 - t0));
        spawn_exit_us.push_back(Us(t2 - t0));
      }
    }
    {
      const std::size_t want = watch.lines() + 1;
      const auto t0 = Clock::now();
      LaunchAsShell(argv);
      os_return_us.push_back(Us(Clock::now() - t0));
      if (!watch.WaitLines(want, 10000)) Die("the launch as the shell did not log within 10 s");
      os_launch_us.push_back(Us(Clock::now() - t0));
    }
    // The ended launches, which are ours to reap (see main).
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // What the module does per notification before it launches: a snapshot of every process.
    const auto t0 = Clock::now();
    os::UniqueHandle snapshot = os::CreateProcessSnapshot();
    snapshot_us.push_back(Us(Clock::now() - t0));
  }
  const double m = Median(module_us), a = Median(spawn_log_us), e = Median(spawn_exit_us);
  std::printf("notification -> download manager logged, %d repetitions each, interleaved (median):\n", repetitions);
  std::printf("  module:                 %9.1f us\n", m);
  std::printf("  posix_spawn -> logged:  %9.1f us\n", a);
  std::printf("  posix_spawn + wait:     %9.1f us\n", e);
  std::printf("  of it, to the module's callback: %9.1f us\n", Median(delivered_us));
  std::printf("  os layer launch as the shell, from here -> logged: %9.1f us\n", Median(os_launch_us));
  std::printf("    of it, until CreateProcessAsUser returned: %9.1f us\n", Median(os_return_us));
  std::printf("  of it, process snapshot: %9.1f us (%zu processes on this machine)\n",
              Median(snapshot_us), ProcessCount());
  std::printf("module / posix_spawn (to the log line) (median): %.3f (target <= 1.50) %s\n", m / a,
              m / a <= 1.50 ? "ok" : "ABOVE");
  std::printf("module / posix_spawn+wait (median): %.3f\n", m / e);
  std::fflush(stdout);
  Stop(host);
  Stop(monitor);
}

// (b) The snapshot the module takes per notification, with the benchmark's own processes and
// with 50 and 500 more (idle copies of this program): its cost per process, so that its growth
// with the number of processes shows.
void SnapshotGrowth(int repetitions) {
  int hold[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) Die("pipe");
  std::vector<pid_t> extra;
  double base_us = 0;
  std::size_t base_count = 0;
  std::printf("process snapshot, %d repetitions each (median):\n", repetitions);
  for (const std::size_t more : {std::size_t{0}, std::size_t{50}, std::size_t{500}}) {
    while (extra.size() < more) {
      const pid_t child = ::fork();
      if (child < 0) Die("fork: " + std::string(std::strerror(errno)));
      if (child == 0) {
        ::close(hold[1]);
        char c;
        while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
      }
      extra.push_back(child);
      g_children.push_back(child);
    }
    std::vector<double> us;
    for (int i = 0; i < repetitions; ++i) {
      const auto t0 = Clock::now();
      os::UniqueHandle snapshot = os::CreateProcessSnapshot();
      us.push_back(Us(Clock::now() - t0));
      if (!snapshot.valid()) Die("CreateProcessSnapshot failed");
    }
    const double t = Median(us);
    const std::size_t count = ProcessCount();
    std::printf("  %4zu processes (%3zu more): %9.1f us, %.2f us per process", count, more, t,
                t / static_cast<double>(count));
    if (more == 0) {
      base_us = t;
      base_count = count;
      std::printf("\n");
    } else {
      std::printf(", %.2f us per added process\n",
                  (t - base_us) / static_cast<double>(count - base_count));
    }
  }
  ::close(hold[0]);
  ::close(hold[1]);  // the idle copies end
  for (pid_t p : extra) {
    ::waitpid(p, nullptr, 0);
    g_children.erase(std::remove(g_children.begin(), g_children.end(), p), g_children.end());
  }
  std::fflush(stdout);
}

// The benchmark as the first process of a new pid namespace with its own /proc; this process
// waits for it and ends as it does. Where no namespace can be made (a container without the
// right), the benchmark runs among the machine's processes and says so.
void EnterPidNamespace() {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    std::printf("bench-module: no pid namespace of its own (%s): the module's snapshot sees every"
                " process of the machine\n", std::strerror(errno));
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return;
  }
  std::fflush(stdout);
  const pid_t init = ::fork();
  if (init < 0) Die("fork: " + std::string(std::strerror(errno)));
  if (init > 0) {
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  // A namespace's first process takes only the signals it handles: Ctrl-C and the like end it
  // as they would end any process, and its end ends every process of the namespace.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, [](int) { _exit(1); });
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    Die("cannot mount the namespace's /proc: " + std::string(std::strerror(errno)));
  }
}

// (c) COUNT notifications over 8 connections, the download manager exiting at once.
void Soak(long count) {
  constexpr int kConnections = 8;
  const std::string log = g_work + "/korvel/zivedi-korvel.log";
  EmptyKorvelLog(log);
  LogWatch watch(log);
  Proc monitor = StartMonitor("soak", kConnections);
  Proc host = StartHost("soak", monitor);
  const long lines = (count + kConnections - 1) / kConnections;
  const long total = lines * kConnections;
  const std::size_t warm = static_cast<std::size_t>(std::min<long>(1000, total));
  std::string batch;
  for (long i = 0; i < lines; ++i) {
    batch += "url: http://example.com/" + std::to_string(i) + ".zip\\r\\nprocessname: chrome.exe\n";
  }
  const auto t0 = Clock::now();
  // Written from a thread: the monitor may take standard input slower than this writes.
  std::thread writer([&] { WriteAll(monitor.in, batch); });
  if (!watch.WaitLines(warm, 60000)) Die("the first " + std::to_string(warm) + " starts did not come within 60 s");
  const Usage first = UsageOf(host.pid);
  // Lost ones never come: the wait ends once nothing came for 30 s.
  while (watch.lines() < static_cast<std::size_t>(total)) {
    if (!watch.WaitLines(watch.lines() + 1, 30000)) break;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  const std::size_t arrived = watch.lines();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  // Let the module settle (its last launches' handles and the statistics sent).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Usage after = UsageOf(host.pid);
  const std::size_t seen = watch.lines();
  std::printf("soak: %ld notifications over %d connections (%ld lines each sent on every one)\n",
              total, kConnections, lines);
  std::printf("  launched (log lines): %zu of %ld, lost %ld, %.1f s, %.0f notifications/s\n", seen,
              total, total - static_cast<long>(seen), secs, static_cast<double>(arrived) / secs);
  std::printf("  host after %zu: RSS %ld kB, %ld threads, %ld descriptors\n", warm, first.rss_kb,
              first.threads, first.fds);
  std::printf("  host after all: RSS %ld kB, %ld threads, %ld descriptors\n", after.rss_kb,
              after.threads, after.fds);
  const long growth = after.rss_kb - first.rss_kb;
  std::printf("  RSS growth %ld kB (target <= 2048) %s; threads %+ld %s; descriptors %+ld %s\n",
              growth, growth <= 2048 ? "ok" : "ABOVE", after.threads - first.threads,
              after.threads <= first.threads ? "ok" : "GREW", after.fds - first.fds,
              after.fds <= first.fds ? "ok" : "GREW");
  std::printf("  none lost: %s\n", static_cast<long>(seen) == total ? "ok" : "LOST");
  std::fflush(stdout);
  Stop(host);
  Stop(monitor);
}

// The host's CPU time (ns) over all its threads, from the scheduler's own accounting.
long long CpuNs(pid_t pid) {
  long long ns = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ns += std::atoll(Slurp(tasks + "/" + e->d_name + "/schedstat").c_str());
    }
    ::closedir(d);
  }
  return ns;
}

// The module's CPU time while idle for SECONDS after start-up (nothing notified, no signal).
void Idle(int seconds) {
  Proc monitor = StartMonitor("idle", 1);
  Proc host = StartHost("idle", monitor);
  // The start-up's statistics and document fetches settle first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long long before = CpuNs(host.pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long used = CpuNs(host.pid) - before;
  // The start-up's own figure shows the counter works.
  std::printf("idle: host CPU time over %d s after start-up: %.3f ms (target < 10 ms) %s"
              " (start-up itself: %.3f ms)\n", seconds, static_cast<double>(used) / 1e6,
              used < 10000000 ? "ok" : "ABOVE", static_cast<double>(before) / 1e6);
  std::fflush(stdout);
  Stop(host);
  Stop(monitor);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--shell") == 0) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  // ./run bench hands every benchmark the same options: the counts also come from there.
  auto from_env = [](const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
  };
  int repetitions = static_cast<int>(from_env("ZIVEDI_BENCH_MODULE_REPETITIONS", 200));
  long soak = from_env("ZIVEDI_BENCH_MODULE_SOAK", 100000);
  int idle = static_cast<int>(from_env("ZIVEDI_BENCH_MODULE_IDLE", 60));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--repetitions" && i + 1 < argc) {
      repetitions = std::atoi(argv[++i]);
    } else if (a == "--soak" && i + 1 < argc) {
      soak = std::atol(argv[++i]);
    } else if (a == "--idle" && i + 1 < argc) {
      idle = std::atoi(argv[++i]);
    } else if (a.rfind("--benchmark", 0) == 0) {
      // The other benchmarks' options, from ./run bench: not ours.
    } else {
      Die("usage: bench-module [--repetitions N] [--soak N] [--idle SECONDS]");
    }
  }
  if (::geteuid() != 0) {
    std::printf("bench-module: skipped (the console user's shell is started as nobody: needs root)\n");
    return 0;
  }
  EnterPidNamespace();
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Die("cannot read /proc/self/exe");
  self[n] = '\0';
  g_bin = std::string(self, static_cast<std::size_t>(n));
  g_bin = g_bin.substr(0, g_bin.rfind('/'));
  std::atexit([] {
    KillChildren();
    if (!g_work.empty()) RunToEnd({"/bin/rm", "-rf", g_work});
  });
  // The download managers the module starts are nobody's children: they come to this program,
  // the namespace's first process (or its subreaper), which reaps them, so that they do not pile
  // up as zombies and swell every snapshot.
  SetUpMachineRoot();
  if (repetitions > 0) Latency(repetitions);
  if (repetitions > 0) SnapshotGrowth(repetitions);
  if (idle > 0) Idle(idle);
  if (soak > 0) Soak(soak);
  return 0;
}
