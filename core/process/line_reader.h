// LineReader: cuts an agent's standard output into lines for the run driver.
//
// A line ends at LF; the LF and then one trailing CR are removed; the rest must be UTF-8.
// A line may hold at most `max_line` bytes (CR included); more bytes buffered without an
// LF among the first max_line + 1 is "max line length exceeded". At end of stream the
// buffered rest is a last line unless it is empty or a lone CR.
//
// The reader reads into memory its LineStore gives it: a buffer of its own by default,
// or the memory where the lines will be kept, so that a line is not copied again. Lines
// are handed out as views into that memory; they stay valid as long as the store keeps
// it (the default store: until the next call). Searching resumes where the previous
// search stopped, so a long line costs linear time. A pipe that the writer fills before
// it is read is made larger.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/process/pipe_budget.h"
#include "core/runtime/awaitable_io.h"

namespace velquin {

struct LineResult {
    enum class Kind { Line, TooLong, InvalidUtf8, ReadError, End };
    Kind kind = Kind::End;
    std::string_view line;  // Kind::Line only
    std::error_code read_error;  // Kind::ReadError only
};

// Where a LineReader keeps what it reads.
class LineStore {
public:
    // Memory to read into: the unfinished line `pending` (empty, or the tail of the memory
    // an earlier call gave), moved if need be, followed by free room of at least
    // `min_free` (> 0) and at most `max_free` bytes (min_free <= max_free). A store that
    // moves the line to bigger memory must grow it geometrically, so that a long line is
    // read in linear time.
    virtual std::span<char> room_after(std::string_view pending, size_t min_free, size_t max_free) = 0;
    // The first `count` bytes of the free room the last room_after gave hold input now.
    virtual void filled(size_t count) = 0;

protected:
    ~LineStore() = default;
};

// The default store: one buffer, reused; the unfinished line moves to its front.
class BufferLineStore final : public LineStore {
public:
    std::span<char> room_after(std::string_view pending, size_t min_free, size_t max_free) override;
    void filled(size_t) override {}

private:
    std::vector<char> buffer_;
};

class LineReader {
public:
    // Reads into a buffer of the reader's own.
    LineReader(AwaitablePipe& pipe, size_t max_line);
    // Reads into `store`, which must outlive the reader.
    LineReader(AwaitablePipe& pipe, size_t max_line, LineStore& store);

    // The next buffered result without reading, or nullopt when more input is needed.
    std::optional<LineResult> try_next();
    // Reads more input; afterwards try_next() yields at least one result (possibly End
    // or an error). Completes with operation_aborted's read error when the pipe's
    // operations are cancelled.
    asio::awaitable<void> fill();

private:
    LineResult take_line(size_t line_end, size_t next_begin);
    LineResult finish(LineResult result);
    size_t buffered() const { return end_ - begin_; }

    AwaitablePipe& pipe_;
    const size_t max_line_;
    BufferLineStore own_store_;
    LineStore& store_;
    char* begin_ = nullptr;  // first byte of the current line
    char* end_ = nullptr;    // end of the bytes read
    size_t searched_ = 0;    // bytes [begin_, begin_ + searched_) hold no LF
    size_t next_read_;       // how much room to ask for at least, while lines are short
    bool eof_ = false;
    PipeGrowth pipe_growth_;  // made larger once the agent filled it, within the budget
    bool done_ = false;      // End or an error was yielded: nothing more follows
    std::error_code read_error_;
};

}  // namespace velquin
