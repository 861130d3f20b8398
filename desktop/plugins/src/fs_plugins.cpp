// File access within the path scope, and the path helpers.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <boost/json.hpp>

#include "zx/base/atomic_file.h"
#include "zx/desktop/plugins/plugins.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

json::object Options(const json::object& args) {
  const auto* o = Arg(args, "options");
  return o && o->is_object() ? o->as_object() : json::object();
}

bool Flag(const json::object& o, std::string_view key) {
  const auto* v = Arg(o, key);
  return v && v->is_bool() && v->as_bool();
}

json::value StatJson(const fs::path& p, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return nullptr;
  return json::value{{"isFile", S_ISREG(st.st_mode)},
                     {"isDirectory", S_ISDIR(st.st_mode)},
                     {"isSymlink", S_ISLNK(st.st_mode)},
                     {"size", static_cast<std::uint64_t>(st.st_size)},
                     {"mtime", static_cast<std::int64_t>(st.st_mtime) * 1000},
                     {"mode", static_cast<std::uint64_t>(st.st_mode)}};
}

class FsPlugin : public Plugin {
 public:
  explicit FsPlugin(std::shared_ptr<PathScope> scope) : scope_(std::move(scope)) {}
  std::string_view name() const override { return "fs"; }

  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    static const std::set<std::string_view> known = {
        "read_text_file", "read_file", "write_text_file", "write_file", "exists", "mkdir",
        "read_dir",       "remove",    "rename",          "copy_file",  "stat",   "lstat"};
    if (!known.count(command)) return false;
    std::string cmd(command);
    json::object args = inv.args();
    AnswerLater(inv, [this, cmd, args]() -> Result<json::value> { return Run(cmd, args); });
    return true;
  }

 private:
  Result<std::string> Checked(const json::object& args, std::string_view key) {
    return scope_->Check(StringArg(args, key));
  }

  Result<json::value> Run(const std::string& cmd, const json::object& args) {
    const json::object opts = Options(args);
    if (cmd == "rename" || cmd == "copy_file") {
      auto from = Checked(args, cmd == "rename" ? "oldPath" : "fromPath");
      if (!from) return from.error();
      auto to = Checked(args, cmd == "rename" ? "newPath" : "toPath");
      if (!to) return to.error();
      std::error_code ec;
      if (cmd == "rename") {
        fs::rename(*from, *to, ec);
      } else {
        fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, ec);
      }
      if (ec) return Error(ec.message());
      return json::value(nullptr);
    }
    auto path = Checked(args, "path");
    if (!path) return path.error();
    std::error_code ec;
    if (cmd == "exists") return json::value(fs::exists(*path, ec));
    if (cmd == "stat" || cmd == "lstat") {
      auto st = StatJson(*path, cmd == "stat");
      if (st.is_null()) return Error("failed to get information about " + *path);
      return st;
    }
    if (cmd == "read_text_file" || cmd == "read_file") {
      auto data = zx::ReadFile(*path);
      if (!data)
        return Error("failed to open file at path: " + *path +
                     " with error: " + data.error().what());
      if (cmd == "read_file") return json::value(Base64(*data));
      return json::value(std::move(*data));
    }
    if (cmd == "write_text_file" || cmd == "write_file") {
      std::string data;
      if (cmd == "write_text_file") {
        data = StringArg(args, "data");
      } else {
        auto bytes = BytesArg(Arg(args, "data"));
        if (!bytes) return bytes.error();
        data = std::move(*bytes);
      }
      if (Flag(opts, "append")) {
        std::ofstream out(*path, std::ios::app | std::ios::binary);
        out << data;
        if (!out) return Error("failed to write file at path: " + *path);
        return json::value(nullptr);
      }
      if (Status s = zx::WriteFileAtomic(*path, data); !s) return s.error();
      return json::value(nullptr);
    }
    if (cmd == "mkdir") {
      if (Flag(opts, "recursive")) {
        fs::create_directories(*path, ec);
      } else {
        fs::create_directory(*path, ec);
      }
      if (ec)
        return Error("failed to create directory at path: " + *path +
                     " with error: " + ec.message());
      return json::value(nullptr);
    }
    if (cmd == "read_dir") {
      json::array out;
      for (const auto& e : fs::directory_iterator(*path, ec)) {
        out.push_back(json::value{{"name", e.path().filename().string()},
                                  {"isDirectory", e.is_directory()},
                                  {"isFile", e.is_regular_file()},
                                  {"isSymlink", e.is_symlink()}});
      }
      if (ec)
        return Error("failed to read directory at path: " + *path + " with error: " + ec.message());
      return json::value(std::move(out));
    }
    if (cmd == "remove") {
      if (Flag(opts, "recursive")) {
        fs::remove_all(*path, ec);
      } else {
        fs::remove(*path, ec);
      }
      if (ec) return Error("failed to remove path: " + *path + " with error: " + ec.message());
      return json::value(nullptr);
    }
    return Error("unknown command " + cmd);
  }

  std::shared_ptr<PathScope> scope_;
};

class PathPlugin : public Plugin {
 public:
  PathPlugin(BaseFolders folders, std::string identifier)
      : folders_(std::move(folders)), id_(std::move(identifier)) {}
  std::string_view name() const override { return "path"; }

  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    const auto& a = inv.args();
    auto answer = [&](Result<json::value> r) {
      if (r)
        inv.Resolve(std::move(*r));
      else
        inv.Reject(json::value(r.error().what()));
    };
    if (command == "join") {
      fs::path p;
      if (const auto* parts = Arg(a, "paths"); parts && parts->is_array()) {
        for (const auto& s : parts->as_array())
          if (s.is_string()) p /= std::string(s.as_string());
      }
      answer(json::value(p.lexically_normal().string()));
    } else if (command == "normalize") {
      answer(json::value(fs::path(StringArg(a, "path")).lexically_normal().string()));
    } else if (command == "resolve") {
      fs::path p = fs::current_path();
      if (const auto* parts = Arg(a, "paths"); parts && parts->is_array()) {
        for (const auto& s : parts->as_array())
          if (s.is_string()) p /= std::string(s.as_string());
      }
      answer(json::value(p.lexically_normal().string()));
    } else if (command == "dirname") {
      answer(json::value(fs::path(StringArg(a, "path")).parent_path().string()));
    } else if (command == "basename") {
      answer(json::value(fs::path(StringArg(a, "path")).filename().string()));
    } else if (command == "extname") {
      auto e = fs::path(StringArg(a, "path")).extension().string();
      answer(json::value(e.empty() ? e : e.substr(1)));
    } else if (command == "is_absolute") {
      answer(json::value(fs::path(StringArg(a, "path")).is_absolute()));
    } else if (command == "resolve_directory") {
      auto dir = Directory(a);
      if (!dir) return answer(dir.error()), true;
      fs::path p(*dir);
      if (auto rest = StringArg(a, "path"); !rest.empty()) p /= rest;
      answer(json::value(p.lexically_normal().string()));
    } else {
      return false;
    }
    return true;
  }

 private:
  Result<std::string> Directory(const json::object& a) const {
    std::string d = StringArg(a, "directory");
    if (const auto* n = Arg(a, "directory"); n && n->is_number())
      d = std::to_string(n->to_number<int>());
    const char* xdg_config = std::getenv("XDG_CONFIG_HOME");
    const char* xdg_data = std::getenv("XDG_DATA_HOME");
    const char* xdg_cache = std::getenv("XDG_CACHE_HOME");
    std::string config = xdg_config && *xdg_config ? xdg_config : folders_.home + "/.config";
    std::string data = xdg_data && *xdg_data ? xdg_data : folders_.home + "/.local/share";
    std::string cache = xdg_cache && *xdg_cache ? xdg_cache : folders_.home + "/.cache";
    if (d == "Home" || d == "home") return folders_.home;
    if (d == "Document" || d == "document") return folders_.document;
    if (d == "Desktop" || d == "desktop") return folders_.desktop;
    if (d == "Download" || d == "download") return folders_.download;
    if (d == "AppConfig") return config + "/" + id_;
    if (d == "AppData" || d == "AppLocalData") return data + "/" + id_;
    if (d == "AppCache") return cache + "/" + id_;
    if (d == "Temp") return fs::temp_directory_path().string();
    return Error("unknown path: " + d);
  }

  BaseFolders folders_;
  std::string id_;
};

}  // namespace

std::shared_ptr<Plugin> MakeFsPlugin(std::shared_ptr<PathScope> scope) {
  return std::make_shared<FsPlugin>(std::move(scope));
}
std::shared_ptr<Plugin> MakePathPlugin(BaseFolders folders, std::string identifier) {
  return std::make_shared<PathPlugin>(std::move(folders), std::move(identifier));
}

}  // namespace zx::desktop
