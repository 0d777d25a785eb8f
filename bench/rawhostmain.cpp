// vpod-bench-rawhost [--poll] [--thread] PATH FILE: writes FILE through the device PATH with the minimal
// host and nothing else: no Qt, plain write() and blocking read(). The floor that the shipped programs
// are timed against, as a whole process of its own. Exit status 0 when every reply was an
// acknowledgement.
//   --poll    wait for each reply in poll() with a 1 s time-out before reading it, as a host must that
//             gives up on a silent device
//   --thread  upload from a second thread while the first waits for it, as the shipped programs do

#include "rawhost.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

int main(int argc, char **argv)
{
    bool polling = false;
    bool threaded = false;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        if (std::strcmp(argv[first], "--poll") == 0)
            polling = true;
        else if (std::strcmp(argv[first], "--thread") == 0)
            threaded = true;
        else
            break;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: %s [--poll] [--thread] PATH FILE\n", argv[0]);
        return 2;
    }
    const char *path = argv[first];
    const char *fileName = argv[first + 1];
    // The file is read before the port is opened, as the shipped programs do.
    std::ifstream file(fileName, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
        std::fprintf(stderr, "vpod-bench-rawhost: cannot read %s\n", fileName);
        return 1;
    }
    if (image.empty()) {
        std::fprintf(stderr, "vpod-bench-rawhost: %s is missing or empty\n", fileName);
        return 1;
    }
    auto run = [&] {
        RawHost host(polling ? RawHost::Waiting::Polling : RawHost::Waiting::Blocking);
        if (!host.open(path)) {
            std::perror(path);
            return 1;
        }
        if (!host.upload(image.data(), image.size())) {
            std::fprintf(stderr, "vpod-bench-rawhost: the upload through %s failed\n", path);
            return 1;
        }
        return 0;
    };
    if (!threaded)
        return run();
    int status = 1;
    std::thread worker([&] { status = run(); });
    worker.join();
    return status;
}
