#include "core/process/line_reader.h"

#include <algorithm>
#include <cstring>

#include "core/text/utf8.h"

namespace velquin {

namespace {
// Reads grow the buffer up to this size while they keep filling it, so a fast agent is
// read in large chunks; only a longer line grows the buffer further.
constexpr size_t kReadAheadLimit = 256 * 1024;
}  // namespace

LineReader::LineReader(AwaitablePipe& pipe, size_t max_line)
    : pipe_(pipe), max_line_(max_line), buffer_(kInitialBuffer) {}

LineResult LineReader::finish(LineResult result) {
    done_ = true;
    return result;
}

LineResult LineReader::take_line(size_t line_end, size_t next_begin) {
    std::string_view line(buffer_.data() + begin_, line_end - begin_);
    begin_ = next_begin;
    searched_ = begin_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return LineResult{LineResult::Kind::InvalidUtf8, {}, {}};
    return LineResult{LineResult::Kind::Line, line, {}};
}

std::optional<LineResult> LineReader::try_next() {
    if (done_) return LineResult{};
    // Only the first max_line + 1 bytes of a line may hold its LF.
    const size_t window_end = std::min(end_, begin_ + max_line_ + 1);
    if (searched_ < window_end) {
        const void* found = std::memchr(buffer_.data() + searched_, '\n', window_end - searched_);
        if (found != nullptr) {
            const size_t lf = static_cast<const char*>(found) - buffer_.data();
            return take_line(lf, lf + 1);
        }
        searched_ = window_end;
    }
    if (end_ - begin_ > max_line_) return finish(LineResult{LineResult::Kind::TooLong, {}, {}});
    if (read_error_) return finish(LineResult{LineResult::Kind::ReadError, {}, read_error_});
    if (eof_) {
        const std::string_view rest(buffer_.data() + begin_, end_ - begin_);
        if (rest.empty() || rest == "\r") return finish(LineResult{});
        LineResult last = take_line(end_, end_);
        if (last.kind != LineResult::Kind::Line) done_ = true;
        return last;
    }
    return std::nullopt;
}

void LineReader::make_room() {
    if (begin_ > 0) {
        // Move the unfinished line to the front; it is short compared with what was read.
        const size_t pending = end_ - begin_;
        std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
        searched_ -= begin_;
        begin_ = 0;
        end_ = pending;
    }
    if (end_ == buffer_.size()) {
        // A line longer than the buffer: grow geometrically, never beyond what the
        // longest accepted line needs (or the read-ahead size, when that is larger).
        const size_t cap = std::max(max_line_ + 1, kReadAheadLimit);
        buffer_.resize(std::min(buffer_.size() * 2, cap));
    }
}

asio::awaitable<void> LineReader::fill() {
    if (done_ || eof_ || read_error_) co_return;
    make_room();
    const size_t space = buffer_.size() - end_;
    auto [error, count] = co_await pipe_.async_read_some(asio::buffer(buffer_.data() + end_, space));
    end_ += count;
    if (error == asio::error::eof) {
        eof_ = true;
    } else if (error) {
        read_error_ = error;
    } else if (count == space && buffer_.size() < kReadAheadLimit) {
        // The read filled the buffer: the agent is fast, read bigger chunks.
        buffer_.resize(std::min(buffer_.size() * 2, kReadAheadLimit));
    }
}

}  // namespace velquin
