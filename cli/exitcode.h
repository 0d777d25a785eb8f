#pragma once

// What vpod-upload's exit status tells a script.
namespace ExitCode {
constexpr int Success = 0;
constexpr int DeviceFailed = 1;  // the device did not complete the update
constexpr int Usage = 2;         // bad command line or unusable firmware file; nothing was sent
constexpr int NoDevice = 3;      // no flight controller appeared, or its port cannot be opened
constexpr int Interrupted = 130; // stopped by SIGINT or SIGTERM, as a shell reports it
} // namespace ExitCode
