// The network transport as the library sees it: the sink, the source, and
// what the channel tool asks of a channel (admin.hpp).
#include "network.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../json_check.hpp"
#include "../names.hpp"
#include "address.hpp"
#include "admin.hpp"
#include "descriptions.hpp"
#include "live_source.hpp"
#include "registry.hpp"
#include "sink.hpp"
#include "source.hpp"

namespace telvane::nats {

namespace {

// The address with the folder and certificates that options name.
Address address_with(std::string_view text, const OpenOptions& options) {
  // The folder and the certificate path always come from options, replacing anything the parsed
  // address held.
  Address address = parse_address(text);
  address.state_dir = options.state_dir;
  address.tls_ca = options.tls_ca;
  return address;
}

// name when it may name a reader; else a "telvane:" line.
const std::string& valid_reader(std::string_view address, const std::string& name) {
  // An invalid name fails with a malformed error. The message names the address with its secret
  // removed, so no credential is shown.
  if (!is_valid_name(name, kMostReaderNameBytes)) {
    throw ChannelError(
        telvane::Failure::malformed,
        channel_message(without_secret(address),
                        "reader name \"" + name +
                            "\" in TELVANE_READER is not valid: use up to 32 letters, "
                            "digits, '.', '_' or '-', not starting with '.'"));
  }
  // The same reference is returned, so callers can check the name and pass it on in one
  // expression.
  return name;
}

// The reader a TELVANE_READER setting chooses, its name checked.
ReaderChoice reader_choice(std::string_view address, std::string_view setting) {
  // A setting that cannot be split into a reader kind fails as malformed, and unknown_reader_kind
  // says why.
  const std::optional<ReaderChoice> choice = split_reader_setting(setting);
  if (!choice) {
    throw ChannelError(telvane::Failure::malformed,
                       channel_message(without_secret(address), unknown_reader_kind(setting)));
  }
  // The name is checked even though its value is not used here. An invalid name throws before any
  // source is made.
  valid_reader(address, choice->name);
  return *choice;
}

class Network final : public Transport {
 public:
  std::unique_ptr<StreamSink> open_sink(std::string_view address,
                                        const OpenOptions& options) const override {
    return std::make_unique<Sink>(address_with(address, options), options.give_up);
  }

  std::unique_ptr<StreamSource> open_source(std::string_view address,
                                            const OpenOptions& options) const override {
    const ReaderChoice choice = reader_choice(address, options.reader);
    // A live reader gets its own LiveSource, started oldest or newest as the setting says. Any
    // other reader goes to the registered Source.
    if (choice.live) {
      return std::make_unique<LiveSource>(
          address_with(address, options), choice.name,
          choice.from_newest ? LiveSource::Start::newest : LiveSource::Start::oldest,
          options.give_up);
    }
    return std::make_unique<Source>(address_with(address, options), choice.name, options.give_up);
  }

  ChannelInfo inspect(std::string_view text) const override {
    // The channel tool's operations get no options, so each takes the folder and certificates from
    // the environment.
    return channel_info(address_with(text, options_from_environment()));
  }

  std::string remove_reader(std::string_view text, std::string_view name) const override {
    const Address address = address_with(text, options_from_environment());
    // The name is validated before any call on the channel is made.
    return remove_reader_of(address, valid_reader(text, std::string{name}));
  }

  std::string remove(std::string_view text, Removal how) const override {
    return remove_channel(address_with(text, options_from_environment()), how);
  }

  std::uint32_t set_description(std::string_view text, std::string_view json) const override {
    const Address address = address_with(text, options_from_environment());
    // The JSON is checked before describe_channel, so a malformed description fails without
    // reaching the channel.
    json::check_description(address.shown, json);
    return describe_channel(address, json);
  }
};

}  // namespace

const Transport& transport() {
  // A function-local static is made once, on the first call, with initialization that is
  // thread-safe. Every caller gets the same transport.
  static const Network network;
  return network;
}

}  // namespace telvane::nats
