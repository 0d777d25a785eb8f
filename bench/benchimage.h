#pragma once

#include <QByteArray>

// A firmware image for the benchmarks: pseudo-random bytes that do not repeat within a block, so that a
// misplaced block shows, and the same for a given size in every run.
QByteArray benchImage(qint64 size);
