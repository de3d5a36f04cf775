/*
 * Sets up a run with the fault library and reads back the counters it leaves. The same report path
 * must go to fault_environment before the run and to read_fault_report after it.
 */
#include "fault_report.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

std::map<std::string, long> read_fault_report(const std::string &path)
{
    std::map<std::string, long> counters;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::istringstream pairs(line);
    std::string pair;
    while (pairs >> pair) {
        const auto equals = pair.find('=');
        if (equals != std::string::npos) {
            // The token calls=1000 stores 1000 under calls; a value that does not start with a
            // number makes stol throw.
            counters[pair.substr(0, equals)] = std::stol(pair.substr(equals + 1));
        }
    }
    return counters;
}

std::string fresh_fault_report_path(const std::string &stem)
{
    const std::string path = testing::TempDir() + stem + "." + std::to_string(getpid());
    // Removes a leftover from an earlier process with the same id, which could otherwise pass for
    // this run's report.
    std::remove(path.c_str());
    return path;
}

std::vector<std::string> fault_environment(const std::string &report_path, const std::vector<std::string> &faults)
{
    // The library is not sanitized; the address sanitizer must be told not to
    // insist on coming first.
    std::vector<std::string> env{"LD_PRELOAD=" THREAD_FAULTS_PATH, "ASAN_OPTIONS=verify_asan_link_order=0",
                                 "FAULT_REPORT=" + report_path};
    env.insert(env.end(), faults.begin(), faults.end());
    return env;
}
