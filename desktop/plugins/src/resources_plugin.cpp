// The resources plugin ("plugin:resources|…"): closes a resource of the page.
#include <boost/json.hpp>

#include "core_support.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;
using namespace internal;

// Pairs a command name with its handler; Handle looks the entry up in kCommands and runs it.
struct ResourcesCommand {
  std::string_view name;
  void (*run)(std::string_view command, zx::app::Invocation& inv);
};

const ResourcesCommand kCommands[] = {
    {"close",
     [](std::string_view command, zx::app::Invocation& inv) {
       // WholeArg yields nothing for a missing, negative or fractional id, so -1 or 1.5 is
       // rejected before the table is touched.
       auto rid = WholeArg(inv.args(), "rid");
       if (!rid) {
         // Close is false for an unknown id and for one of another owner, and the page gets the
         // same message for both.
         inv.Reject(json::value(InvalidArgs("rid", command).what()));
       } else if (!ResourceTable::Shared().Close(Owner(inv), *rid)) {
         inv.Reject(json::value("resource not found"));
       } else {
         inv.Resolve(nullptr);
       }
     }},
};

class ResourcesPlugin : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    const ResourcesCommand* entry = FindCommand(kCommands, command);
    // No entry matched: the invocation is left unanswered here.
    if (!entry) return false;
    entry->run(entry->name, inv);
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> MakeResourcesPlugin() { return std::make_shared<ResourcesPlugin>(); }

}  // namespace zx::desktop
