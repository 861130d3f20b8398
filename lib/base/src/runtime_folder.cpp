/*
 * Picks the folder for this account's run-time files and closes it to other accounts. The place
 * depends on the environment, the account record and the state of the file system, and is worked
 * out afresh on each request. The folder is then created or tightened where needed, or an error
 * tells the user what to do about it.
 */
#include "zx/base/runtime_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zx/base/atomic_file.h"

namespace zx {
namespace {

constexpr const char* kWhatToDo =
    "remove it, or set XDG_RUNTIME_DIR to a folder of your own with mode 0700";

// HOME counts only as an absolute path; otherwise the effective user's account record decides, and
// "/" is the last resort.
std::string Home() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir == '/')
    return found->pw_dir;
  return "/";
}

std::string Mode(mode_t mode) {
  // Four octal digits and the terminator fit: the mask drops the file type, so 040755 becomes
  // "0755".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A folder of its own, of this account, closed to every other one.
bool IsPrivate(const char* dir) {
  struct stat st {};
  return ::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::string RuntimeFolderPlace() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A runtime folder that is relative, a link, another account's or open to others is passed over
  // without an error, and the home folder is used.
  if (runtime && *runtime == '/' && IsPrivate(runtime)) return std::string(runtime) + "/zephranox";
  std::string home = Home();
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  // A home of "/" becomes empty here, so the path starts with "/.cache" and not "//.cache".
  return (home == "/" ? "" : home) + "/.cache/zephranox/run";
}

Result<std::string> PrivateRuntimeFolder() {
  std::string dir = RuntimeFolderPlace();
  if (auto st = PrivateFolder(dir); !st) return st.error();
  return dir;
}

Status PrivateFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = MakeDirs(dir, 0700); !made)
      return Error("the folder " + dir + " cannot be made (" + made.error().what() +
                   "): make it with mode 0700, or set XDG_RUNTIME_DIR to a folder of your own "
                   "with mode 0700");
  }
  // Looks again, since the folder may have just been made. lstat does not follow a link, so a link
  // in the folder's place fails the next check.
  if (::lstat(dir.c_str(), &st) != 0)
    return Error("the folder " + dir + " cannot be read: " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode))
    return Error("the folder " + dir + " is not private: it is a link or a file, not a folder; " +
                 kWhatToDo);
  if (st.st_uid != ::geteuid())
    return Error("the folder " + dir + " is not private: it belongs to another account (uid " +
                 std::to_string(st.st_uid) + "); " + kWhatToDo);
  // Ours but open to others (made under another umask): close it.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Error("the folder " + dir + " is not private: other accounts may enter it (mode " +
                 Mode(st.st_mode) + ") and it cannot be closed to them (" + std::strerror(errno) +
                 "); make it 0700, or set XDG_RUNTIME_DIR to a folder of your own with mode 0700");
  return Ok();
}

}  // namespace zx
