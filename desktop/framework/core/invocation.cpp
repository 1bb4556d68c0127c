#include "app_core.h"

namespace quillon::framework {

Invocation::Invocation(std::shared_ptr<detail::CallState> state, InvokeMessage message)
    : state_(std::move(state)), message_(std::move(message)) {}

Invocation::Invocation(Invocation&& other) noexcept
    : state_(std::move(other.state_)), message_(std::move(other.message_)) {
  other.state_.reset();
}

Invocation& Invocation::operator=(Invocation&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->answered) answer(platform::Error("command " + message_.command + " ended without an answer"));
    state_ = std::move(other.state_);
    other.state_.reset();
    message_ = std::move(other.message_);
  }
  return *this;
}

Invocation::~Invocation() {
  // A call nobody answers would leave the page's promise pending forever.
  if (state_ && !state_->answered) answer(platform::Error("command " + message_.command + " ended without an answer"));
}

App Invocation::app() const { return App(state_->core); }

bool Invocation::resolve(nlohmann::json value) { return answer(Answer(std::move(value))); }

bool Invocation::reject(std::string error) { return answer(Answer(platform::Error(std::move(error)))); }

bool Invocation::answer(Answer answer) {
  if (!state_ || state_->answered.exchange(true)) return false;
  auto state = state_;
  if (state->core->on_main_thread()) {
    state->sink(std::move(answer));
    return true;
  }
  // Answers reach the page on the main thread; once the loop has ended
  // there is no page left to answer.
  auto shared = std::make_shared<Answer>(std::move(answer));
  (void)state->core->post([state, shared] { state->sink(std::move(*shared)); });
  return true;
}

bool Invocation::answered() const { return state_ && state_->answered; }

}  // namespace quillon::framework
