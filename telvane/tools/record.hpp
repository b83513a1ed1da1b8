// telvane-channel record: a keeping reader on each of several channels that
// writes every stream to one HDF5 file (recording_file.hpp), taking each
// from its channel only once it is flushed there.
#pragma once

#include <string>
#include <vector>

namespace telvane::record {

// Records the channels at addresses (each once) into path, each into a
// group of its own, as the reader called reader on each, until SIGINT or
// SIGTERM (0), or until a failure on any of them (1, after one "telvane:"
// line). Started again on the same file it goes on, channel by channel,
// after the last stream the file holds, storing none twice.
int run(const std::vector<std::string>& addresses, const std::string& path,
        const std::string& reader);

}  // namespace telvane::record
