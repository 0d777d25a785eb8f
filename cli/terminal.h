#pragma once

#include <cstdio>

// Whether the stream is shown on a terminal, where a progress bar can be redrawn in place.
bool isTerminal(std::FILE *stream);

// A reader that goes away (`vpod-upload ... | head`) makes writes fail instead of killing the process
// with SIGPIPE: an upload under way must not be cut off by its output.
void survivePipeReaderLoss();
