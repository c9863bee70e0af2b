// SharedText: immutable text that shares its bytes. Every event of a run repeats the run
// id and thread id, and an item's raw JSON is a slice of the line its event holds whole;
// sharing one buffer instead of copying keeps a retained event close to its line's size.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace velquin {

class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text);  // owns the text
    SharedText(std::string_view text) : SharedText(std::string(text)) {}
    SharedText(const char* text) : SharedText(std::string_view(text)) {}

    // `part` as a slice of this text's buffer when it lies inside it (no copy), otherwise
    // a copy of `part`.
    SharedText slice(std::string_view part) const;

    std::string_view view() const { return {data_, size_}; }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) {
        return out << text.view();
    }

private:
    std::shared_ptr<const std::string> owner_;
    const char* data_ = "";
    size_t size_ = 0;
};

}  // namespace velquin
