#pragma once

#include <string_view>

// The program's one voice on standard error: "Zelvane: …" lines for what the user should know
// of, and a trace for reporting a problem, switched on by ZELVANE_DEBUG=1 or --verbose.
namespace zelvane::Log {

// Says "Zelvane: <message>" on standard error, once: a line is not said again while it is the
// last thing said about its topic (by default the message itself, so a repeated failure is
// said once). A topic such as "X server" says each change ("went away", "is back") once.
void say(std::string_view message, std::string_view topic = {});
// The topic's trouble is over: its next message is said even when it repeats the last one.
void settled(std::string_view topic);

// The trace: "Zelvane: debug: <message>", only while debugging.
bool debugging();
void setDebugging(bool on);
void debug(std::string_view message);
// Debugging on when the command line has --verbose.
void useArguments(int argc, char** argv);

} // namespace zelvane::Log
