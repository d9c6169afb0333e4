// The pipes of a child run to its end: one made close-on-exec, a reader thread that
// collects what the child writes, a feeder thread that writes its standard input.
#pragma once

#include <future>
#include <string>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::platform::child_pipes {

struct Pipe {
  Fd read, write;
};

qel::Result<Pipe, IoError> make_pipe();

// Reads the pipe to its end; with `text`, what is not UTF-8 comes back empty. A read
// that fails midway keeps what came before.
std::future<std::string> start_reader(Fd fd, bool text = true);

// Writes everything, then closes the pipe so that the program sees its end; a program
// that exits before taking everything fails the write, it does not end us.
void start_feeder(Fd fd, std::string input);

// The reader's text; empty when it was abandoned.
std::string take(std::future<std::string>& f);

}  // namespace qel::platform::child_pipes
