#include "classify.hpp"

namespace telvane::nats {

namespace {

bool connection_gone(natsStatus status) {
  return status == NATS_NO_SERVER || status == NATS_IO_ERROR || status == NATS_CONNECTION_CLOSED ||
         status == NATS_CONNECTION_DISCONNECTED || status == NATS_STALE_CONNECTION ||
         status == NATS_NOT_YET_CONNECTED || status == NATS_INSUFFICIENT_BUFFER;
}

// The server's own word, a JetStream error code.
Outcome by_code(Operation operation, jsErrCode code) {
  // Only a cluster electing its leaders keeps JetStream from an account
  // for a while; any other word is its refusal.
  if (operation == Operation::account_info) {
    return code == JSClusterNotAvailErr ? Outcome::passing : Outcome::fatal;
  }
  const bool publish = operation == Operation::publish || operation == Operation::probe;
  switch (code) {
    case JSStreamWrongLastSequenceErr:
    case JSStreamWrongLastMsgIDErr:
      return publish ? Outcome::displaced : Outcome::passing;
    case JSStreamStoreFailedErr:
      // With new messages discarded at the bound, a publish beyond it is
      // refused so; for anything else the store is busy or recovering.
      return operation == Operation::publish ? Outcome::full : Outcome::passing;
    case JSClusterNoPeersErr:
    case JSClusterNotAvailErr:
      return Outcome::passing;
    case JSInsufficientResourcesErr:
    case JSStorageResourcesExceededErr:
      // Made, a stream reserves its whole bound: a server short of it then
      // stays short. Later, on a stream that has its bound, the shortage is
      // the server's (its disk, a peer's) and not the readers' doing: it may
      // pass, but no reader's taking frees it, so it is not "full".
      return operation == Operation::make_stream ? Outcome::never_fits : Outcome::passing;
    case JSStreamNotFoundErr:
    case JSConsumerNotFoundErr:
    case JSNoMessageFoundErr:
      return Outcome::absent;
    default:
      return Outcome::fatal;
  }
}

// The client's word alone, when the server sent no code.
Outcome by_status(Operation operation, natsStatus status) {
  if (connection_gone(status)) return Outcome::lost;
  if (status == NATS_TIMEOUT) return Outcome::unanswered;
  if (status == NATS_NOT_FOUND) return Outcome::absent;
  // No one answers JetStream's requests: an account without JetStream, as
  // far as the account's question goes; for anything later, a stream whose
  // leader is being elected.
  if (status == NATS_NO_RESPONDERS) {
    return operation == Operation::account_info ? Outcome::fatal : Outcome::unanswered;
  }
  // The client says no more than "Error" for some of the server's answers
  // (a bucket's, a cluster electing): a caller that may meet a refusal for
  // good that way bounds its tries.
  if (status == NATS_SYS_ERROR || status == NATS_ERR) {
    return operation == Operation::account_info ? Outcome::fatal : Outcome::passing;
  }
  return Outcome::fatal;
}

}  // namespace

Outcome classify(Operation operation, natsStatus status, jsErrCode code) {
  if (status == NATS_OK && code == 0) return Outcome::done;
  if (code != 0) return by_code(operation, code);
  return by_status(operation, status);
}

bool passes_by_itself(Outcome outcome) {
  return outcome == Outcome::lost || outcome == Outcome::unanswered ||
         outcome == Outcome::passing || outcome == Outcome::full;
}

}  // namespace telvane::nats
