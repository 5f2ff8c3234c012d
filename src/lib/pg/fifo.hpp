#pragma once

// A first-in first-out queue over one vector that keeps its storage: once it has grown to what a
// connection keeps in flight, pushing and popping allocate nothing. The pipeline's queues.
// Single-threaded.

#include <cstddef>
#include <utility>
#include <vector>

namespace lib::pg::detail {

template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  void reserve(std::size_t n) { items_.reserve(n); }

  T& front() { return items_[head_]; }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }

  void push(T item) {
    if (empty()) {
      clear();
    } else if (items_.size() == items_.capacity() && head_ * 2 >= items_.size()) {
      // Half of it or more is taken: the rest moves down rather than the storage growing.
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
    items_.push_back(std::move(item));
  }
  T pop() {
    T item = std::move(items_[head_]);
    ++head_;
    return item;
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<T> items_;  // [head_, size) are queued; those before were taken
  std::size_t head_ = 0;
};

}  // namespace lib::pg::detail
