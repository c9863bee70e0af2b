// SharedText: immutable text that shares its bytes. Every event of a run repeats the run
// id and thread id, and most texts of an event (its item's raw JSON, id, type, command,
// message text) are unescaped slices of the line the event holds whole; sharing one
// buffer instead of copying keeps a retained event close to its line's size.
//
// Sixteen bytes: a reference-counted buffer (allocated together with its bytes), and the
// offset and length of the slice. Texts are limited to 4 GiB, far above any line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace velquin {

class SharedText {
public:
    SharedText() = default;
    SharedText(std::string_view text);  // copies the text into a buffer of its own
    SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
    SharedText(const char* text) : SharedText(std::string_view(text)) {}

    SharedText(const SharedText& other) noexcept
        : buffer_(other.buffer_), offset_(other.offset_), size_(other.size_) {
        retain();
    }
    SharedText(SharedText&& other) noexcept
        : buffer_(std::exchange(other.buffer_, nullptr)),
          offset_(std::exchange(other.offset_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    SharedText& operator=(SharedText other) noexcept {
        swap(other);
        return *this;
    }
    ~SharedText() { release(); }

    // `part` as a slice of this text's buffer when it lies inside it (no copy), otherwise
    // a copy of `part`.
    SharedText slice(std::string_view part) const;

    const char* data() const { return buffer_ ? buffer_->bytes + offset_ : ""; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data(), size_}; }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }

    void swap(SharedText& other) noexcept {
        std::swap(buffer_, other.buffer_);
        std::swap(offset_, other.offset_);
        std::swap(size_, other.size_);
    }

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) {
        return out << text.view();
    }

private:
    struct Buffer {
        std::atomic<uint32_t> references;
        uint32_t size;
        char bytes[1];  // `size` bytes follow the header
    };

    void retain() const {
        if (buffer_) buffer_->references.fetch_add(1, std::memory_order_relaxed);
    }
    void release();

    Buffer* buffer_ = nullptr;
    uint32_t offset_ = 0;
    uint32_t size_ = 0;
};

}  // namespace velquin
