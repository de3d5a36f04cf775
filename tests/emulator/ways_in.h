// What the emulator's tests share: the callers of procsched, and the two ways
// in to the emulated call 377, the preload and the launcher, each given the
// same settings its own way. Settings are written as the preload's
// variables; the launcher gets them as its options.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

// A caller of procsched, by the name the tree under test gives it.
struct Caller {
    std::string name;
    std::string program;

    const std::string &path() const { return path_of(program); }
};

inline std::ostream &operator<<(std::ostream &out, const Caller &caller)
{
    return out << caller.name;
}

inline const Caller shared_caller{"SharedLibrary", "emulator_caller_shared"};
inline const Caller object_caller{"Object", "emulator_caller_object"};
inline const Caller static_caller{"Static", "emulator_caller_static"};
// What both ways in reach; the launcher reaches the static caller as well.
inline const Caller dynamic_callers[] = {shared_caller, object_caller};

struct WayIn {
    std::string name;
    bool launcher;
    // A sandbox to run in, as the shared caller's `sandboxed` mode makes
    // it: what fails there, and with which errno; none when empty.
    std::vector<std::string> sandbox = {};
};

inline std::ostream &operator<<(std::ostream &out, const WayIn &way)
{
    return out << way.name;
}

inline const WayIn preload{"Preload", false};
inline const WayIn launcher{"Launcher", true};
inline const WayIn both_ways[] = {preload, launcher};
// The preload where a sandbox forbids process_vm_writev (EPERM), and the
// launcher on a kernel without the killable wait of Linux 5.19 (EINVAL).
inline const WayIn preload_without_process_vm_writev{
    "PreloadWithoutProcessVmWritev", false, {"process_vm_writev", "1"}};
inline const WayIn launcher_before_5_19{"LauncherBefore5_19", true, {"killable", "22"}};

// Each setting's variable and the launcher's option for it.
inline const char *const setting_variables[] = {"SCHEDINFO_EMULATE_REPLY", "SCHEDINFO_EMULATE_ERRNO",
                                                "SCHEDINFO_EMULATE_SCRIPT", "SCHEDINFO_EMULATE_LOG"};
inline const char *const setting_options[] = {"--reply", "--errno", "--script", "--log"};

// Runs command (a program and its arguments) in the way in's sandbox, if
// it has one.
inline ProcessResult run_sandboxed(const WayIn &way, std::vector<std::string> command, const ProcessOptions &options)
{
    if (!way.sandbox.empty()) {
        command.insert(command.begin(), way.sandbox.begin(), way.sandbox.end());
        command.insert(command.begin(), {shared_caller.path(), "sandboxed"});
    }
    const std::string program = command.front();
    command.erase(command.begin());
    return run_program(program, command, options);
}

// Runs program with args under the way in, with settings as "VARIABLE=value"
// (other entries go to the environment either way); the launcher gets each
// setting as its option, an empty value as an empty value.
inline ProcessResult run_emulated(const WayIn &way, const std::string &program, const std::vector<std::string> &args,
                                  const std::vector<std::string> &settings, ProcessOptions options = {})
{
    std::vector<std::string> command;
    if (!way.launcher) {
        // The emulator comes first among the libraries; the address
        // sanitizer must not insist on being first itself.
        options.env.insert(options.env.begin(),
                           {"LD_PRELOAD=" + path_of("schedinfo_emulator"), "ASAN_OPTIONS=verify_asan_link_order=0"});
        options.env.insert(options.env.end(), settings.begin(), settings.end());
    } else {
        command.push_back(path_of("schedinfo_emulate"));
        for (const std::string &setting : settings) {
            const std::string name = setting.substr(0, setting.find('='));
            bool option = false;
            for (std::size_t s = 0; s < std::size(setting_variables); ++s) {
                if (name == setting_variables[s]) {
                    option = true;
                    command.insert(command.end(), {setting_options[s], setting.substr(name.size() + 1)});
                }
            }
            if (!option) {
                options.env.push_back(setting);
            }
        }
        command.push_back("--");
    }
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return run_sandboxed(way, command, options);
}

// What the caller's `call` mode prints for one call: a record that kept the
// markers it was filled with, after a failure or a status; the words, after
// a reply.
inline const std::string untouched_words =
    "words=0xdeadbeefcafef00d 0xdeadbeefcafef00e 0xdeadbeefcafef00f 0xdeadbeefcafef010 0xdeadbeefcafef011 "
    "guard=intact\n";

inline std::string failed(const std::string &error)
{
    return "status=-1 errno=" + error + " " + untouched_words;
}

inline std::string replied(const std::string &words)
{
    return "status=0 errno=0 words=" + words + " guard=intact\n";
}

inline std::string returned(const std::string &status)
{
    return "status=" + status + " errno=0 " + untouched_words;
}

// What a text says under the way in: "@KERNEL@" in a log stands for a call
// that no rule took, which the preload saw the kernel answer (ENOSYS here)
// and the launcher passed on without seeing the answer.
inline std::string as_seen(const WayIn &way, std::string text)
{
    const std::string kernel = way.launcher ? "passed on" : "-1 38";
    for (auto at = text.find("@KERNEL@"); at != std::string::npos; at = text.find("@KERNEL@", at)) {
        text.replace(at, 8, kernel);
    }
    return text;
}

inline std::string text_of(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}
