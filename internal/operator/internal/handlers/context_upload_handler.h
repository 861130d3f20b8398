#pragma once

#include <memory>

#include <boost/json/object.hpp>

#include "pkg/config/paths.h"
#include "pkg/kubeconfig/store.h"
#include "zx/http/router.h"

// The context upload and check routes of the "/kubeconfig" group.
namespace zephranox::handlers {

// POST "/upload-file": a multipart form with the file part "file" and the optional fields
// "sourceName" and "ttl".
zx::http::Handler UploadKubeconfigFileHandler(std::shared_ptr<kubeconfig::ContextStore> store,
                                              config::Paths paths);
// POST "/upload-content": {"content", "sourceName", "ttl"} as JSON or form fields.
zx::http::Handler UploadKubeconfigContentHandler(std::shared_ptr<kubeconfig::ContextStore> store,
                                                 config::Paths paths);
// GET "/uploaded-contexts": the contexts of source 2, without credentials.
zx::http::Handler ListUploadedContextsHandler(std::shared_ptr<kubeconfig::ContextStore> store);
// POST "/validate-path": checks one kubeconfig file.
zx::http::Handler AddKubeconfigPathHandler();
// POST "/validate-folder": checks the files of one folder.
zx::http::Handler AddKubeconfigFolderHandler();

// The JSON form of a context with only the members that are no secret: of the user, the file
// references, the certificate, the user name, the impersonation, the auth provider's name and
// the exec plugin's command (its args and env values left out); of the cluster, its settings with
// any credentials of the server and proxy URLs removed.
boost::json::object RedactedContextJson(const kubeconfig::Context& context);

}  // namespace zephranox::handlers
