#pragma once
// The command channel from page script: one call, answered exactly once with
// a JSON value or an error text.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quillon::framework {

class App;

/// A command call as the backend received it. The label and the origin are
/// found out by the program itself, never taken from the page.
struct InvokeMessage {
  std::string command;
  /// The call's argument object; an absent or null argument is {}.
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  std::string origin;
};

/// What a call is answered with: a JSON value or an error text.
using Answer = platform::Result<nlohmann::json>;

/// Carries an answer back to the page; called at most once, on the main thread.
using AnswerSink = std::function<void(Answer)>;

namespace detail {
struct CallState;
}

/// One pending command call. Move-only; it may be moved into a task and
/// answered later from any thread. The first answer wins and later ones are
/// dropped; a call dropped without an answer is answered with an error, so
/// the page's promise always settles.
class Invocation {
 public:
  Invocation(std::shared_ptr<detail::CallState> state, InvokeMessage message);
  Invocation(Invocation&&) noexcept;
  Invocation& operator=(Invocation&&) noexcept;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  ~Invocation();

  const std::string& command() const { return message_.command; }
  const nlohmann::json& args() const { return message_.args; }
  const std::string& window_label() const { return message_.window_label; }
  const std::string& origin() const { return message_.origin; }

  /// The application the call was made to (the context argument of commands).
  App app() const;

  /// Answers with a value; false when the call was already answered.
  bool resolve(nlohmann::json value);
  /// Answers with an error text; false when the call was already answered.
  bool reject(std::string error);
  /// Answers with either; false when the call was already answered.
  bool answer(Answer answer);

  /// Whether some holder of this call has answered it.
  bool answered() const;
  /// False once the call was moved elsewhere.
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::CallState> state_;
  InvokeMessage message_;
};

/// The application's command handler, called on the main thread for every
/// call whose name does not begin with "plugin:". It answers the call, or
/// moves it into a task that answers it, and returns true; it returns false
/// for a name it does not know, and the call is then rejected with
/// "Command NAME not found".
using InvokeHandler = std::function<bool(Invocation& call)>;

}  // namespace quillon::framework
