#pragma once

#include <memory>

#include <boost/json/object.hpp>

#include "pkg/kubeconfig/store.h"

// The records of the context upload and check routes (KubeconfigHandler).
namespace zephranox::handlers {

// The JSON form of a context with only the members that are no secret: of the user, the file
// references, the certificate, the user name, the impersonation, the auth provider's name and
// the exec plugin's command (its args and env values left out); of the cluster, its settings with
// any credentials of the server and proxy URLs removed.
boost::json::object RedactedContextJson(const kubeconfig::Context& context);

}  // namespace zephranox::handlers
