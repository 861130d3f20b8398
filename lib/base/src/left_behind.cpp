#include "zx/base/left_behind.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "zx/base/atomic_file.h"
#include "zx/base/runtime_folder.h"

namespace zx {
namespace {

struct Stat {
  long group = 0;
  long session = 0;
  std::string start;  // clock ticks since boot, as text
  bool live = false;  // not a zombie
};

// What /proc says of `pid`: "pid (comm) state ppid pgrp session ... starttime (22nd field)".
std::optional<Stat> ReadStat(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  if (fields.size() < 20) return std::nullopt;
  Stat s;
  s.group = std::strtol(fields[2].c_str(), nullptr, 10);
  s.session = std::strtol(fields[3].c_str(), nullptr, 10);
  s.start = fields[19];
  s.live = fields[0] != "Z" && fields[0] != "X";
  return s;
}

// The live processes of the group or the session `id`.
std::vector<pid_t> Members(long id) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto s = ReadStat(e->d_name);
    if (s && s->live && (s->group == id || s->session == id))
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

bool Running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string RecordName(pid_t owner, pid_t session) {
  return std::to_string(owner) + "-" + std::to_string(session);
}

}  // namespace

Status RecordLeader(const std::string& root, pid_t leader) {
  if (auto st = PrivateFolder(root); !st) return st.error().Wrap("recording a child process");
  auto stat = ReadStat(std::to_string(leader));
  if (!stat)
    return Error("recording a child process: process " + std::to_string(leader) + " is gone");
  return WriteFileAtomic(root + "/" + RecordName(::getpid(), leader), stat->start + "\n",
                         {.mode = 0600, .force_mode = true});
}

void ForgetLeader(const std::string& root, pid_t leader) {
  std::error_code ec;
  std::filesystem::remove(root + "/" + RecordName(::getpid(), leader), ec);
}

size_t EndLeftBehind(const std::string& root, std::chrono::milliseconds grace) {
  std::vector<long> ended;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long owner = std::strtol(name.c_str(), &end, 10);
    if (owner <= 0 || *end != '-') continue;
    const long sid = std::strtol(end + 1, &end, 10);
    if (sid <= 1 || *end != '\0') continue;
    if (Running(static_cast<pid_t>(owner))) continue;
    auto recorded = ReadFile(entry.path().string());
    std::error_code rm;
    std::filesystem::remove(entry.path(), rm);
    if (!recorded) continue;
    std::string start = *recorded;
    while (!start.empty() && (start.back() == '\n' || start.back() == ' ')) start.pop_back();
    // While a process of the group or session lives, the kernel gives its id to no new process: a
    // leader that runs under it with another start time is another process's.
    if (auto leader = ReadStat(std::to_string(sid)); leader && leader->start != start) continue;
    auto members = Members(sid);
    if (members.empty()) continue;
    for (pid_t p : members) {
      ::kill(p, SIGHUP);
      ::kill(p, SIGTERM);
      ::kill(p, SIGCONT);
    }
    ended.push_back(sid);
  }
  if (ended.empty()) return 0;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto any_left = [&] {
    for (long sid : ended)
      if (!Members(sid).empty()) return true;
    return false;
  };
  while (any_left() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A member may fork while it is being killed; its child joins the session and is seen on the
  // next pass.
  for (int pass = 0; pass < 100 && any_left(); ++pass) {
    for (long sid : ended)
      for (pid_t p : Members(sid)) ::kill(p, SIGKILL);
    std::this_thread::yield();
  }
  return ended.size();
}

}  // namespace zx
