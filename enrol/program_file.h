// The program file as it was started. A symbolic link placed in the relay's
// folder counts as the program file there, so its folder is not resolved.
#pragma once

#include <string>

// From argv[0]: a name with a folder is taken as it stands (made absolute), a
// bare name is looked up on PATH as the shell did; else the running image.
void SetProgramFile(const char* argv0);
// The absolute path of the program file.
const std::string& ProgramFile();
