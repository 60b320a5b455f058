#pragma once
// The container the report model keeps its largest record lists in.

#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace mervo::report {

// An append-only sequence of plain records in blocks of 4096: no copy when it
// grows (a vector doubling would need twice the memory at its peak) and one
// allocation per block rather than per handful of records, as a deque makes.
template <typename T>
class RecordBlocks {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static constexpr size_t kBlock = 4096;

 public:
  RecordBlocks() = default;
  RecordBlocks(const RecordBlocks&) = delete;
  RecordBlocks& operator=(const RecordBlocks&) = delete;
  ~RecordBlocks() { clear(); }

  void push_back(const T& record) {
    if (size_ % kBlock == 0) addBlock();
    ::new (static_cast<void*>(blocks_.back() + size_ % kBlock)) T(record);
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    for (T* b : blocks_) std::allocator<T>().deallocate(b, kBlock);
    blocks_.clear();
    size_ = 0;
  }

  template <typename Ref>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = Ref*;
    using reference = Ref&;
    Iterator() = default;
    Ref& operator*() const { return blocks_[at_ / kBlock][at_ % kBlock]; }
    Ref* operator->() const { return &**this; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    friend class RecordBlocks;
    Iterator(T* const* blocks, size_t at) : blocks_(blocks), at_(at) {}
    T* const* blocks_ = nullptr;
    size_t at_ = 0;
  };
  using iterator = Iterator<T>;
  using const_iterator = Iterator<const T>;
  iterator begin() { return iterator(blocks_.data(), 0); }
  iterator end() { return iterator(blocks_.data(), size_); }
  const_iterator begin() const { return const_iterator(blocks_.data(), 0); }
  const_iterator end() const { return const_iterator(blocks_.data(), size_); }

  // Calls f on every record, block by block.
  template <typename F>
  void forEach(F&& f) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const T* block = blocks_[b];
      const size_t n = b + 1 < blocks_.size() ? kBlock : size_ - b * kBlock;
      for (size_t i = 0; i < n; ++i) f(block[i]);
    }
  }
  template <typename F>
  void forEach(F&& f) {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      T* block = blocks_[b];
      const size_t n = b + 1 < blocks_.size() ? kBlock : size_ - b * kBlock;
      for (size_t i = 0; i < n; ++i) f(block[i]);
    }
  }

 private:
  [[gnu::noinline]] void addBlock() {
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.empty() ? 16 : 2 * blocks_.size());
    blocks_.push_back(std::allocator<T>().allocate(kBlock));
  }

  std::vector<T*> blocks_;
  size_t size_ = 0;
};

}  // namespace mervo::report
