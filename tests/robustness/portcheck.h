#pragma once

#include <QString>

class SimDevice;

// What a finished run left behind on the simulated device's port: empty when nothing, else what. Nothing
// means no descriptor of this process is open on the device but the simulator's own, and, while the line
// is up, the next program can open the port (its lock is gone too).
QString portLeftBehind(const SimDevice &sim);
