#include "core/json/json_checking_parse.h"

#include <string_view>

#include "core/json/json_tape_builder.h"

namespace velquin {
namespace {

// A bounded view of the text for RapidJSON. Copy optimisation is off so that the reader
// works on this very object and Tell() inside a handler is the exact byte position.
// Past the end Peek/Take yield '\0', which RapidJSON treats as the end of input; a '\0'
// byte inside the text is rejected by the grammar, and the final position check in
// build_tape tells the two apart.
class TextStream {
public:
    using Ch = char;

    explicit TextStream(std::string_view text)
        : begin_(text.data()), current_(text.data()), end_(text.data() + text.size()) {}

    Ch Peek() const { return current_ < end_ ? *current_ : '\0'; }
    Ch Take() { return current_ < end_ ? *current_++ : '\0'; }
    size_t Tell() const { return static_cast<size_t>(current_ - begin_); }

    // Write access is never used by a reading parse.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    const char* begin_;
    const char* current_;
    const char* end_;
};

}  // namespace
}  // namespace velquin

// Spelled out although it is RapidJSON's default for unknown streams: positions taken
// inside handlers depend on it.
template <>
struct rapidjson::StreamTraits<velquin::TextStream> {
    enum { copyOptimization = 0 };
};

namespace velquin {

std::string parse_checking(JsonDocument& document) {
    TextStream stream(document.text());
    return build_tape<rapidjson::kParseValidateEncodingFlag>(document, stream);
}

}  // namespace velquin
