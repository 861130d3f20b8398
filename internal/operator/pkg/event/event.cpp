#include "pkg/event/event.h"

namespace zephranox::event {
namespace {

std::string Quoted(const std::string& s) { return "`" + s + "`"; }

}  // namespace

std::string Event::Message() const {
  if (Kind == "node") return "A node " + Quoted(Name) + " has been " + Quoted(Reason);
  if (Kind == "Backoff")
    return "Pod " + Quoted(Name) + " in " + Quoted(Namespace) + " Crashed : \nCrashLoopBackOff " +
           Reason;
  if (Kind == "NodeReady") return "Node " + Quoted(Name) + " is Ready : \nNodeReady";
  if (Kind == "namespace") return "A namespace " + Quoted(Name) + " has been " + Quoted(Reason);
  if (Kind == "NodeNotReady") return "Node " + Quoted(Name) + " is Not Ready : \nNodeNotReady";
  if (Kind == "NodeRebooted") return "Node " + Quoted(Name) + " Rebooted : \nNodeRebooted";
  if (Kind == "cluster role")
    return "A cluster role " + Quoted(Name) + " has been " + Quoted(Reason);
  return "A " + Quoted(Kind) + " in namespace " + Quoted(Namespace) + " has been " +
         Quoted(Reason) + ":\n" + Quoted(Name);
}

}  // namespace zephranox::event
