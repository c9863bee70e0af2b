// LineReader: cuts an agent's standard output into lines for the run driver.
//
// A line ends at LF; the LF and then one trailing CR are removed; the rest must be UTF-8.
// A line may hold at most `max_line` bytes (CR included); more bytes buffered without an
// LF among the first max_line + 1 is "max line length exceeded". At end of stream the
// buffered rest is a last line unless it is empty or a lone CR.
//
// Lines are handed out as views into the reader's buffer, valid until the next call.
// Searching resumes where the previous search stopped, so a long line costs linear time.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/runtime/awaitable_io.h"

namespace velquin {

struct LineResult {
    enum class Kind { Line, TooLong, InvalidUtf8, ReadError, End };
    Kind kind = Kind::End;
    std::string_view line;  // Kind::Line only
    std::error_code read_error;  // Kind::ReadError only
};

class LineReader {
public:
    static constexpr size_t kInitialBuffer = 8192;

    LineReader(AwaitablePipe& pipe, size_t max_line);

    // The next buffered result without reading, or nullopt when more input is needed.
    std::optional<LineResult> try_next();
    // Reads more input; afterwards try_next() yields at least one result (possibly End
    // or an error). Completes with operation_aborted's read error when the pipe's
    // operations are cancelled.
    asio::awaitable<void> fill();

private:
    LineResult take_line(size_t line_end, size_t next_begin);
    LineResult finish(LineResult result);
    void make_room();

    AwaitablePipe& pipe_;
    const size_t max_line_;
    std::vector<char> buffer_;
    size_t begin_ = 0;      // first byte of the current line
    size_t end_ = 0;        // end of buffered bytes
    size_t searched_ = 0;   // bytes in [begin_, searched_) hold no LF
    bool eof_ = false;
    bool done_ = false;     // End or an error was yielded: nothing more follows
    std::error_code read_error_;
};

}  // namespace velquin
