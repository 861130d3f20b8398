/*
 * Gives a test a throwaway home by changing the process-wide environment; where several objects
 * exist at once they must end in reverse order, as each destructor restores the HOME its
 * constructor found.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zx::kube::testing {

// A private folder, set as HOME for the test's lifetime and removed afterwards.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/zx-kube-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("HOME");
    // getenv returns null for an unset variable, which a std::string cannot be built from.
    old_home_ = old ? old : "";
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("KUBECONFIG");
  }
  ~TempHome() {
    ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::string Write(const std::string& name, const std::string& text, int mode = 0600) const {
    auto p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    // Set after the text is written, so even a mode of 0400 works.
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
    return p.string();
  }

 private:
  std::filesystem::path dir_;
  std::string old_home_;
};

}  // namespace zx::kube::testing
