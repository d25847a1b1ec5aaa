// A text from outside (a pool file, the server, a command line) as a message
// shows it.  Nothing here knows the program's state, so that vornak-report
// shows such texts as the station does.
#pragma once

#include <string>

// `value` with each control character (an escape sequence in a range's name,
// say, would act on the operator's terminal) shown as \xHH.
std::string Shown(const std::string& value);
