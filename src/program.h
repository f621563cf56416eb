// Running a helper program without a shell: the argument vector and the
// environment are built before the spawn, the child inherits no descriptor
// but its standard three, data goes to its standard input while its output
// is read (both through poll, so neither side waits on a full pipe), and
// the run is bounded in time and output. Template pages and the external
// filter programs both run their programs through here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "variables.h"

struct ProgramRun {
    bool started = false;   // the process was created
    bool finished = false;  // ended by itself within the bounds
    int status = -1;        // exit code 0-255; 128 + signal after a signal death; -1 when killed at a bound
    bool signalled = false; // ended by a signal
    std::string output;     // standard output; empty unless finished
};

// argv[0] looked up in PATH the way a shell would; empty when not found.
std::string executable_resolve(const std::string& program);

// The environment of a program: one "NAME=value" per variable whose name
// can stand in an environment.
std::vector<std::string> program_environment(const VariableMap& variables);

// Runs args[0] (looked up in PATH) with `args` and exactly `environment`
// ("NAME=value" each), `input` on its standard input (closed at once when
// empty), standard error on /dev/null. A run that outlasts `time_limit_ms`
// or writes more than `output_max` bytes is killed (its process group).
ProgramRun program_run(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                       std::string_view input, int time_limit_ms, size_t output_max);
