#include "window.hpp"

#include <stdexcept>

#include "classify.hpp"

namespace telvane::nats {

Failure failure_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::displaced:
      return Failure::displaced;
    case Outcome::full:
      return Failure::full;
    case Outcome::lost:
    case Outcome::unanswered:
    case Outcome::passing:
      return Failure::passing;
    default:  // an error answer that names no cause is no less a refusal
      return Failure::fatal;
  }
}

void Window::note(Failure failure, const std::string& text) {
  if (failure <= failure_) return;
  failure_ = failure;
  text_ = text;
}

void Window::fail(Failure failure, const std::string& text) { note(failure, text); }

void Window::withdraw_last(Failure failure, const std::string& text) {
  if (!messages_.empty()) messages_.pop_back();
  note(failure, text);
}

bool Window::settle(std::uint64_t begin, const Answer& answer) {
  for (InFlight& message : messages_) {
    if (message.begin != begin || message.state != InFlight::State::sent) continue;
    if (answer.acknowledged) {
      if (answer.duplicate && answer.sequence == 0) {
        // A duplicate of a message the server has not finished storing.
        message.state = InFlight::State::unknown;
        note(Failure::passing, "a message sent again is still being stored");
      } else {
        message.state = InFlight::State::stored;
        message.stored_at = answer.sequence;
      }
      return true;
    }
    // An error the server answered means that it did not store the message.
    message.state = answer.code != 0 ? InFlight::State::refused : InFlight::State::unknown;
    note(failure_of(classify(Operation::publish, answer.status, answer.code)), answer.text);
    return true;
  }
  return false;
}

std::vector<InFlight> Window::take_stored_head() {
  std::vector<InFlight> stored;
  while (!messages_.empty() && messages_.front().state == InFlight::State::stored) {
    stored.push_back(messages_.front());
    messages_.pop_front();
  }
  return stored;
}

bool Window::settled() const {
  for (const InFlight& message : messages_) {
    if (message.state == InFlight::State::sent) return false;
  }
  return true;
}

bool Window::head_answered() const {
  return !messages_.empty() && messages_.front().state != InFlight::State::sent;
}

Window::AfterFailure Window::take_after_failure(std::deque<InFlight> not_sent_again) {
  AfterFailure after{failure_, text_, {}};
  messages_.insert(messages_.end(), not_sent_again.begin(), not_sent_again.end());
  bool refused = false;  // one sent for the first time was refused
  for (InFlight& message : messages_) {
    if (message.state == InFlight::State::refused && message.went_before) {
      // Not stored there, perhaps where it went before: that one stays the
      // last it may be stored at, so that its marks keep naming it.
      message.state = InFlight::State::unknown;
      if (!message.earlier_sequences.empty()) {
        message.sequence = message.earlier_sequences.back();
        message.earlier_sequences.pop_back();
      }
    } else if (message.state == InFlight::State::refused) {
      refused = true;
    }
    if (refused && message.state == InFlight::State::stored) {
      throw std::logic_error("the server stored a message after one it refused");
    }
    if (refused && message.went_before) {
      throw std::logic_error("a message that may be stored follows one gathered afresh");
    }
    if (refused) continue;
    message.went_before = true;
    after.again.push_back(message);
  }
  messages_.clear();
  failure_ = Failure::none;
  text_.clear();
  return after;
}

}  // namespace telvane::nats
