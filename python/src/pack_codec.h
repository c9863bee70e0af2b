// The pieces of the compact event buffer (event_pack.h) that the field tables use too: a
// writer and a reader of its numbers and texts, and the packing of a field by the C++ type
// of the member it holds. A class's fields are packed in the order of its table
// (value_fields.h), so a field added to a table is packed without further code.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/text/shared_text.h"

namespace velquin::python::pack {

// The fewest bytes a list element or a map entry takes: counts above what the rest of the
// buffer could hold are refused before anything is reserved for them.
constexpr size_t kMinElementBytes = 1;

class MalformedBuffer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline bool lies_within(std::string_view part, std::string_view whole) {
    if (part.empty() || whole.empty()) return false;
    std::less_equal<const char*> at_most;
    return at_most(whole.data(), part.data()) &&
           at_most(part.data() + part.size(), whole.data() + whole.size());
}

class PackWriter {
public:
    explicit PackWriter(std::string& out) : out_(out) {}

    void byte(uint8_t value) { out_.push_back(static_cast<char>(value)); }

    void unsigned_number(uint64_t value) {
        while (value >= 0x80) {
            byte(static_cast<uint8_t>(value | 0x80));
            value >>= 7;
        }
        byte(static_cast<uint8_t>(value));
    }

    void signed_number(int64_t value) {
        auto bits = static_cast<uint64_t>(value);
        unsigned_number((bits << 1) ^ (value < 0 ? ~uint64_t{0} : 0));
    }

    void real(double value) {
        auto bits = std::bit_cast<uint64_t>(value);
        for (int shift = 0; shift < 64; shift += 8) byte(static_cast<uint8_t>(bits >> shift));
    }

    void text(std::string_view value) {
        unsigned_number(value.size());
        out_.append(value);
    }

    void same_or_text(std::string_view value, std::string_view same) {
        if (value == same) {
            unsigned_number(0);
            return;
        }
        unsigned_number(uint64_t{value.size()} + 1);
        out_.append(value);
    }

    void event_text(std::string_view value, std::string_view raw) {
        if (lies_within(value, raw)) {
            unsigned_number(uint64_t{value.size()} * 2 + 1);
            unsigned_number(static_cast<uint64_t>(value.data() - raw.data()));
            return;
        }
        unsigned_number(uint64_t{value.size()} * 2);
        out_.append(value);
    }

private:
    std::string& out_;
};

class PackReader {
public:
    explicit PackReader(std::string_view data) : data_(data) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw MalformedBuffer("malformed event buffer at byte " + std::to_string(position_) + " of " +
                              std::to_string(data_.size()) + ": " + what);
    }

    size_t left() const { return data_.size() - position_; }

    uint8_t byte() {
        if (left() < 1) fail("truncated");
        return static_cast<uint8_t>(data_[position_++]);
    }

    uint64_t unsigned_number() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t part = byte();
            // The tenth byte holds only the top bit of a 64-bit number.
            if (shift == 63 && part > 1) fail("number out of range");
            value |= uint64_t{part & 0x7Fu} << shift;
            if (!(part & 0x80)) return value;
        }
        fail("number out of range");
    }

    int64_t signed_number() {
        uint64_t bits = unsigned_number();
        return static_cast<int64_t>((bits >> 1) ^ (~(bits & 1) + 1));
    }

    template <class Integer>
    Integer integer() {
        int64_t value = signed_number();
        if (value < std::numeric_limits<Integer>::min() || value > std::numeric_limits<Integer>::max()) {
            fail("number out of range");
        }
        return static_cast<Integer>(value);
    }

    double real() {
        std::string_view eight = bytes(8);
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<uint8_t>(eight[static_cast<size_t>(i)]);
        return std::bit_cast<double>(bits);
    }

    std::string_view bytes(uint64_t count) {
        if (count > left()) fail("truncated");
        std::string_view part = data_.substr(position_, static_cast<size_t>(count));
        position_ += static_cast<size_t>(count);
        return part;
    }

    std::string_view text() { return bytes(unsigned_number()); }

    // A byte that says whether something follows.
    bool flag() {
        switch (byte()) {
            case 0: return false;
            case 1: return true;
            default: fail("bad presence flag");
        }
    }

    // A count of things that take at least `min_bytes` each: never more than the rest of
    // the buffer can hold, so that a corrupted count cannot make us reserve gigabytes.
    size_t count(size_t min_bytes) {
        uint64_t value = unsigned_number();
        if (value > left() / min_bytes) fail("count exceeds the buffer");
        return static_cast<size_t>(value);
    }

    bool at_end() const { return position_ == data_.size(); }

private:
    std::string_view data_;
    size_t position_ = 0;
};

// Reads the texts of one event: slices of its raw line share the line's buffer.
class EventTexts {
public:
    EventTexts(PackReader& r, const SharedText& raw) : r_(r), raw_(raw) {}

    SharedText shared() {
        uint64_t header = r_.unsigned_number();
        uint64_t length = header >> 1;
        if (header & 1) {
            uint64_t offset = r_.unsigned_number();
            if (offset > raw_.size() || length > raw_.size() - offset) r_.fail("slice outside the raw line");
            return raw_.slice(raw_.view().substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
        }
        if (length == 0) return SharedText();
        return SharedText(r_.bytes(length));
    }

    std::string plain() {
        uint64_t header = r_.unsigned_number();
        uint64_t length = header >> 1;
        if (header & 1) {
            uint64_t offset = r_.unsigned_number();
            if (offset > raw_.size() || length > raw_.size() - offset) r_.fail("slice outside the raw line");
            return std::string(raw_.view().substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
        }
        return std::string(r_.bytes(length));
    }

private:
    PackReader& r_;
    const SharedText& raw_;
};

// A run id or thread id: the previous one again (sharing its buffer), or a new text.
// ---- Fields by the type of their member -----------------------------------------------

// The packing of a whole `Core` value by its class's table; set with the table.
template <class Core>
struct PackerOf {
    inline static void (*write)(PackWriter&, const Core&, std::string_view raw) = nullptr;
    inline static Core (*read)(PackReader&, EventTexts&) = nullptr;
};

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using type = T; };
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type { using type = T; };
template <class T> struct IsMap : std::false_type {};
template <class T> struct IsMap<std::unordered_map<std::string, T>> : std::true_type { using type = T; };
template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;
}  // namespace detail

// Writes a member's value. Texts go as event texts: a slice of the raw line when they lie
// in it, which is the usual case for item texts.
template <class M>
void write_member(PackWriter& w, const M& value, std::string_view raw) {
    using namespace detail;
    if constexpr (std::is_same_v<M, SharedText> || std::is_same_v<M, std::string>) {
        w.event_text(value, raw);
    } else if constexpr (std::is_same_v<M, bool>) {
        w.byte(value ? 1 : 0);
    } else if constexpr (kIsInteger<M>) {
        w.signed_number(value);
    } else if constexpr (std::is_floating_point_v<M>) {
        w.real(value);
    } else if constexpr (IsOptional<M>::value) {
        w.byte(value ? 1 : 0);
        if (value) write_member(w, *value, raw);
    } else if constexpr (IsVector<M>::value) {
        w.unsigned_number(value.size());
        for (const auto& element : value) write_member(w, element, raw);
    } else if constexpr (IsMap<M>::value) {
        w.unsigned_number(value.size());
        for (const auto& [name, element] : value) {
            w.text(name);
            write_member(w, element, raw);
        }
    } else {
        if (!PackerOf<M>::write) throw std::logic_error("a value without a packable field table");
        PackerOf<M>::write(w, value, raw);
    }
}

template <class M>
M read_member(PackReader& r, EventTexts& texts) {
    using namespace detail;
    if constexpr (std::is_same_v<M, SharedText>) {
        return texts.shared();
    } else if constexpr (std::is_same_v<M, std::string>) {
        return texts.plain();
    } else if constexpr (std::is_same_v<M, bool>) {
        return r.flag();
    } else if constexpr (kIsInteger<M>) {
        return r.integer<M>();
    } else if constexpr (std::is_floating_point_v<M>) {
        return r.real();
    } else if constexpr (IsOptional<M>::value) {
        if (!r.flag()) return std::nullopt;
        return read_member<typename IsOptional<M>::type>(r, texts);
    } else if constexpr (IsVector<M>::value) {
        size_t count = r.count(kMinElementBytes);
        M elements;
        elements.reserve(count);
        for (size_t i = 0; i < count; ++i) elements.push_back(read_member<typename IsVector<M>::type>(r, texts));
        return elements;
    } else if constexpr (IsMap<M>::value) {
        size_t count = r.count(kMinElementBytes);
        M entries;
        for (size_t i = 0; i < count; ++i) {
            std::string name(r.text());
            auto element = read_member<typename IsMap<M>::type>(r, texts);
            if (!entries.emplace(std::move(name), std::move(element)).second) r.fail("a name given twice");
        }
        return entries;
    } else {
        if (!PackerOf<M>::read) throw std::logic_error("a value without a packable field table");
        return PackerOf<M>::read(r, texts);
    }
}

}  // namespace velquin::python::pack
