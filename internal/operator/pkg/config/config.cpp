/*
 * Builds the service's configuration by layering text values in one map and decoding them at the
 * end. Defaults go in first, then environment variables, then the flags actually given, so a later
 * layer overwrites an earlier one under the same flag name. Decoding, validation and the choice of
 * a kubeconfig follow, and a failure in any of them is logged and returned as an error. The
 * environment and paths can be passed in as values, so a caller can parse without depending on the
 * process's own. The help check is a separate scan over the raw arguments.
 */
#include "pkg/config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "pkg/logger/logger.h"

extern char** environ;

namespace zephranox::config {
namespace {

using logger::LevelError;
using logger::Log;

// Logs the bare cause and returns it wrapped in the caller's text. The default argument is
// evaluated at the call site, so the log line names the place that failed and not this helper.
zx::Error Fail(const char* log_message, const std::string& wrap, const zx::Error& cause,
               const logger::SourceLocation& where = logger::SourceLocation::current()) {
  Log(LevelError, {}, cause, log_message, where);
  return zx::Error(wrap, cause);
}

}  // namespace

zx::Status Config::Validate() const {
  // Empty and "/operator" pass, "operator" is refused. The emptiness test must come first, as it
  // guards the index.
  if (!BaseURL.empty() && BaseURL[0] != '/')
    return zx::Error("base-url needs to start with a '/' or be empty");
  return zx::Ok();
}

// The names here are also the keys Parse looks up and the targets of the environment variables, so
// renaming a flag means changing all of them together. Defaults are text because every layer is
// decoded by the same code.
FlagSet flagset() {
  return FlagSet(
      "config",
      {
          {"in-cluster", FlagKind::kBool, "false", "Set when running from a k8s cluster"},
          {"dev", FlagKind::kBool, "false", "Allow connections from other origins"},
          {"insecure-ssl", FlagKind::kBool, "false", "Accept/Ignore all server SSL certificates"},
          {"enable-dynamic-clusters", FlagKind::kBool, "false",
           "Enable dynamic clusters, which stores stateless clusters in the frontend."},
          {"kubeconfig", FlagKind::kString, "", "Absolute path to the kubeconfig file"},
          {"html-static-dir", FlagKind::kString, "", "Static HTML directory to serve"},
          {"base-url", FlagKind::kString, "", "Base URL path. eg. /operator"},
          {"listen-addr", FlagKind::kString, "",
           "Address to listen on; empty means the loopback interfaces only"},
          {"port", FlagKind::kUint, std::to_string(defaultPort), "Port to listen from"},
          {"proxy-urls", FlagKind::kString, "", "Allow proxy requests to specified URLs"},
      });
}

bool HelpRequested(const std::vector<std::string>& args) {
  const FlagSet flags = flagset();
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare word, a lone "-" or "--" ends the flags, so a help flag after it does not count.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") return false;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Cuts "port=80" down to "port" so the name can be compared; the original argument still shows
    // whether a value was attached.
    if (auto eq = name.find('='); eq != std::string::npos) name.resize(eq);
    if (name == "h" || name == "help") return true;
    // A flag that takes a value as the next argument skips it.
    for (const auto& f : flags.Flags()) {
      // In "--port -h" the "-h" is the port's value, not a request for help, so it is stepped
      // over. With "--port=80" the value is already attached and the next argument is examined as
      // usual.
      if (f.name == name && f.kind != FlagKind::kBool && arg.find('=') == std::string::npos) ++i;
    }
  }
  return false;
}

Environment ProcessEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    // Splits at the first '=' only, so "A=b=c" gives the name "A" and the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

zx::Result<Config> Parse(const std::vector<std::string>& args, const Environment& env) {
  return Parse(args, env, ResolvePaths(EnvReader::FromMap(env), UserRecordHome()));
}

zx::Result<Config> Parse(const std::vector<std::string>& args, const Environment& env,
                         const Paths& paths) {
  // 1. Defaults of every flag.
  FlagSet flags = flagset();
  std::map<std::string, std::string> store;
  for (const auto& f : flags.Flags()) store[f.name] = f.default_value;

  // 2. The command line.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  // The flags are parsed here but held back until step 4, so a bad command line fails before the
  // environment is looked at.
  if (zx::Status st = flags.Parse(rest); !st.ok())
    return Fail("parsing flags", "error parsing flags", st.error());

  // 3. The environment: ZEPHRANOX_CONFIG_LISTEN_ADDR gives the key "listen-addr".
  const std::string prefix = kEnvPrefix;
  for (const auto& [name, value] : env) {
    // The name must be longer than the prefix, since the prefix alone would leave an empty key.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string key = name.substr(prefix.size());
    for (char& c : key) {
      c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // A variable that matches no flag is stored too, but has no effect because decoding looks up
    // fixed keys.
    store[key] = value;
  }

  // 4. Flags given on the command line, over everything else.
  for (const auto& [name, value] : flags.Given()) store[name] = value;

  // 5. Decode, converting text weakly into each member's type.
  Config cfg;
  std::vector<std::string> problems;
  // Empty text counts as false and not as an error, so a variable set to nothing turns a switch
  // off. A bad value is collected instead of returned, which lets one error report every setting
  // that failed to decode.
  auto boolean = [&](const char* key, bool& out) {
    const std::string& text = store[key];
    if (text.empty()) {
      out = false;
      return;
    }
    auto b = ParseBoolText(text);
    if (b.ok()) {
      out = *b;
    } else {
      problems.push_back(std::string("cannot parse '") + key + "' as bool: " + b.error().what());
    }
  };
  boolean("in-cluster", cfg.InCluster);
  boolean("dev", cfg.DevMode);
  boolean("insecure-ssl", cfg.InsecureSsl);
  boolean("enable-dynamic-clusters", cfg.EnableDynamicClusters);
  cfg.ListenAddr = store["listen-addr"];
  cfg.KubeConfigPath = store["kubeconfig"];
  cfg.StaticDir = store["html-static-dir"];
  cfg.BaseURL = store["base-url"];
  cfg.ProxyURLs = store["proxy-urls"];
  // Empty text gives port 0, not the default: the default is already in the map, so the text is
  // empty only when a variable or flag made it so.
  if (const std::string& port = store["port"]; port.empty()) {
    cfg.Port = 0;
  } else if (auto p = ParseUintText(port); p.ok()) {
    cfg.Port = *p;
  } else {
    problems.push_back("cannot parse 'port' as uint: parsing \"" + port +
                       "\": " + p.error().what());
  }
  if (!problems.empty()) {
    std::string text;
    for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
    return Fail("unmarshalling config", "error unmarshal config", zx::Error(text));
  }

  // 6. Validate.
  if (zx::Status st = cfg.Validate(); !st.ok()) {
    // Logged here without Fail because the validation message is returned as it is, with no
    // wrapping text.
    Log(LevelError, {}, st.error(), "validating config");
    return st.error();
  }

  // 7. The main kubeconfig.
  if (cfg.KubeConfigPath.empty() && !cfg.InCluster) {
    // Read from the map passed in, not from the process, and under its plain name without the
    // service's prefix. An empty value counts as unset.
    auto kube = env.find("KUBECONFIG");
    if (kube != env.end() && !kube->second.empty()) {
      cfg.KubeConfigPath = kube->second;
    } else {
      // An empty default path leaves nothing to fall back on, and it is reported as a failed user
      // lookup with the process's user id.
      if (paths.DefaultKubeconfig.empty()) {
        zx::Error err("user: unknown userid " + std::to_string(::getuid()));
        Log(LevelError, {}, err, "getting current user");
        return err.Wrap("getting current user");
      }
      cfg.KubeConfigPath = paths.DefaultKubeconfig;
    }
  }
  return cfg;
}

}  // namespace zephranox::config
