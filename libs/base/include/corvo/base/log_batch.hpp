#pragma once
// While a LogBatch lives on a thread, the lines that thread writes to standard error wait and go out
// together when it ends, in one write (sooner when the next line would make that write too long to
// go out unsplit; a line too long for one is written alone, after those before it). For short
// synchronous stretches that log several lines, such as a health ping's handling: one write
// instead of one a line. The log observer sees each line at once either way.

namespace corvo::base {

class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
};

}  // namespace corvo::base
