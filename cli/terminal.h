#pragma once

#include <cstdio>

// Whether the stream is shown on a terminal, where a progress bar can be redrawn in place.
bool isTerminal(std::FILE *stream);
