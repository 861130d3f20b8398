#pragma once

#include <memory>

#include "internal/feature/component.h"
#include "pkg/kubeconfig/store.h"
#include "zx/http/router.h"

namespace zephranox::handlers {

// The "/kubeconfig" group: uploaded kubeconfigs, checks of kubeconfig files and folders, and the
// deletion and renaming of contexts. The uploads are loaded into the store at start.
//
// The upload and check routes are in context_upload_handler.cpp, the delete and rename routes in
// context_manage_handler.cpp.
class KubeconfigHandler : public feature::Component {
 public:
  explicit KubeconfigHandler(const feature::Context& ctx) : store_(ctx.store), paths_(ctx.paths) {}

  // POST "/upload-file": a multipart form with the file part "file" and the optional fields
  // "sourceName" and "ttl".
  zx::http::Task<void> UploadKubeconfigFileHandler(zx::http::Exchange& ex);
  // POST "/upload-content": {"content", "sourceName", "ttl"} as JSON or form fields.
  zx::http::Task<void> UploadKubeconfigContentHandler(zx::http::Exchange& ex);
  // GET "/uploaded-contexts": the contexts of source 2, without credentials.
  zx::http::Task<void> ListUploadedContextsHandler(zx::http::Exchange& ex);
  // POST "/validate-path": checks one kubeconfig file.
  zx::http::Task<void> AddKubeconfigPathHandler(zx::http::Exchange& ex);
  // POST "/validate-folder": checks the files of one folder.
  zx::http::Task<void> AddKubeconfigFolderHandler(zx::http::Exchange& ex);
  // DELETE "/contexts/:name", with the optional body {"allowSystemKubeconfigDeletion": bool}.
  zx::http::Task<void> DeleteContextHandler(zx::http::Exchange& ex);
  // PATCH "/contexts/:name", with the body {"name": new name}.
  zx::http::Task<void> RenameContextHandler(zx::http::Exchange& ex);

  // Loads the uploaded kubeconfigs into the store.
  void Start() override;
  void Routes(zx::http::RouteGroup& api) override;

 private:
  std::shared_ptr<kubeconfig::ContextStore> store_;
  const config::Paths paths_;
};

}  // namespace zephranox::handlers
