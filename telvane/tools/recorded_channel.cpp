#include "recorded_channel.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "seam.hpp"
#include "shm/address.hpp"
#if defined(TELVANE_WITH_NATS)
#include "nats/address.hpp"
#endif

namespace telvane::record {

namespace {

// The text attribute `name` of the object at `at` in file, as a recorder
// writes it; none when it is missing or of another kind.
std::optional<std::string> text_attribute(hid_t file, const char* at, const char* name) {
  if (H5Aexists_by_name(file, at, name, H5P_DEFAULT) <= 0) return std::nullopt;
  const hid_t attribute = H5Aopen_by_name(file, at, name, H5P_DEFAULT, H5P_DEFAULT);
  if (attribute < 0) return std::nullopt;
  const hid_t type = H5Aget_type(attribute);
  std::optional<std::string> text;
  if (type >= 0 && H5Tget_class(type) == H5T_STRING && H5Tis_variable_str(type) == 0) {
    text.emplace(H5Tget_size(type), '\0');
    if (H5Aread(attribute, type, text->data()) < 0) text.reset();
  }
  if (type >= 0) H5Tclose(type);
  H5Aclose(attribute);
  if (text) text->erase(text->find_last_not_of('\0') + 1);
  return text;
}

herr_t each_link(hid_t, const char* name, const H5L_info_t*, void* found) {
  static_cast<std::vector<std::string>*>(found)->emplace_back(name);
  return 0;
}

// text with '%' and '/' escaped as %25 and %2F, so that it is one name.
std::string escaped(std::string_view text) {
  std::string name;
  for (const char c : text) {
    if (c == '%') {
      name += "%25";
    } else if (c == '/') {
      name += "%2F";
    } else {
      name += c;
    }
  }
  return name;
}

// The name an earlier recorder gave the group of an address: the address
// as spelt (less secrets, as it kept it), escaped.
std::string name_as_spelt(const std::string& kept) {
  const std::string name = escaped(kept);
  return name == "." ? "%2E" : name;
}

// A channel as an earlier recorder kept it: a network channel reached with
// TLS under its scheme, "tls://...", now kept as "nats://...". Nothing
// else is read again: a kept path re-resolved through links made since
// could name another channel.
std::string kept_channel(std::string_view kept) {
  constexpr std::string_view kTls = "tls://";
  if (kept.substr(0, kTls.size()) != kTls) return std::string{kept};
  return "nats://" + std::string{kept.substr(kTls.size())};
}

// The channel a kept address reaches now; empty for one this build cannot
// read.
std::string reached_again(const std::string& kept) {
  try {
    return channel_reached(kept);
  } catch (const std::exception&) {
    return {};
  }
}

// Whether the group named `name` holds the channel `reached`: by the
// channel it keeps, or, in a group an earlier recorder named after an
// address as spelt, by that address. The address alone is no proof: a
// relative one names another channel from another folder.
bool holds_channel(hid_t file, const std::string& name, const std::string& reached) {
  if (const std::optional<std::string> channel = text_attribute(file, name.c_str(), "channel")) {
    return kept_channel(*channel) == reached;
  }
  const std::optional<std::string> kept = text_attribute(file, name.c_str(), "address");
  if (!kept || name != name_as_spelt(*kept)) return false;
  return reached_again(*kept) == reached;
}

// A channel file's path with its folder's real path ("./lab1" and
// "/home/me/../me/lab1" are one file); as given when the folder is not
// there, where no channel can be either.
std::string shared_memory_channel(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string reached = real;
  std::free(real);
  if (reached.back() != '/') reached += '/';
  reached += path.substr(slash + 1);
  return reached;
}

#if defined(TELVANE_WITH_NATS)
// "nats://a:4222,b:4222/name": a cluster named by its servers in any
// order is one cluster, and so is one reached with TLS (tls://).
std::string network_channel(std::string_view address) {
  const nats::Address parsed = nats::parse_address(address);
  const std::size_t scheme = std::string_view{parsed.tls ? "tls://" : "nats://"}.size();
  std::vector<std::string> servers = parsed.servers;
  std::sort(servers.begin(), servers.end());
  std::string reached = "nats://";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i != 0) reached += ',';
    reached += std::string_view{servers[i]}.substr(scheme);
  }
  reached += '/';
  reached += parsed.name;
  return reached;
}
#endif

}  // namespace

std::string channel_reached(std::string_view address) {
  (void)transport_for(address);  // throws for an unknown scheme, or no network here
#if defined(TELVANE_WITH_NATS)
  if (is_network_address(address)) return network_channel(address);
#endif
  return shared_memory_channel(shm::parse_channel_address(address).path);
}

std::string group_name(std::string_view address) { return escaped(channel_reached(address)); }

std::optional<std::vector<std::string>> links_in(hid_t at) {
  std::vector<std::string> links;
  if (H5Literate(at, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, each_link, &links) < 0) {
    return std::nullopt;
  }
  return links;
}

std::vector<std::string> groups_holding(hid_t file, std::string_view address) {
  const std::string reached = channel_reached(address);
  const std::string named = group_name(address);
  std::vector<std::string> found;
  for (const std::string& name : links_in(file).value_or(std::vector<std::string>{})) {
    if (name == named || holds_channel(file, name, reached)) found.push_back(name);
  }
  return found;
}

}  // namespace telvane::record
