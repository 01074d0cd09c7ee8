/*
 * Wraps a text injector behind the same interface, so that a derived class can change single calls
 * while the others still reach the wrapped one. Each override passes its arguments on and returns
 * the inner result unchanged. The only state is the shared pointer to the inner injector.
 */
#pragma once
// A text injector that hands every call to another one: tests and benchmarks
// derive from it and override only the calls they watch or script.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "input/text_injector.h"

namespace quelby::test {

class ForwardingInjector : public input::TextInjector {
public:
  // `inner` must not be null: every call dereferences it without a check.
  explicit ForwardingInjector(std::shared_ptr<input::TextInjector> inner) : inner_(std::move(inner)) {}

  core::Status clipboard_paste_inject(std::string_view text, std::optional<std::string_view> hint, bool focus_aware,
                                      bool auto_paste) override {
    return inner_->clipboard_paste_inject(text, hint, focus_aware, auto_paste);
  }
  core::Result<std::optional<std::string>> selection_probe_copy() override { return inner_->selection_probe_copy(); }
  core::Status send_undo_shortcut() override { return inner_->send_undo_shortcut(); }
  core::Status delete_chars(std::size_t n) override { return inner_->delete_chars(n); }
  core::Result<input::VerifiedReplaceOutcome> verified_replace(const input::VerifiedReplaceRequest& r) override {
    return inner_->verified_replace(r);
  }
  core::Result<input::ChunkedInjectionSession> begin_chunked_session(std::optional<std::string_view> hint) override {
    return inner_->begin_chunked_session(hint);
  }
  core::Status inject_chunk(input::ChunkedInjectionSession& s, std::string_view text) override {
    return inner_->inject_chunk(s, text);
  }
  // The session comes by value and is moved on, so ending it uses it up; chunks borrow it by
  // reference before that.
  core::Status end_chunked_session(input::ChunkedInjectionSession s) override {
    return inner_->end_chunked_session(std::move(s));
  }

protected:
  // Lets an override do its own work and then call the wrapped injector itself.
  input::TextInjector& inner() { return *inner_; }

private:
  std::shared_ptr<input::TextInjector> inner_;
};

}  // namespace quelby::test
