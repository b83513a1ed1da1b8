// Owners of libnats handles, so that a handle is freed once on every path
// (an early return, a throw) instead of by hand on each.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <utility>
#include <vector>

namespace telvane::nats {

template <auto destroy>
struct Destroyer {
  template <class T>
  void operator()(T* handle) const {
    destroy(handle);
  }
};

using Msg = std::unique_ptr<natsMsg, Destroyer<&natsMsg_Destroy>>;
using Subscription = std::unique_ptr<natsSubscription, Destroyer<&natsSubscription_Destroy>>;
using AccountInfo = std::unique_ptr<jsAccountInfo, Destroyer<&jsAccountInfo_Destroy>>;
using StreamInfo = std::unique_ptr<jsStreamInfo, Destroyer<&jsStreamInfo_Destroy>>;
using ConsumerInfo = std::unique_ptr<jsConsumerInfo, Destroyer<&jsConsumerInfo_Destroy>>;
using ConsumerInfoList =
    std::unique_ptr<jsConsumerInfoList, Destroyer<&jsConsumerInfoList_Destroy>>;
using MsgMetaData = std::unique_ptr<jsMsgMetaData, Destroyer<&jsMsgMetaData_Destroy>>;
using PubAck = std::unique_ptr<jsPubAck, Destroyer<&jsPubAck_Destroy>>;
using KvStore = std::unique_ptr<kvStore, Destroyer<&kvStore_Destroy>>;
using KvEntry = std::unique_ptr<kvEntry, Destroyer<&kvEntry_Destroy>>;
using JsContext = std::unique_ptr<jsCtx, Destroyer<&jsCtx_Destroy>>;

// Lets a call that hands out a handle through a pointer fill an owner:
// call(out(owner)). The owner takes what the call left once it returns.
template <class Owner>
class OutParam {
 public:
  explicit OutParam(Owner& owner) : owner_(owner) {}
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  ~OutParam() { owner_.reset(handle_); }
  // Implicit: passed where libnats takes a pointer to the handle.
  operator typename Owner::pointer *() { return &handle_; }

 private:
  Owner& owner_;
  typename Owner::pointer handle_ = nullptr;
};

template <class Owner>
OutParam<Owner> out(Owner& owner) {
  return OutParam<Owner>{owner};
}

// A list of messages a call fills; the messages not taken from it go with it.
class MsgList {
 public:
  MsgList() = default;
  MsgList(const MsgList&) = delete;
  MsgList& operator=(const MsgList&) = delete;
  ~MsgList() { natsMsgList_Destroy(&list_); }

  natsMsgList* get() { return &list_; }
  // Each message, handed to an owner of its own.
  std::vector<Msg> take() {
    std::vector<Msg> messages;
    messages.reserve(static_cast<std::size_t>(list_.Count));
    for (int i = 0; i < list_.Count; ++i)
      messages.emplace_back(std::exchange(list_.Msgs[i], nullptr));
    return messages;
  }

 private:
  natsMsgList list_{};
};

}  // namespace telvane::nats
