#pragma once

// A growable byte buffer that lines are written into in place: room for a
// piece is asked for first, then filled through a pointer, so a line costs no
// allocation once the buffer has grown to it. Unlike std::string, growing never
// fills the new room, and clear() keeps the memory for the next line.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace mervo::json {

class LineBuffer {
public:
    LineBuffer() = default;
    ~LineBuffer() { std::free(data_); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    LineBuffer(LineBuffer&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    LineBuffer& operator=(LineBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = other.data_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.data_ = nullptr;
            other.size_ = other.capacity_ = 0;
        }
        return *this;
    }

    // Where the next n bytes go; they count once end() is moved past them.
    char* room(size_t n) {
        if (capacity_ - size_ < n) [[unlikely]]
            grow(n);
        return data_ + size_;
    }
    // The bytes up to `end` (within the last room asked for) now belong to the text.
    void setEnd(char* end) { size_ = static_cast<size_t>(end - data_); }

    void append(const char* text, size_t n) {
        char* p = room(n);
        if (n != 0) std::memcpy(p, text, n);
        size_ += n;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void push(char c) {
        *room(1) = c;
        ++size_;
    }

    std::string_view view() const { return {data_, size_}; }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return capacity_; }
    // Back to `size` bytes (not more than there are).
    void truncate(size_t size) {
        if (size < size_) size_ = size;
    }
    void clear() { size_ = 0; }
    // Gives the memory back.
    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    void swap(LineBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    [[gnu::noinline]] void grow(size_t n) {
        size_t want = capacity_ < 256 ? 256 : capacity_ * 2;
        while (want - size_ < n) want *= 2;
        void* p = std::realloc(data_, want);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        capacity_ = want;
    }

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace mervo::json
