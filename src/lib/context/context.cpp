// Context chains: each with* call adds a node over its parent, the deadline copied down so that
// deadline() needs no walk. Any thread.
#include "lib/context/context.hpp"

namespace lib {

// A context points to the newest node of a chain linked towards the root, and contexts made from
// the same parent share its nodes. Nodes stay unchanged once built, except for the atomic flag
// that a Canceller shares with its node. Values and cancellation are found by walking up the
// chain, while the deadline is read from the newest node alone. A null node pointer stands for the
// background context.
struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;  // earliest along the chain, copied down
  std::shared_ptr<std::atomic<bool>> cancel;  // set only on cancel nodes
  const ContextKey* key = nullptr;
  std::shared_ptr<const void> value;
};

void Canceller::cancel() const {
  // A Canceller not yet passed to withCancel has no flag. The release store pairs with the acquire
  // loads, so a thread that sees the cancellation also sees what was written before it.
  if (flag_) flag_->store(true, std::memory_order_release);
}

bool Canceller::cancelled() const { return flag_ && flag_->load(std::memory_order_acquire); }

Context Context::withDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline;
  // A child can only shorten the deadline: under a parent due in 5 s, asking for 10 s still gives
  // 5 s.
  if (node_ && node_->deadline && *node_->deadline < deadline) n->deadline = node_->deadline;
  return Context(std::move(n));
}

Context Context::withCancel(Canceller& out) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  if (node_) n->deadline = node_->deadline;
  n->cancel = std::make_shared<std::atomic<bool>>(false);
  // This replaces the flag out held before, so a Canceller used twice reaches only the later
  // context and its children.
  out.flag_ = n->cancel;
  return Context(std::move(n));
}

Context Context::withErasedValue(const ContextKey& key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  if (node_) n->deadline = node_->deadline;
  // The key's address is stored, so the key must outlive the context.
  n->key = &key;
  n->value = std::move(value);
  return Context(std::move(n));
}

const void* Context::erasedValue(const ContextKey& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Keys match by address, not by name. The nearest match ends the search even if its value is
    // null, which hides an older value.
    if (n->key == &key) return n->value.get();
  }
  return nullptr;
}

bool Context::cancelled() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancel && n->cancel->load(std::memory_order_acquire)) return true;
  }
  return false;
}

bool Context::done() const {
  if (!node_) return false;
  if (node_->deadline && Clock::now() >= *node_->deadline) return true;
  return cancelled();
}

Error Context::err() const {
  // Cancellation is tested first, so a context both cancelled and past its deadline reports
  // ErrCanceled.
  if (cancelled()) return Error(ErrCanceled);
  return Error(ErrDeadlineExceeded);
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

}  // namespace lib
