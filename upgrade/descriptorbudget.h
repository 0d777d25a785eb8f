#pragma once

// Whether this process has open files to spare for one more upload. Each running upload holds a few
// descriptors (the port twice, its lock, its thread's wake-up); a process that runs out of them is ended
// by GLib before it can say anything ("Too many open files"). So beyond what the limit of open files
// (ulimit -n) leaves room for, uploads wait for one another to end. Where the process's open files cannot
// be counted (outside Linux), there is always room.
class DescriptorBudget
{
public:
    // What one upload may hold at most, with room to spare; and what the rest of the process (the
    // record, the console, a port listing) needs besides.
    static constexpr int PerUpload = 8;
    static constexpr int Reserve = 16;

    static bool roomForOneMore();
};
