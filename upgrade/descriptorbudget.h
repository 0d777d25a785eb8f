#pragma once

// How many uploads this process can run at once with the open files it may have. Each running upload
// holds a few descriptors (the port twice, its lock, its thread's wake-up); a process that runs out of
// them is ended by GLib before it can say anything ("Too many open files"). So beyond what the limit of
// open files (ulimit -n) leaves room for, uploads wait for one another to end.
class DescriptorBudget
{
public:
    // What one upload may hold at most, with room to spare; and what the rest of the process (the
    // record, the console, a port listing) needs besides.
    static constexpr int PerUpload = 8;
    static constexpr int Reserve = 16;

    // Counted while no upload runs: the uploads' own descriptors are opened by their threads, later than
    // they are started, so a count taken between two starts would not see the first one's. At least 1;
    // without bound where the process's open files cannot be counted (outside Linux).
    static int uploadsAtOnce();
};
