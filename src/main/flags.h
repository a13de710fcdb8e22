// Command-line switches: -version and -selftest.
//
// Parsing follows the usual single-dash conventions: a switch may be written
// with one or two dashes; a boolean takes an explicit value only as
// "-name=value"; "--" ends the switches and is dropped; the first word that is
// not a switch (or a lone "-") ends parsing and it and everything after it are
// ignored; "-h" and "-help" ask for the help text. parseSwitches is a pure
// function: it returns what to do and what to print on standard error, and the
// caller does the printing and exiting.
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lorwick::app {

struct Switches {
  bool version = false;
  bool selftest = false;
};

struct SwitchParse {
  Switches switches;
  // True when the program must end now with `exitStatus`: help was asked for
  // (status 0) or the command line was not valid (status 2).
  bool exit = false;
  int exitStatus = 0;
  // What to write on standard error (an error line and/or the help text).
  std::string errText;
};

// The help text for the program named `programName` (argv[0] as typed).
std::string usageText(std::string_view programName);

// Parses `words`, the command-line words after the program name.
SwitchParse parseSwitches(std::string_view programName, std::span<const std::string_view> words);

}  // namespace lorwick::app
