/*
 * Carries one command to whoever handles it and its outcome back through a responder. Copies of an
 * invocation share one answer state, so the first Resolve or Reject on whichever copy wins and
 * later ones do nothing. When the last copy goes without either, the state's destructor sends an
 * error instead.
 */
#include "zx/app/invoke.h"

#include <exception>

#include "zx/app/log.h"

namespace zx::app {

// The one answer shared by every copy of an invocation.
struct Invocation::Answer {
  std::string command;
  std::unique_ptr<Responder> responder;
  std::atomic<bool> answered{false};

  void Send(bool ok, const boost::json::value& value) {
    // The exchange lets one caller through even when two threads answer at once. The flag stays
    // set if the responder throws, so there is no second attempt.
    if (answered.exchange(true)) return;
    try {
      responder->Answer(ok, value);
    } catch (const std::exception& e) {
      LogError(kFrameworkLogTarget, std::string("answering a command failed: ") + e.what());
    } catch (...) {
      LogError(kFrameworkLogTarget, "answering a command failed");
    }
  }
  ~Answer() {
    if (!answered.load())
      Send(false, boost::json::value("command " + command + " ended without an answer"));
  }
};

Invocation::Invocation(AppHandle app, std::string command, boost::json::object args,
                       CallerIdentity caller, std::unique_ptr<Responder> responder)
    : app_(std::move(app)),
      command_(std::move(command)),
      args_(std::move(args)),
      caller_(std::move(caller)),
      answer_(std::make_shared<Answer>()) {
  answer_->command = command_;
  answer_->responder = std::move(responder);
}

void Invocation::Resolve(boost::json::value result) const { answer_->Send(true, result); }
void Invocation::Reject(boost::json::value error) const { answer_->Send(false, error); }
bool Invocation::answered() const { return answer_->answered.load(); }

}  // namespace zx::app
