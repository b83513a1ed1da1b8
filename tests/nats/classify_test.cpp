// The one rule for a failed call, from a table: the same answer read for
// each operation it can come from. No server is needed.
#include <nats/nats.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "nats/classify.hpp"

namespace telvane::nats {
namespace {

// Checks the failure rule as a table: each Row pairs an operation with a client status and a
// JetStream error code, and states the Outcome that classify must return. ClassifyTable runs every
// Row as its own parameterized case, so a wrong answer is reported under that row's description. A
// second test then checks passes_by_itself, which splits Outcome values into those a caller waits
// out and those that end the call. No connection is opened; only the rule is exercised.
struct Row {
  const char* what;
  Operation operation;
  natsStatus status;
  jsErrCode code;
  Outcome outcome;
};

// gtest finds this PrintTo through argument-dependent lookup in Row's namespace and uses it to
// print a parameter, so a failing case shows its description rather than a raw byte dump of the
// struct.
void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

class ClassifyTable : public ::testing::TestWithParam<Row> {};

// The operation is passed along with the status and code because the same pair can mean different
// things: JSStreamStoreFailedErr is full on a publish but passing on a probe or a fetch.
TEST_P(ClassifyTable, TellsWhatTheFailureMeansForTheOperation) {
  const Row& row = GetParam();
  EXPECT_EQ(classify(row.operation, row.status, row.code), row.outcome);
}

// Rows whose status decides alone, such as NATS_TIMEOUT or NATS_NO_SERVER, carry this value in
// place of a JetStream code.
constexpr auto kNone = static_cast<jsErrCode>(0);

// Reading the rows together: NATS_NO_RESPONDERS is fatal to account_info but unanswered on a
// fetch, a bare NATS_ERR is fatal to account_info yet passing from a bucket, and every connection
// status gives lost whatever the operation.
INSTANTIATE_TEST_SUITE_P(
    Answers, ClassifyTable,
    ::testing::Values(
        Row{"success is no failure", Operation::publish, NATS_OK, kNone, Outcome::done},
        // No room for the bound: never when the stream is made, a wait later.
        Row{"no resources making the stream never fit", Operation::make_stream, NATS_ERR,
            JSInsufficientResourcesErr, Outcome::never_fits},
        Row{"storage exceeded making the stream never fits", Operation::make_stream, NATS_ERR,
            JSStorageResourcesExceededErr, Outcome::never_fits},
        Row{"no resources on a publish passes", Operation::publish, NATS_ERR,
            JSInsufficientResourcesErr, Outcome::passing},
        Row{"storage exceeded on a stream's state passes", Operation::stream_info, NATS_ERR,
            JSStorageResourcesExceededErr, Outcome::passing},
        // The stream's bound met: only a publish is full.
        Row{"store failed on a publish is full", Operation::publish, NATS_ERR,
            JSStreamStoreFailedErr, Outcome::full},
        Row{"store failed on a probe passes", Operation::probe, NATS_ERR, JSStreamStoreFailedErr,
            Outcome::passing},
        Row{"store failed on a fetch passes", Operation::fetch, NATS_ERR, JSStreamStoreFailedErr,
            Outcome::passing},
        // A last sequence stated and not met.
        Row{"wrong last sequence on a publish is displaced", Operation::publish, NATS_ERR,
            JSStreamWrongLastSequenceErr, Outcome::displaced},
        Row{"wrong last id on a publish is displaced", Operation::publish, NATS_ERR,
            JSStreamWrongLastMsgIDErr, Outcome::displaced},
        Row{"wrong last sequence on a probe is displaced", Operation::probe, NATS_ERR,
            JSStreamWrongLastSequenceErr, Outcome::displaced},
        Row{"wrong last sequence on a key passes", Operation::key, NATS_ERR,
            JSStreamWrongLastSequenceErr, Outcome::passing},
        // A cluster electing its leaders.
        Row{"no peers on a publish passes", Operation::publish, NATS_ERR, JSClusterNoPeersErr,
            Outcome::passing},
        Row{"cluster not available to the account passes", Operation::account_info, NATS_ERR,
            JSClusterNotAvailErr, Outcome::passing},
        Row{"any other word to the account is its refusal", Operation::account_info, NATS_ERR,
            JSInsufficientResourcesErr, Outcome::fatal},
        Row{"no responders to the account: no JetStream", Operation::account_info,
            NATS_NO_RESPONDERS, kNone, Outcome::fatal},
        Row{"no responders to a fetch: a leader elected", Operation::fetch, NATS_NO_RESPONDERS,
            kNone, Outcome::unanswered},
        Row{"a bare error to the account is its refusal", Operation::account_info, NATS_ERR, kNone,
            Outcome::fatal},
        Row{"a bare error from a bucket passes", Operation::bucket, NATS_ERR, kNone,
            Outcome::passing},
        // Not there.
        Row{"no stream", Operation::stream_info, NATS_NOT_FOUND, kNone, Outcome::absent},
        Row{"no stream, by its code", Operation::stream_info, NATS_ERR, JSStreamNotFoundErr,
            Outcome::absent},
        Row{"no message at the sequence", Operation::get_message, NATS_ERR, JSNoMessageFoundErr,
            Outcome::absent},
        Row{"no consumer", Operation::consumer, NATS_ERR, JSConsumerNotFoundErr, Outcome::absent},
        Row{"no key", Operation::key, NATS_NOT_FOUND, kNone, Outcome::absent},
        // The connection, whatever was asked.
        Row{"no server to connect to", Operation::connect, NATS_NO_SERVER, kNone, Outcome::lost},
        Row{"disconnected while publishing", Operation::publish, NATS_CONNECTION_DISCONNECTED,
            kNone, Outcome::lost},
        Row{"closed while asking the account", Operation::account_info, NATS_CONNECTION_CLOSED,
            kNone, Outcome::lost},
        Row{"stale while fetching", Operation::fetch, NATS_STALE_CONNECTION, kNone, Outcome::lost},
        Row{"a timeout is unanswered", Operation::stream_info, NATS_TIMEOUT, kNone,
            Outcome::unanswered},
        // Refusals for good.
        Row{"a refused password", Operation::connect, NATS_NOT_PERMITTED, kNone, Outcome::fatal},
        Row{"a failed TLS verification", Operation::connect, NATS_SSL_ERROR, kNone, Outcome::fatal},
        Row{"another stream on the subject", Operation::make_stream, NATS_ERR,
            JSStreamSubjectOverlapErr, Outcome::fatal},
        Row{"a consumer refused", Operation::consumer, NATS_ERR, JSConsumerCreateErr,
            Outcome::fatal}));

// A caller waits on the first group and gives up on the second; full counts as passing by itself,
// while displaced, absent and never_fits end the call like fatal does.
TEST(PassesByItself, WaitsForWhatPassesAndEndsTheRest) {
  struct Case {
    Outcome outcome;
    bool passes;
  };
  const Case cases[] = {{Outcome::lost, true},        {Outcome::unanswered, true},
                        {Outcome::passing, true},     {Outcome::full, true},
                        {Outcome::displaced, false},  {Outcome::absent, false},
                        {Outcome::never_fits, false}, {Outcome::fatal, false}};
  for (const Case& c : cases) {
    // The outcome is streamed as its integer because Outcome has no printer here, so a failure
    // still shows which value gave the wrong answer.
    EXPECT_EQ(passes_by_itself(c.outcome), c.passes) << static_cast<int>(c.outcome);
  }
}

}  // namespace
}  // namespace telvane::nats
