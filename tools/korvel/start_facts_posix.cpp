#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "start_facts.h"
#include "start_log.h"

namespace zivedi::korvel {

StartFacts ReadStartFacts(int argc, char** argv) {
  StartFacts facts;
  for (int i = 0; i < argc; ++i) facts.args.emplace_back(argv[i]);
  facts.command_line = JoinCommandLine(facts.args);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) facts.path.assign(self, static_cast<std::size_t>(n));
  facts.pid = std::to_string(::getpid());
  facts.session = std::to_string(::getsid(0));
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) {
    facts.account = "uid " + std::to_string(::geteuid());
    facts.environment_problem = "uid " + std::to_string(::geteuid()) + " has no account";
    return facts;
  }
  facts.account = pw->pw_name;
  const struct {
    const char* name;
    std::string want;
  } expected[] = {{"USERNAME", pw->pw_name}, {"USER", pw->pw_name}, {"LOGNAME", pw->pw_name},
                  {"HOME", pw->pw_dir},      {"USERPROFILE", pw->pw_dir}};
  for (const auto& e : expected) {
    const char* got = std::getenv(e.name);
    if (got && e.want == got) continue;
    if (!facts.environment_problem.empty()) facts.environment_problem += ", ";
    facts.environment_problem += std::string(e.name) + (got ? "=" + std::string(got) : " unset") +
                                 ", not " + e.want;
  }
  return facts;
}

bool AppendLine(const std::string& path, const std::string& line, std::string* why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  // O_APPEND: one write is one line even when several starts write at once.
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    *why = n < 0 ? std::strerror(err) : "short write";
    return false;
  }
  return true;
}

}  // namespace zivedi::korvel
