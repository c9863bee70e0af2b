// StateReader: reads one value's plain-data state (a dict, as `velquin.to_dict` makes it)
// field by field, for rebuilding the value. Missing fields take the field's empty value,
// so a value can be built from a few fields by hand; a field of the wrong type raises
// TypeError, a field no value has ValueError, each naming the field by its path
// ("PyOutcome.result.usage.input_tokens").
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/pybind11.h>

namespace velquin::python {

class StateReader {
public:
    // Raises TypeError unless `data` is a dict.
    StateReader(pybind11::handle data, std::string path);

    std::string text(const char* key);
    std::optional<std::string> optional_text(const char* key);
    std::vector<std::string> text_list(const char* key);
    bool flag(const char* key);
    double number(const char* key);

    // A whole number within Integer's range (ValueError outside it).
    template <class Integer>
    Integer integer(const char* key) {
        return optional_integer<Integer>(key).value_or(0);
    }
    template <class Integer>
    std::optional<Integer> optional_integer(const char* key) {
        pybind11::handle value = field(key);
        if (!value || value.is_none()) return std::nullopt;
        return checked_integer<Integer>(value, path_of(key));
    }

    // Nested records, read by `read(StateReader&)`.
    template <class Read>
    auto record(const char* key, Read read) {
        return optional_record(key, read).value_or(decltype(read(*this)){});
    }
    template <class Read>
    auto optional_record(const char* key, Read read) -> std::optional<decltype(read(*this))> {
        pybind11::handle value = field(key);
        if (!value || value.is_none()) return std::nullopt;
        return read_nested(value, path_of(key), read);
    }
    template <class Read>
    auto list(const char* key, Read read) {
        std::vector<decltype(read(*this))> elements;
        pybind11::handle value = field(key);
        if (!value) return elements;
        std::string path = path_of(key);
        require_list(value, path);
        size_t index = 0;
        for (pybind11::handle element : value) {
            elements.push_back(read_nested(element, path + "[" + std::to_string(index++) + "]", read));
        }
        return elements;
    }
    template <class Read>
    auto map(const char* key, Read read) {
        std::unordered_map<std::string, decltype(read(*this))> entries;
        pybind11::handle value = field(key);
        if (!value) return entries;
        std::string path = path_of(key);
        require_dict(value, path);
        for (auto [name, element] : pybind11::reinterpret_borrow<pybind11::dict>(value)) {
            std::string entry = text_of(name, path + " key");
            entries.emplace(entry, read_nested(element, path + "[" + entry + "]", read));
        }
        return entries;
    }

    // Raises ValueError when the dict holds a key that no read asked for.
    void finish() const;

    const std::string& path() const { return path_; }

private:
    // The value under `key`, or a null handle when absent; remembers the key as known.
    pybind11::handle field(const char* key);
    std::string path_of(const char* key) const { return path_ + "." + key; }

    template <class Read>
    static auto read_nested(pybind11::handle value, const std::string& path, Read read) {
        StateReader nested(value, path);
        auto result = read(nested);
        nested.finish();
        return result;
    }

    template <class Integer>
    static Integer checked_integer(pybind11::handle value, const std::string& path) {
        long long number = whole_number(value, path);
        bool below = number < static_cast<long long>(std::numeric_limits<Integer>::min());
        bool above = number > 0 && static_cast<unsigned long long>(number) >
                                       static_cast<unsigned long long>(std::numeric_limits<Integer>::max());
        if (below || above) {
            throw pybind11::value_error(path + ": " + std::to_string(number) + " is out of range");
        }
        return static_cast<Integer>(number);
    }

    static long long whole_number(pybind11::handle value, const std::string& path);
    static std::string text_of(pybind11::handle value, const std::string& path);
    static void require_list(pybind11::handle value, const std::string& path);
    static void require_dict(pybind11::handle value, const std::string& path);

    pybind11::dict data_;
    std::string path_;
    std::vector<std::string> known_;
};

}  // namespace velquin::python
