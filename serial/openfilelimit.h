#pragma once

// Raises this process's limit of open files (the soft limit) to the most it may have (the hard limit).
// Every running upload holds a few descriptors (the port twice, its lock, its thread's wake-up), so a
// station or --all with many drones outgrows the usual soft limit of 1024, or of 64 where a service
// manager sets it low; the system's own hard limit is what the user is allowed. Call it at start.
void raiseOpenFileLimit();
