// Keeping the library's files and sockets off the standard descriptors.
#pragma once

namespace telvane {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file or socket the library opens later can land there: a program's
// printf or a command read would otherwise go to or come from a channel.
// Throws std::runtime_error when /dev/null cannot be opened.
void occupy_standard_descriptors();

// Returns fd, or a duplicate of it at 3 or above (closing fd) when it is one
// of the standard descriptors. -1 stays -1.
int above_standard_descriptors(int fd);

}  // namespace telvane
