// The command line and the fixed console texts.
#pragma once

#include <cstdint>

#include "cli/options.h"

// 1: valid, *peAction and *pulOptions filled; 0: syntax error; -1: a long
// option's value refused, in one line that ShowLongOptionRefusal prints
// (the driver shows the banner first).
//
// Besides the slash words, the command line takes long options, each one
// word, anywhere but between an action word and its values: "--name=value"
// for an option with a value, "--name" for one without.  They live in one
// table in options.cpp, kLongOptions: a row holds the name, whether a value
// comes with it, and the function that takes the value (nullptr for an
// option without one) and returns nullptr, or the reason it refuses it.
// Adding an option is adding a row and its function.  A long option that is
// not in the table is a syntax error, as any unknown word is; a refused
// value gives
//     "\n Error: --name=value: <reason>.\n"
// Today's options:
//   --ids=VVVV:DDDD[,VVVV:DDDD...]  also offer functions with these vendor
//                                   and device IDs (repeatable)
//   --device=0000:BB:DD.0[,...]     also offer the function at this position,
//                                   whatever its IDs (repeatable; the domain
//                                   may be left out)
//   --help                          the banner and the help in one piece
//   --version                       the line "vornak VERSION" alone
//   --decode, --json                with /r or /hr (not both): each board's
//                                   fields after its dump, or one JSON
//                                   document on standard output
//   --expect-boards=N               with /w or /hw: refuse the run, before
//                                   any EEPROM write, unless the scan finds
//                                   N boards (1 to 8192; once)
//   --dry-run                       with /w or /hw: every check a write
//                                   makes that changes nothing, then each
//                                   board's image and node ID, no write
// An option that belongs to another action than the one chosen is a syntax
// error.
int16_t ParseArg(int argc, char** argv, Action* peAction, uint32_t* pulOptions);
// 1 after filling the six bytes; 0 when szNodeId is not 12 characters long.
int16_t Str2NodeId(const char* szNodeId, uint8_t* brgNodeId);
// The line of the last ParseArg that returned -1.
void ShowLongOptionRefusal();
// After a ParseArg that returned 0 or -1: one line on standard error,
// "vornak: WORD: why", for a script (standard output keeps its text).
void ShowUsageReason();
// The long options, one line each, for the end of --help's help.
void ShowLongOptionsHelp();

void ShowVersionMsg();
void ShowHelpMsg();
// The help in one piece, for --help: no page break.
void ShowHelpMsgWithoutPause();
void ShowErrorMsg();
void ClickToNextPage();
