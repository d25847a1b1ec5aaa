// The command line and the fixed console texts.
#pragma once

#include <cstdint>

#include "cli/options.h"

// 1: valid, *peAction and *pulOptions filled; 0: syntax error.
int16_t ParseArg(int argc, char** argv, Action* peAction, uint32_t* pulOptions);
// 1 after filling the six bytes; 0 when szNodeId is not 12 characters long.
int16_t Str2NodeId(const char* szNodeId, uint8_t* brgNodeId);

void ShowVersionMsg();
void ShowHelpMsg();
void ShowErrorMsg();
void ClickToNextPage();
