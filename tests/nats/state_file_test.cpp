// The local files a network channel keeps (a reader's state, the sender's
// log of what it sent), without a server: what a kill at any moment leaves,
// what is refused, and how the log keeps its slots.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nats/address.hpp"
#include "nats/sent_log.hpp"
#include "nats/state.hpp"
#include "support/scratch_dir.hpp"
#include "test_files.hpp"

namespace telvane::testing {
namespace {

// How every refusal of a state file ends.
const std::string kLeftAsItIs = "; left as it is (removing it starts this machine's state afresh)";

// The two header copies: a process killed while it binds the file to
// another stream, at any moment, leaves the old binding or the new one,
// never a file that is refused.
TEST(NetworkStateFile, ABindingSurvivesAWriterKilledAtAnyMoment) {
  ScratchDir dir;
  const nats::Address address = nats::parse_address("nats://127.0.0.1:4222/crash");
  const std::string path = dir.file("crash.reader");
  const nats::StateFile::Binding old_binding{11, 12};
  const nats::StateFile::Binding new_binding{21, 22};
  const auto open = [&] {
    return std::make_unique<nats::StateFile>(address, path, "the state", nats::kReaderStateKind);
  };
  open()->bind(old_binding);
  std::mt19937 random{std::random_device{}()};
  int killed_while_binding = 0;
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        auto file = open();
        for (std::uint64_t i = 0;; ++i) file->bind(i % 2 == 0 ? new_binding : old_binding);
      } catch (...) {
        ::_exit(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds{200 + random() % 2000});
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    killed_while_binding += WIFSIGNALED(status) ? 1 : 0;
    try {
      const nats::StateFile::Binding found = open()->binding();
      EXPECT_TRUE(found == old_binding || found == new_binding)
          << found.stream << " " << found.outbox;
    } catch (const std::runtime_error& error) {
      FAIL() << "round " << round << ": " << error.what();
    }
  }
  EXPECT_GT(killed_while_binding, 0);
}

// A state file of another kind or a later version is refused; a sound one
// keeps its identity, binding and words from one opening to the next.
TEST(NetworkStateFile, ItsKindAndVersionAreChecked) {
  ScratchDir dir;
  const nats::Address address = nats::parse_address("nats://127.0.0.1:4222/kinds");
  const std::string path = dir.file("kinds.sent");
  std::uint64_t identity = 0;
  {
    nats::StateFile file{address, path, "the sender's log", nats::kSentLogKind};
    identity = file.identity();
    EXPECT_NE(identity, 0u);
    file.bind({0, 77});
    file.words()[5] = 99;
  }
  {
    nats::StateFile file{address, path, "the sender's log", nats::kSentLogKind};
    EXPECT_EQ(file.identity(), identity);
    EXPECT_EQ(file.binding(), (nats::StateFile::Binding{0, 77}));
    EXPECT_EQ(file.words()[5], 99u);
  }
  const auto refusal = [&] {
    try {
      nats::StateFile file{address, path, "the reader's state", nats::kReaderStateKind};
    } catch (const std::runtime_error& error) {
      return std::string{error.what()};
    }
    return std::string{"not refused"};
  };
  EXPECT_EQ(refusal(), "telvane: channel nats://127.0.0.1:4222/kinds: the reader's state " + path +
                           " holds another kind of state (kind 2, not 1)" + kLeftAsItIs);
  std::string later = file_text(path);
  const std::uint32_t version = 2;
  for (const std::size_t copy : nats::kCopyOffsets) {
    std::memcpy(later.data() + copy + 12, &version, sizeof version);
  }
  write_file(path, later);
  EXPECT_NE(refusal().find(path + " has version 2, this library reads version 1"),
            std::string::npos);
}

// A message the client refused to send never left: its slot in the log
// holds again what it held, so that a sender started later neither takes
// whatever the server put at that sequence for it nor forgets an earlier
// attempt logged there.
TEST(NetworkSentLog, AMessageThatNeverLeftLeavesItsSlotAsItWas) {
  ScratchDir dir;
  nats::Address address = nats::parse_address("nats://127.0.0.1:4222/withdrawn");
  address.state_dir = dir.path();
  using Entry = nats::SentLog::Entry;
  constexpr std::uint64_t kSequence = 5 + nats::SentLog::kSlots;
  const Entry refused{300, 400, kSequence, 2000, 9, 77};
  struct Case {
    const char* what;
    std::vector<Entry> before;  // recorded first
  };
  const Case cases[] = {
      {"an empty slot", {}},
      {"an earlier attempt of the same message at that sequence",
       {{300, 400, kSequence, 1000, 9, 77}}},
      {"a message a whole log earlier", {{100, 200, 5, 500, 9, 66}}},
  };
  std::uint64_t outbox = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nats::SentLog log{address, outbox++};  // a new outbox: a cleared log
    for (const Entry& entry : c.before) log.record(entry);
    const std::vector<Entry> kept = log.entries();
    log.withdraw(refused, log.record(refused));
    const std::vector<Entry> after = log.entries();
    ASSERT_EQ(after.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(after[i].begin, kept[i].begin);
      EXPECT_EQ(after[i].sequence, kept[i].sequence);
      EXPECT_EQ(after[i].published_ns, kept[i].published_ns);
      EXPECT_EQ(after[i].nonce, kept[i].nonce);
    }
  }
}

// Records gathered again under a new id were surely not stored under the
// old one: a sender started later must not judge the range by the old
// id's sends (one at a higher sequence than the new id's would be taken
// for the newest). Sends of the same id, and of other ranges, stay.
TEST(NetworkSentLog, ANewIdForgetsTheOthersThatBeganWhereItBegins) {
  ScratchDir dir;
  nats::Address address = nats::parse_address("nats://127.0.0.1:4222/forgetting");
  address.state_dir = dir.path();
  using Entry = nats::SentLog::Entry;
  nats::SentLog log{address, 1};
  const Entry old_id{300, 400, 12, 1000, 9, 77};
  const Entry old_id_sent_again{300, 400, 14, 1000, 9, 77};
  const Entry same_begin_other_end{300, 350, 13, 1100, 9, 78};
  const Entry other_range{400, 500, 15, 1200, 9, 79};
  for (const Entry& entry : {old_id, old_id_sent_again, same_begin_other_end, other_range}) {
    log.record(entry);
  }
  const Entry new_id{300, 400, 11, 2000, 9, 80};
  const Entry new_id_sent_again{300, 400, 16, 2000, 9, 80};
  log.forget_others_at(new_id);
  log.record(new_id);
  log.forget_others_at(new_id_sent_again);  // the same id: nothing more goes
  log.record(new_id_sent_again);
  std::vector<std::uint64_t> sequences;
  for (const Entry& entry : log.entries()) sequences.push_back(entry.sequence);
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{11, 15, 16}));
}

// A sender killed with messages in flight sends them again with the
// numbers they went with, which need not follow on from the streams before
// them (fresh streams number on from another machine's count): each entry
// keeps its own across a reopen. An entry without numbers (as an earlier
// release logged it) is read as before; a damaged number is never believed,
// the entry then read as one without numbers (still known in flight).
TEST(NetworkSentLog, EachEntryKeepsTheNumbersItWentWith) {
  ScratchDir dir;
  nats::Address address = nats::parse_address("nats://127.0.0.1:4222/numbered");
  address.state_dir = dir.path();
  using Entry = nats::SentLog::Entry;
  const Entry sent_again{100, 200, 7, 1000, 9, 66, 11};  // the numbers it went with before
  const Entry fresh{200, 300, 8, 1100, 9, 67, 5000};     // on from another machine's count
  const Entry unnumbered{300, 400, 9, 1200, 9, 68, 0};   // an earlier release's
  {
    nats::SentLog log{address, 1};
    for (const Entry& entry : {sent_again, fresh, unnumbered}) log.record(entry);
  }
  const auto numbers_of = [&] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> numbers;
    for (const Entry& entry : nats::SentLog{address, 1}.entries()) {
      numbers.emplace_back(entry.sequence, entry.channel_sequence);
    }
    return numbers;
  };
  using Numbers = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(numbers_of(), (Numbers{{7, 11}, {8, 5000}, {9, 0}}));
  // The side word of the fresh entry's slot, damaged.
  std::string bytes = file_text(nats::sent_log_path(address));
  const std::size_t side = nats::kSideOffset + (fresh.sequence % nats::kSentSlots) * 8;
  bytes[side] = static_cast<char>(bytes[side] ^ 0x01);
  write_file(nats::sent_log_path(address), bytes);
  EXPECT_EQ(numbers_of(), (Numbers{{7, 11}, {8, 0}, {9, 0}}));
}

// Across a rollback to an earlier release and back, each release knows the
// other's entries: else a message in flight is not recognised, and its
// streams are stored twice. An earlier release writes an entry's slot only
// (its check over the slot's six words), leaving the side word of the
// entry it wrote over.
TEST(NetworkSentLog, EntriesOfAnEarlierReleaseAndOfThisOneReadEachOthers) {
  ScratchDir dir;
  nats::Address address = nats::parse_address("nats://127.0.0.1:4222/numbered");
  address.state_dir = dir.path();
  nats::Address earlier = address;
  earlier.state_dir = dir.path() + "/earlier";
  std::filesystem::create_directories(earlier.state_dir);
  using Entry = nats::SentLog::Entry;
  const Entry numbered{100, 200, 7, 1000, 9, 66, 11};
  const Entry earlier_entry{100, 300, 7 + nats::kSentSlots, 1100, 9, 67, 0};
  nats::SentLog{address, 1}.record(numbered);
  nats::SentLog{earlier, 1}.record(earlier_entry);
  const auto slot_of = [](const std::string& bytes, std::uint64_t sequence) {
    const std::size_t at =
        nats::kWordsOffset +
        (nats::kEntriesAt + (sequence % nats::kSentSlots) * nats::kEntryWords) * 8;
    return std::pair{at, bytes.substr(at, nats::kEntryWords * 8)};
  };
  // This release's numbered entry: its slot is as an earlier release
  // writes the same entry without numbers, so that release reads it whole.
  {
    nats::Address plain = address;
    plain.state_dir = dir.path() + "/plain";
    std::filesystem::create_directories(plain.state_dir);
    Entry unnumbered = numbered;
    unnumbered.channel_sequence = 0;
    nats::SentLog{plain, 1}.record(unnumbered);
    EXPECT_EQ(slot_of(file_text(nats::sent_log_path(plain)), 7).second,
              slot_of(file_text(nats::sent_log_path(address)), 7).second);
  }
  // The earlier release writes its entry over the numbered one's slot: the
  // side word still holds 11.
  std::string bytes = file_text(nats::sent_log_path(address));
  const auto [at, slot] = slot_of(file_text(nats::sent_log_path(earlier)), earlier_entry.sequence);
  bytes.replace(at, slot.size(), slot);
  write_file(nats::sent_log_path(address), bytes);
  const std::vector<Entry> entries = nats::SentLog{address, 1}.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].sequence, earlier_entry.sequence);
  EXPECT_EQ(entries[0].end, earlier_entry.end);
  EXPECT_EQ(entries[0].channel_sequence, 0u);
}

}  // namespace
}  // namespace telvane::testing
