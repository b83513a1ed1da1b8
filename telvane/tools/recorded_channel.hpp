// Which channel an address reaches, as a recording names it. Spellings of
// one channel differ in options ("?size=1M", "?replicas=1"), which reach
// the same channel, and in credentials, which are nobody's business in a
// file: a recorder started again under another spelling must find the
// group it wrote, not make a second one.
#pragma once

#include <hdf5.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvane::record {

// The channel address reaches, as one text: for shared memory, its file
// (its folder's real path);
// on the network, its scheme, its servers (sorted, each with its port) and
// its name. Never a user, password or token. Throws std::runtime_error
// with a "telvane:" line for an address that does not parse.
std::string channel_reached(std::string_view address);

// The group name of the channel at address: channel_reached(), '%' and
// '/' escaped as %25 and %2F so that it is one name.
std::string group_name(std::string_view address);

// The names of the links in the HDF5 group or file at `at`; none when they
// cannot be listed.
std::optional<std::vector<std::string>> links_in(hid_t at);

// The groups of the open HDF5 file that hold the channel at address: the
// one named for it, any that keep it as their attribute `channel`, and any
// that an earlier recorder named after the address as spelt (with its
// options, or a user's name), found by the address it kept as their
// attribute `address`.
std::vector<std::string> groups_holding(hid_t file, std::string_view address);

}  // namespace telvane::record
