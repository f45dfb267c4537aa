// Answers one command call from the page, exactly once.
#pragma once

#include <functional>
#include <string>

namespace ostrevo::shell {

class Responder {
 public:
  // Receives (true, JSON text) for a result or (false, error text) for a failure.
  using Sink = std::function<void(bool ok, const std::string& text)>;

  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  // A call dropped without an answer still settles the page's promise.
  ~Responder() {
    if (sink_) sink_(false, "the command ended without an answer");
  }

  void resolve(const std::string& json) { answer(true, json); }
  void reject(const std::string& error) { answer(false, error); }

 private:
  void answer(bool ok, const std::string& text) {
    if (!sink_) return;
    auto sink = std::exchange(sink_, nullptr);
    sink(ok, text);
  }
  Sink sink_;
};

}  // namespace ostrevo::shell
