#include "zx/desktop/context.h"

#include <filesystem>

#include "DesktopIcons.h"
#include "FrontendAssets.h"
#include "builtin_text.h"
#include "zx/app/log.h"
#include "zx/app/origin.h"
#include "zx/desktop/assets.h"
#include "zx/desktop/deep_link.h"
#include "zx/desktop/plugins/core_plugins.h"
#include "zx/desktop/plugins/plugins.h"
#include "zx/desktop/plugins/resources.h"

namespace zx::desktop {

Result<std::shared_ptr<BuiltInContext>> BuildBuiltInContext() {
  auto manifests = BuiltInManifests();
  if (!manifests) return manifests.error();
  auto caps = BuiltInCapabilities();
  if (!caps) return caps.error();
  auto grant = Resolve(*manifests, *caps);
  if (!grant) return grant.error();
  auto ctx = std::make_shared<BuiltInContext>();
  ScopeValues fs_scope;
  if (auto it = grant->global_scopes.find("fs"); it != grant->global_scopes.end())
    fs_scope = it->second;
  ctx->authority = std::make_shared<Authority>(std::move(*grant));
  BaseFolders folders = BaseFolders::ForCurrentUser();
  auto path_scope = std::make_shared<PathScope>(fs_scope, folders);
  ctx->path_scope = path_scope;
  const BuiltInConfig& config = Config();
  for (auto p : {MakeHttpPlugin(),
                 MakeCorsFetchPlugin(),
                 MakeFsPlugin(path_scope),
                 MakePathPlugin(folders, config.identifier),
                 MakeDialogPlugin(path_scope),
                 MakeProcessPlugin(),
                 MakeShellPlugin(),
                 MakeOsPlugin(),
                 MakeLogPlugin(),
                 MakeAutostartPlugin(DefaultAutostartFile()),
                 MakeDeepLinkPlugin(),
                 MakeAppPlugin(config),
                 MakeWindowPlugin(config),
                 MakeEventPlugin(),
                 MakeWebSocketPlugin(),
                 MakeUpdaterPlugin(UpdaterOptionsFromConfig(config)),
                 MakeResourcesPlugin(),
                 MakeImagePlugin(path_scope),
                 MakeMenuPlugin(path_scope),
                 MakeTrayPlugin(path_scope),
                 MakeWebviewPlugin()}) {
    ctx->plugins.emplace(std::string(p->name()), p);
  }
  for (const auto& [name, text] : BuiltInInitScripts()) ctx->init_scripts.emplace_back(text);
  return ctx;
}

zx::app::InvokeHandler MakeInvokeHandler(std::shared_ptr<BuiltInContext> ctx,
                                         zx::app::InvokeHandler app_commands) {
  return [ctx, app_commands = std::move(app_commands)](zx::app::Invocation& inv) -> bool {
    const std::string& key = inv.command();
    const bool own = zx::app::IsAppUrl(inv.caller().url);
    if (!key.starts_with("plugin:")) {
      if (!own) {
        inv.Reject(boost::json::value("Command " + key + " not allowed by ACL"));
        return true;
      }
      return app_commands ? app_commands(inv) : false;
    }
    Caller caller{inv.caller().window_label, inv.caller().view_label, inv.caller().url, own};
    auto granted = ctx->authority->Decide(key, caller);
    if (!granted) {
      inv.Reject(boost::json::value(granted.error().what()));
      return true;
    }
    auto bar = key.find('|');
    if (bar == std::string::npos) return false;
    auto plugin = ctx->plugins.find(key.substr(7, bar - 7));
    if (plugin == ctx->plugins.end()) return false;
    return plugin->second->Handle(std::string_view(key).substr(bar + 1), inv, *granted);
  };
}

zx::app::PageLoadHandler ReleaseResourcesOnPageLoad() {
  return [](zx::app::WebView& view, zx::app::LoadStage stage, const std::string&) {
    if (stage == zx::app::LoadStage::kStarted) ResourceTable::Shared().CloseAll(view.label());
  };
}

zx::app::WindowConfig ToWindowConfig(const WindowRecord& w) {
  zx::app::WindowConfig c;
  c.label = w.label;
  c.title = w.title;
  c.url = std::string(zx::app::kAppOrigin);
  c.url += "/";
  c.url += w.url;
  c.width = w.width;
  c.height = w.height;
  c.min_width = w.min_width;
  c.min_height = w.min_height;
  c.resizable = w.resizable;
  c.decorations = w.decorations;
  c.always_on_top = w.always_on_top;
  c.skip_taskbar = w.skip_taskbar;
  c.center = w.center;
  c.visible = w.visible;
  c.focus = w.focus && w.visible;
  c.own_page = true;
  c.background_color = w.background_color;
  c.show_after_load = true;  // own windows never show an empty frame
  c.on_page_load = ReleaseResourcesOnPageLoad();
  // Own windows show only the application's own pages.
  c.on_navigation = [](zx::app::WebView&, const zx::app::NavigationRequest& r) {
    return !r.new_window && zx::app::IsAppUrl(r.url);
  };
  return c;
}

Status InstallBuiltInContext(zx::app::AppBuilder& builder, ContextOptions options) {
  auto ctx = BuildBuiltInContext();
  if (!ctx) return ctx.error().Wrap("failed to build the application context");
  const BuiltInConfig& config = Config();
  const PackageInfo& package = Package();
  builder.SetIdentifier(config.identifier)
      .SetName(config.product_name)
      .SetVersion(package.version.major, package.version.minor, package.version.patch)
      .SetAssets(FrontendAssets())
      // Page addresses find their file in the front-end's lookup order (a missing file gives the
      // entry page, so the single-page application's own routes load it).
      .SetAssetServer([](std::string_view method, std::string_view url) {
        return ServePage(FrontendAssets(), method, url);
      });
  for (const auto& w : config.windows) builder.AddWindow(ToWindowConfig(w));
  for (const auto& s : (*ctx)->init_scripts) builder.AddInitScript(s);
  builder.SetInvokeHandler(MakeInvokeHandler(*ctx, std::move(options.app_commands)));
  if (auto icon = DefaultWindowIcon()) {
    builder.SetWindowIcon(std::move(*icon));
  } else {
    zx::app::LogWarn("zx_desktop", "no default window icon: " + icon.error().what());
  }
  builder.OnDragDrop(MakeDropAllowances((*ctx)->path_scope));
#ifndef NDEBUG
  builder.EnableDevTools(true);  // development builds only
#endif
  return Ok();
}

namespace {
// Large enough for the window switcher and the dock; smaller sizes are scaled from it.
constexpr const char* kWindowIconFile = "128x128.png";
}  // namespace

Result<zx::app::Icon> DefaultWindowIcon() {
  const zx::app::EmbeddedAsset* file = DesktopIcons().Find(kWindowIconFile);
  if (!file) return Error(std::string("the icon file ") + kWindowIconFile + " is not embedded");
  auto png = zx::app::BrotliDecode({file->data, file->size});
  if (!png) return png.error();
  auto image = DecodeImage(*png);
  if (!image) return image.error();
  return zx::app::Icon{(*image)->width(), (*image)->height(), (*image)->rgba()};
}

zx::app::DragDropHandler MakeDropAllowances(std::shared_ptr<PathScope> scope) {
  return [scope](zx::app::Window& window, const zx::app::DragDropEvent& e) {
    // Only the window whose page has file access; a drop elsewhere allows nothing.
    if (e.kind != zx::app::DragDropKind::kDrop || window.label() != "main") return;
    for (const auto& path : e.paths) {
      std::error_code ec;
      if (std::filesystem::is_directory(path, ec)) {
        scope->AllowFolder(path);
      } else {
        scope->AllowFile(path);
      }
    }
  };
}

void AttachBuiltInContext(const zx::app::AppHandle& app) {
  // A later start of the app (from the menu, a launcher or a link) hands over to this one: its
  // window comes forward, restored and raised, and its links go to the page.
  SetDeepLinkSink([app](const std::vector<std::string>& links, std::function<void()> taken) {
    if (!links.empty()) {
      boost::json::array payload;
      for (const auto& l : links) payload.push_back(boost::json::string(l));
      app.Emit("deep-link://new-url", payload);
    }
    // The answer comes from the main thread: a window that no longer answers there leaves the
    // launch unanswered, and it says so instead of ending as if handed over.
    app.PostToMain([app, taken = std::move(taken)] {
      // While the app starts the splash stands for it; "main" shows once the start is done.
      zx::app::Window* window = app.GetWindow("splashscreen");
      if (!window) window = app.GetWindow("main");
      if (window) {
        window->Show();
        window->Focus();
      }
      if (taken) taken();
    });
  });
#ifdef __linux__
  // "zephranox:" addresses open this executable. Without the entry only the links are lost,
  // so a failure is logged and the start goes on.
  try {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An installed copy has its links from the package's own entry: nothing is written.
    auto packaged = ec ? std::nullopt : PackagedDesktopEntry(exe.string(), Config().identifier);
    Status s = ec         ? Status(Error("failed to find the executable: " + ec.message()))
               : packaged ? Ok()
                          : RegisterLinuxDeepLinkHandler(exe.string());
    if (packaged)
      zx::app::LogInfo("zx_desktop::deep_link",
                       "links are handled by the installed entry " + *packaged);
    if (!s)
      zx::app::LogWarn("zx_desktop::deep_link",
                       "failed to register the deep-link handler: " + s.error().what());
  } catch (const std::exception& e) {
    zx::app::LogWarn("zx_desktop::deep_link",
                     std::string("failed to register the deep-link handler: ") + e.what());
  }
#endif
}

}  // namespace zx::desktop
