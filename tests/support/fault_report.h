// The counters that the preloaded fault library (tests/faults) writes when the
// program under test exits, and the environment that sets it up.
#pragma once

#include <map>
#include <string>
#include <vector>

// name -> value, from the report's one line of name=value pairs. Empty when
// the program wrote no report.
std::map<std::string, long> read_fault_report(const std::string &path);

// A report path of its own for this test process, with no report there yet.
std::string fresh_fault_report_path(const std::string &stem);

// The environment that preloads the fault library into a program (sanitized
// or not) and has it report to report_path, plus the given fault settings.
std::vector<std::string> fault_environment(const std::string &report_path, const std::vector<std::string> &faults);
