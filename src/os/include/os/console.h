#pragma once
// A program's command line and the text it prints, in UTF-8 on both builds: on win32 the
// arguments come from the wide command line (any script, not just the ANSI code page) and text
// for a console goes out as UTF-16, so that it shows right whatever the console's code page.
#include <string>
#include <string_view>
#include <vector>

namespace os {

// The arguments after the program's name. posix: argv as it is; win32: the wide command line.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

enum class Stream { kOut, kErr };

// Writes UTF-8 text to standard output or error and flushes it. To a console on win32 as
// wide text; anywhere else as the bytes themselves.
void WriteText(Stream stream, std::string_view utf8);

}  // namespace os
