/*
 * Loads the uploaded kubeconfigs into the context store at start and connects the "/kubeconfig"
 * paths to their handlers.
 */
#include "internal/handlers/kubeconfig_handler.h"

#include "pkg/kubeconfig/upload.h"
#include "pkg/logger/logger.h"

namespace zephranox::handlers {

void KubeconfigHandler::Start() {
  // A failed load is logged and goes no further, so the component still starts and its routes stay
  // available.
  if (zx::Status st = kubeconfig::LoadUploadedKubeconfigs(paths_, *store_); !st)
    logger::Log(logger::LevelError, {}, st.error(), "loading uploaded kubeconfigs on startup");
}

void KubeconfigHandler::Routes(zx::http::RouteGroup& api) {
  zx::http::RouteGroup kc = api.Group("/kubeconfig");
  kc.Post("/upload-file", Bind(&KubeconfigHandler::UploadKubeconfigFileHandler));
  kc.Post("/upload-content", Bind(&KubeconfigHandler::UploadKubeconfigContentHandler));
  kc.Get("/uploaded-contexts", Bind(&KubeconfigHandler::ListUploadedContextsHandler));
  kc.Post("/validate-path", Bind(&KubeconfigHandler::AddKubeconfigPathHandler));
  kc.Post("/validate-folder", Bind(&KubeconfigHandler::AddKubeconfigFolderHandler));
  // Deletion and renaming share one path, and the HTTP method decides between them.
  kc.Delete("/contexts/:name", Bind(&KubeconfigHandler::DeleteContextHandler));
  kc.Patch("/contexts/:name", Bind(&KubeconfigHandler::RenameContextHandler));
}

}  // namespace zephranox::handlers
