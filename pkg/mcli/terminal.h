// Terminal facilities of the command line: whether a descriptor is a
// terminal, the width that help is laid out in, and a password read that
// does not echo.
//
// Thread safety: the functions are safe to call from any thread, but
// ReadPassword changes the terminal's settings while it reads, so only one
// thread should read a password from a terminal at a time.
#pragma once

#include <functional>
#include <string>

#include "pkg/merrors/error.h"

namespace spedra::mcli {

bool IsTerminal(int fd);

// The columns of the controlling terminal, else of the terminal on
// standard output, else 80.
int TerminalWidth();

// Reads one line from the terminal `fd` with echo off (restored afterwards,
// also when a signal ends the process meanwhile); the line break is not
// part of the result. A descriptor that is no terminal fails
// ("inappropriate ioctl for device"); end of input before any byte fails
// with ErrEOF. `ready` runs once echo is off, before the read: the place
// to write the prompt, so that nothing typed after it is ever echoed.
merrors::Result<std::string> ReadPassword(int fd, const std::function<void()>& ready = {});

}  // namespace spedra::mcli
