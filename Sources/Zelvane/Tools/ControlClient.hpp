#pragma once

#include "RemoteControl.hpp"
#include "ScheduleReport.hpp"

#include <string>
#include <vector>

namespace zelvane {

// The words that talk to the running copy over org.zelvane.Zelvane1 on the session bus (through
// gio, opened at run time, so that the words start without Qt): `--pause [MINUTES|morning]`,
// `--resume`, `--toggle`, `--preview`, `--status [--json] [--follow]` and
// `--location LAT,LON|auto`. None of them ever starts a copy.
namespace ControlClient {

// Runs the word on the command line; the exit status: 0 done, 1 not running (or the copy
// refused), 2 a value that is not one.
int run(const std::vector<std::string>& arguments, const ScheduleReport::Options& options = {});

// One line of `--status --json`: the properties, with what waybar's custom module reads
// (text, alt, tooltip, class, percentage).
std::string jsonLine(const ControlState& state, bool running, const Calendar& calendar);
// One line of `--status`.
std::string personLine(const ControlState& state, bool running, const Calendar& calendar);

} // namespace ControlClient

} // namespace zelvane
