#include "core/process/line_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "core/text/utf8.h"

namespace velquin {

namespace {
// A pipe holds this much unless it was made larger (Linux's default).
constexpr size_t kDefaultPipeBytes = 64 * 1024;
// Reads start able to take a whole default pipe, and double while they fill what they
// were given, so a fast agent is read in large pieces.
constexpr size_t kFirstRead = kDefaultPipeBytes;
constexpr size_t kReadAheadLimit = 256 * 1024;
// What the pipe of an agent that fills it grows to: the agent writes on while we decode,
// and both sides wake each other a quarter as often. Measured on 100k lines of 4 KiB:
// about 0.8x the time and CPU of reading through a default pipe. Not more, and only
// within the process's pipe budget (pipe_budget.h), because the pages of all a user's
// pipes count against a per-user limit past which new pipes get only two pages.
constexpr size_t kFastAgentPipeBytes = 256 * 1024;
// The least room worth a read: a store may give less than the read size near the end
// of its memory rather than move the unfinished line.
constexpr size_t kLeastRead = 1024;
}  // namespace

std::span<char> BufferLineStore::room_after(std::string_view pending, size_t /*min_free*/,
                                            size_t max_free) {
    // Move the unfinished line to the front; it is short compared with what was read.
    if (!pending.empty() && pending.data() != buffer_.data()) {
        std::memmove(buffer_.data(), pending.data(), pending.size());
    }
    // Never shrinks: a run's reads stay about the same size. A long line grows it
    // geometrically (std::vector does), so it is read in linear time.
    if (buffer_.size() < pending.size() + max_free) buffer_.resize(pending.size() + max_free);
    return {buffer_.data(), pending.size() + max_free};
}

LineReader::LineReader(AwaitablePipe& pipe, size_t max_line)
    : pipe_(pipe), max_line_(max_line), store_(own_store_), next_read_(kFirstRead) {}

LineReader::LineReader(AwaitablePipe& pipe, size_t max_line, LineStore& store)
    : pipe_(pipe), max_line_(max_line), store_(store), next_read_(kFirstRead) {}

LineResult LineReader::finish(LineResult result) {
    done_ = true;
    return result;
}

LineResult LineReader::take_line(size_t line_end, size_t next_begin) {
    std::string_view line(begin_, line_end);
    begin_ += next_begin;
    searched_ = 0;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return LineResult{LineResult::Kind::InvalidUtf8, {}, {}};
    return LineResult{LineResult::Kind::Line, line, {}};
}

std::optional<LineResult> LineReader::try_next() {
    if (done_) return LineResult{};
    // Only the first max_line + 1 bytes of a line may hold its LF.
    const size_t window = std::min(buffered(), max_line_ + 1);
    if (searched_ < window) {
        const void* found = std::memchr(begin_ + searched_, '\n', window - searched_);
        if (found != nullptr) {
            const size_t lf = static_cast<const char*>(found) - begin_;
            return take_line(lf, lf + 1);
        }
        searched_ = window;
    }
    if (buffered() > max_line_) return finish(LineResult{LineResult::Kind::TooLong, {}, {}});
    if (read_error_) return finish(LineResult{LineResult::Kind::ReadError, {}, read_error_});
    if (eof_) {
        const std::string_view rest(begin_, buffered());
        if (rest.empty() || rest == "\r") return finish(LineResult{});
        LineResult last = take_line(buffered(), buffered());
        if (last.kind != LineResult::Kind::Line) done_ = true;
        return last;
    }
    return std::nullopt;
}

asio::awaitable<void> LineReader::fill() {
    if (done_ || eof_ || read_error_) co_return;
    // Room is asked for before every read: between reads the store may have used the
    // memory after the unfinished line. Never more than the longest accepted line needs.
    const size_t pending = buffered();
    const size_t min_free = std::min(kLeastRead, max_line_ + 1 - pending);
    const std::span<char> room =
        store_.room_after({begin_, pending}, min_free, std::max(min_free, next_read_));
    begin_ = room.data();
    end_ = begin_ + pending;
    const size_t free = room.size() - pending;
    auto [error, count] = co_await pipe_.async_read_some(asio::buffer(end_, free));
    store_.filled(count);
    if (count >= kDefaultPipeBytes) {
        // The agent filled the pipe before we read it: it is fast.
        pipe_growth_.grow_once(pipe_.native_handle(), kFastAgentPipeBytes);
    }
    end_ += count;
    if (error == asio::error::eof) {
        eof_ = true;
    } else if (error) {
        read_error_ = error;
    } else if (count == free && next_read_ < kReadAheadLimit) {
        // The read filled the room: the agent is fast, read bigger pieces.
        next_read_ *= 2;
    }
}

}  // namespace velquin
