#include "third_party.hpp"

#include <chrono>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec.hpp"
#include "nats/body_compression.hpp"
#include "nats_server.hpp"

namespace telvane::testing {

using namespace std::chrono_literals;

ThirdParty::ThirdParty(const std::string& address) : address_(environment_address(address)) {
  if (natsConnection_ConnectTo(&connection_, address_.servers.front().c_str()) != NATS_OK ||
      natsConnection_JetStream(&js_, connection_, nullptr) != NATS_OK) {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(connection_);
    throw std::runtime_error("cannot connect to the test's server");
  }
}

ThirdParty::~ThirdParty() {
  jsCtx_Destroy(js_);
  natsConnection_Destroy(connection_);
}

bool ThirdParty::stream_exists() const {
  jsStreamInfo* info = nullptr;
  const natsStatus status =
      js_GetStreamInfo(&info, js_, address_.stream().c_str(), nullptr, nullptr);
  jsStreamInfo_Destroy(info);
  return status == NATS_OK;
}

std::uint64_t ThirdParty::last_sequence() const {
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, js_, address_.stream().c_str(), nullptr, nullptr) != NATS_OK) {
    return 0;
  }
  const std::uint64_t last = info->State.LastSeq;
  jsStreamInfo_Destroy(info);
  return last;
}

std::uint64_t ThirdParty::messages() const {
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, js_, address_.stream().c_str(), nullptr, nullptr) != NATS_OK) {
    throw std::runtime_error("no stream");
  }
  const std::uint64_t count = info->State.Msgs;
  jsStreamInfo_Destroy(info);
  return count;
}

bool ThirdParty::await_last(std::uint64_t sequence) const {
  for (int i = 0; i < 200; ++i) {
    if (last_sequence() >= sequence) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

void ThirdParty::await_empty() const {
  for (int round = 0; round < 1000 && messages() != 0; ++round) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(messages(), 0u);
}

std::optional<nats::MessageId> ThirdParty::id_at(std::uint64_t sequence) const {
  const std::optional<Stored> stored = stored_at(sequence);
  if (!stored || stored->id.empty()) return std::nullopt;
  return nats::parse_message_id(stored->id);
}

std::optional<ThirdParty::Stored> ThirdParty::stored_at(std::uint64_t sequence) const {
  natsMsg* message = nullptr;
  if (js_GetMsg(&message, js_, address_.stream().c_str(), sequence, nullptr, nullptr) != NATS_OK) {
    return std::nullopt;
  }
  Stored stored{
      {natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message))}, {}};
  const char* id = nullptr;
  if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) stored.id = id;
  natsMsg_Destroy(message);
  return stored;
}

std::string numbered_body(const std::vector<std::uint64_t>& sequences) {
  const double ten[10] = {};
  const std::size_t record = codec::stamped_record_length(10, 5);
  std::string body(nats::kBodyHeaderBytes + sequences.size() * record, '\0');
  auto* bytes = reinterpret_cast<std::byte*>(body.data());
  nats::put_body_header(bytes);
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    codec::encode_stamped({9, "today", 0.1, ten}, {sequences[i], 1, 0},
                          bytes + nats::kBodyHeaderBytes + i * record);
  }
  return body;
}

ThirdParty::Held ThirdParty::held() const {
  Held held;
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, js_, address_.stream().c_str(), nullptr, nullptr) != NATS_OK) {
    return held;  // none yet
  }
  const std::uint64_t first = info->State.FirstSeq;
  const std::uint64_t last = info->State.LastSeq;
  jsStreamInfo_Destroy(info);
  for (std::uint64_t sequence = first; sequence != 0 && sequence <= last; ++sequence) {
    const std::optional<Stored> stored = stored_at(sequence);
    if (!stored) continue;
    const auto* data = reinterpret_cast<const std::byte*>(stored->body.data());
    std::vector<std::byte> expanded;
    try {
      const std::span<const std::byte> body =
          nats::expand_body({data, stored->body.size()}, expanded, address_, sequence);
      for (const auto& record : nats::records_of_body(body, address_, sequence)) {
        held.ids.push_back(codec::decode(record).id);
        held.stamps.push_back(codec::fields_of(record).stamp);
      }
    } catch (const std::runtime_error&) {
      ++held.foreign;
    }
  }
  return held;
}

std::pair<std::int64_t, std::uint64_t> ThirdParty::consumer() const {
  jsConsumerInfo* info = nullptr;
  if (js_GetConsumerInfo(&info, js_, address_.stream().c_str(), "telvane-reader", nullptr,
                         nullptr) != NATS_OK) {
    return {0, 0};
  }
  const std::pair<std::int64_t, std::uint64_t> seen{info->Created, info->AckFloor.Stream};
  jsConsumerInfo_Destroy(info);
  return seen;
}

std::uint64_t ThirdParty::publish(const std::string& body, const std::string& id,
                                  const Headers& headers) const {
  natsMsg* message = nullptr;
  if (natsMsg_Create(&message, address_.subject().c_str(), nullptr, body.data(),
                     static_cast<int>(body.size())) != NATS_OK) {
    return 0;
  }
  for (const auto& [name, value] : headers) {
    if (natsMsgHeader_Set(message, name.c_str(), value.c_str()) != NATS_OK) {
      natsMsg_Destroy(message);
      return 0;
    }
  }
  jsPubOptions options;
  jsPubOptions_Init(&options);
  if (!id.empty()) options.MsgId = id.c_str();
  jsPubAck* ack = nullptr;
  const natsStatus status = js_PublishMsg(&ack, js_, message, &options, nullptr);
  natsMsg_Destroy(message);
  if (status != NATS_OK) return 0;
  const std::uint64_t sequence = ack->Duplicate ? 0 : ack->Sequence;
  jsPubAck_Destroy(ack);
  return sequence;
}

void ThirdParty::publish_junk(const std::string& text) const {
  natsConnection_PublishString(connection_, address_.subject().c_str(), text.c_str());
  natsConnection_Flush(connection_);
}

void ThirdParty::purge(std::uint64_t below) const {
  jsOptions options;
  jsOptions_Init(&options);
  options.Stream.Purge.Sequence = below;
  ASSERT_EQ(js_PurgeStream(js_, address_.stream().c_str(), &options, nullptr), NATS_OK);
}

void ThirdParty::remove_message(std::uint64_t sequence) const {
  ASSERT_EQ(js_DeleteMsg(js_, address_.stream().c_str(), sequence, nullptr, nullptr), NATS_OK);
}

void ThirdParty::remove_stream() const {
  ASSERT_EQ(js_DeleteStream(js_, address_.stream().c_str(), nullptr, nullptr), NATS_OK);
}

}  // namespace telvane::testing
