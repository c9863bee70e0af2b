#include "core/json/json_fast_parse.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/json_document.h"
#include "core/text/utf8.h"

namespace velquin {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte that needs a look inside a string: the closing quote, an escape, or a control
// byte (never allowed raw inside a string).
bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Bit i set when byte i of the 16 at `p` is special (see is_string_special).
uint32_t special_bytes_of_block(const char* p) {
#if defined(__SSE2__)
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned byte <= 0x1F exactly when max(byte, 0x1F) is 0x1F.
    const __m128i last_control = _mm_set1_epi8(0x1F);
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(block, last_control), last_control);
    const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
#else
    uint32_t mask = 0;
    for (int i = 0; i < 16; ++i) {
        if (is_string_special(static_cast<unsigned char>(p[i]))) mask |= uint32_t{1} << i;
    }
    return mask;
#endif
}

constexpr size_t kBlock = 16;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the four hex digits at `p` (which has at least 4 bytes before `end`),
// or -1.
int32_t read_hex4(const char* p) {
    int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(p[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

uint32_t utf8_length(int32_t code_point) {
    return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : 3;
}

}  // namespace

// Lays the tape of one JSON text in a single pass. Containers are tracked on an explicit
// stack, so deep nesting never touches the call stack. Every method that returns bool
// returns false for "refused": the text is invalid or not the scanner's to judge.
class FastScanner {
public:
    explicit FastScanner(JsonDocument& document)
        : text_(document.text_.data()),
          p_(text_),
          end_(text_ + document.text_.size()),
          tape_(document.tape_),
          open_(document.scratch_->open_containers) {}

    bool scan() {
        skip_white_space();
        if (!scan_value()) return false;
        while (!open_.empty()) {
            const bool in_object = tape_[open_.back()].type == JsonType::Object;
            const char closing = in_object ? '}' : ']';
            skip_white_space();
            if (p_ == end_) return false;
            if (*p_ == closing) {
                close_container();
                continue;
            }
            if (just_opened_) {
                just_opened_ = false;
            } else {
                if (*p_ != ',') return false;
                ++p_;
                skip_white_space();
            }
            if (in_object && !scan_key()) return false;
            if (!scan_value()) return false;
        }
        skip_white_space();
        return p_ == end_;
    }

private:
    uint32_t offset(const char* p) const { return static_cast<uint32_t>(p - text_); }

    void skip_white_space() {
        while (p_ < end_ && is_white_space(*p_)) ++p_;
    }

    JsonToken& push(JsonType type, const char* begin) {
        JsonToken& token = tape_.emplace_back();
        token.type = type;
        token.begin = offset(begin);
        token.end = offset(p_);
        token.next = static_cast<uint32_t>(tape_.size());
        return token;
    }

    // `"key"`, white space, `:` and the white space before the value.
    bool scan_key() {
        if (p_ == end_ || *p_ != '"' || !scan_string()) return false;
        skip_white_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_white_space();
        return true;
    }

    // A scalar, or the opening bracket of a container (whose elements the loop in scan()
    // reads).
    bool scan_value() {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return open_container(JsonType::Object);
            case '[': return open_container(JsonType::Array);
            case '"': return scan_string();
            case 't': return scan_literal("true", JsonType::Bool, true);
            case 'f': return scan_literal("false", JsonType::Bool, false);
            case 'n': return scan_literal("null", JsonType::Null, false);
            default: return scan_number();
        }
    }

    bool open_container(JsonType type) {
        open_.push_back(static_cast<uint32_t>(tape_.size()));
        JsonToken& container = tape_.emplace_back();
        container.type = type;
        container.begin = offset(p_);
        ++p_;
        just_opened_ = true;
        return true;
    }

    void close_container() {
        JsonToken& container = tape_[open_.back()];
        open_.pop_back();
        ++p_;
        container.end = offset(p_);
        container.next = static_cast<uint32_t>(tape_.size());
        just_opened_ = false;
    }

    bool scan_literal(std::string_view word, JsonType type, bool value) {
        if (static_cast<size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        const char* begin = p_;
        p_ += word.size();
        push(type, begin).flag = value;
        return true;
    }

    // The digits at p_; returns how many.
    size_t skip_digits() {
        const char* start = p_;
        while (p_ < end_ && is_digit(*p_)) ++p_;
        return static_cast<size_t>(p_ - start);
    }

    // JSON's number grammar. The checking reader also refuses numbers too large for a
    // double (an integer part past ~308 digits, a positive exponent past 308); rather than
    // repeat its arithmetic, this refuses every number that could come near: an integer
    // part of more than 18 digits or a positive exponent of more than two digits.
    bool scan_number() {
        const char* begin = p_;
        if (*p_ == '-') ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (skip_digits() > 18) {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (skip_digits() == 0) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool negative = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
            const size_t digits = skip_digits();
            if (digits == 0 || (!negative && digits > 2)) return false;
        }
        push(JsonType::Number, begin);
        return true;
    }

    // A string from its opening quote at p_. Checks every escape (and pairs of surrogate
    // escapes) and counts the decoded length; the body itself stays as written. Command
    // output has an escape every few bytes, so each 16-byte block is tested once and its
    // special bytes are visited through its bit mask rather than by scanning again after
    // every escape.
    bool scan_string() {
        const char* begin = p_++;
        uint32_t escapes_saved = 0;  // bytes the escapes take beyond their decoded text
        for (;;) {
            if (static_cast<size_t>(end_ - p_) < kBlock) {
                if (!scan_string_tail(escapes_saved)) return false;
                break;
            }
            const char* const block = p_;
            uint32_t mask = special_bytes_of_block(block);
            p_ = block + kBlock;
            bool closed = false;
            while (mask != 0) {
                const char* special = block + __builtin_ctz(mask);
                if (*special != '\\') {
                    if (*special != '"') return false;  // a raw control byte
                    p_ = special + 1;
                    closed = true;
                    break;
                }
                const size_t escape_size = scan_escape(special, escapes_saved);
                if (escape_size == 0) return false;
                const size_t next = static_cast<size_t>(special - block) + escape_size;
                if (next >= kBlock) {
                    p_ = block + next;  // the escape runs into the next block
                    break;
                }
                mask &= ~((uint32_t{1} << next) - 1);
            }
            if (closed) break;
        }
        JsonToken& token = push(JsonType::String, begin);
        token.text_begin = token.begin + 1;
        token.text_size = token.end - token.begin - 2 - escapes_saved;
        token.flag = escapes_saved != 0;
        return true;
    }

    // The last bytes of a string, fewer than a block, from p_ up to past its closing quote.
    bool scan_string_tail(uint32_t& escapes_saved) {
        for (;;) {
            while (p_ < end_ && !is_string_special(static_cast<unsigned char>(*p_))) ++p_;
            if (p_ == end_ || (*p_ != '"' && *p_ != '\\')) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            const size_t escape_size = scan_escape(p_, escapes_saved);
            if (escape_size == 0) return false;
            p_ += escape_size;
        }
    }

    // The escape at `at` (its backslash): adds what it takes beyond its decoded text to
    // `saved` and returns its length, or 0 when it is not a valid escape. A surrogate escape
    // must be a high half followed at once by an escaped low half. Every escape takes at
    // least one byte more than it stands for, so `saved` stays 0 only without escapes.
    size_t scan_escape(const char* at, uint32_t& saved) const {
        const size_t left = static_cast<size_t>(end_ - at);
        if (left < 2) return 0;
        switch (at[1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                saved += 1;
                return 2;
            case 'u': break;
            default: return 0;
        }
        if (left < 6) return 0;
        const int32_t unit = read_hex4(at + 2);
        if (unit < 0) return 0;
        if (unit < 0xD800 || unit > 0xDFFF) {
            saved += 6 - utf8_length(unit);
            return 6;
        }
        if (unit > 0xDBFF || left < 12 || at[6] != '\\' || at[7] != 'u') return 0;
        const int32_t low = read_hex4(at + 8);
        if (low < 0xDC00 || low > 0xDFFF) return 0;
        saved += 12 - 4;
        return 12;
    }

    const char* const text_;
    const char* p_;
    const char* const end_;
    std::vector<JsonToken>& tape_;
    std::vector<uint32_t>& open_;
    bool just_opened_ = false;
};

bool parse_fast(JsonDocument& document, bool text_is_utf8) {
    if (!text_is_utf8 && !is_valid_utf8(document.text())) return false;
    return FastScanner(document).scan();
}

}  // namespace velquin
