// telvane-channel record: a keeping reader that writes every stream of a
// channel to an HDF5 file (recording_file.hpp), taking each from the
// channel only once it is flushed there.
#pragma once

#include <string>

namespace telvane::record {

// Records the channel at address into path as the reader called reader
// until SIGINT or SIGTERM (0), or until a failure (1, after one "telvane:"
// line). Started again on the same file it goes on after the last stream
// the file holds, storing none twice.
int run(const std::string& address, const std::string& path, const std::string& reader);

}  // namespace telvane::record
