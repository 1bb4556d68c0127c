#pragma once
// The netstat stand-in's own answer, used when no rule matched.
#include <optional>
#include <string>
#include <vector>

/// For "netstat -e": the machine's interface counters from /proc/net/dev
/// (loopback left out) in the layout Windows prints, on standard output;
/// answers the exit status. Nothing for other arguments.
std::optional<int> netstat_answer(const std::vector<std::string>& args);
