/*
 * Keeps each channel's streams in an HDF5 file as one group of eight growable one-dimensional
 * datasets, where the `sequence` column alone says how many streams count. The constructor locks
 * the file for this run, opens or makes it, finds or makes each channel's group and cuts every
 * column back to what `sequence` implies, so the in-memory counts match the disk. Then keep writes
 * each group's attributes and start_writing switches the file to SWMR mode. From there append
 * writes a batch's columns, `sequence` last, between two flushes. close releases the HDF5 handles
 * and then the lock.
 */
#include "recording_file.hpp"

#include <fcntl.h>
#include <hdf5.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include "recorded_channel.hpp"
#include "seam.hpp"

// Handed to posix_spawnp so h5clear runs with this process's environment.
extern char** environ;

namespace telvane::record {

namespace {

// The datasets, in the order a batch is appended: `sequence` last.
enum Column : std::size_t { kTime, kId, kValue, kCount, kValues, kTextLength, kText, kSequence };
// Must equal the number of Column entries: kNames, Group::sets and cut_to_sequence's lengths are
// all indexed by Column.
constexpr std::size_t kColumns = 8;
constexpr std::array<const char*, kColumns> kNames = {"time",   "id",          "value", "count",
                                                      "values", "text_length", "text",  "sequence"};
// Chunk length in entries for every dataset; HDF5 allows an unlimited maximum extent only on a
// chunked dataset.
constexpr hsize_t kChunk = 4096;

// The on-disk type of each column, fixed little-endian; append passes native memory types and HDF5
// converts. appendable also compares an existing dataset's type against this.
hid_t file_type(std::size_t column) {
  switch (column) {
    case kSequence:
      return H5T_STD_U64LE;
    case kTime:
      return H5T_STD_I64LE;
    case kId:
    case kCount:
    case kTextLength:
      return H5T_STD_I32LE;
    case kText:
      return H5T_STD_U8LE;
    default:
      return H5T_IEEE_F64LE;
  }
}

// Every refusal is a runtime_error led by "telvane: recording <path>:".
[[noreturn]] void refuse(const std::string& path, const std::string& cause) {
  throw std::runtime_error("telvane: recording " + path + ": " + cause);
}

}  // namespace

// One channel's group, its datasets and what they hold.
struct RecordingFile::Group {
  std::string name;
  // -1 until opened or made; close skips a negative handle.
  hid_t group = -1;
  std::array<hid_t, kColumns> sets{};
  // The group's contents as the file holds them: rows in `sequence`, entries in `values` (the sum
  // of counts), bytes in `text` (the sum of text lengths), and the last stored sequence, 0 for
  // none.
  std::uint64_t streams = 0;
  std::uint64_t values = 0;
  std::uint64_t text_bytes = 0;
  std::uint64_t last_sequence = 0;
};

struct RecordingFile::Handles {
  int held = -1;  // the lock this run holds on the file
  hid_t file = -1;
  // In the order of the constructor's addresses, so channel i is groups[i].
  std::vector<Group> groups;
};

// A missing or zero-size file counts as empty and may be made; any other must pass H5Fis_hdf5,
// whose negative error result also refuses.
void check_recordable(const std::string& path) {
  struct stat status {};
  const bool empty = ::stat(path.c_str(), &status) != 0 || status.st_size == 0;
  if (!empty && H5Fis_hdf5(path.c_str()) <= 0) {
    refuse(path, "is not an HDF5 file; not writing into it");
  }
}

// Stops HDF5 from printing its error stack, so failures reach the user only as the errors thrown
// here; record.cpp also calls it on each channel's thread.
void quiet_hdf5_errors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

// HDF5 takes this only before its first other call, which is why run calls it first.
void keep_hdf5_from_closing_at_exit() { H5dont_atexit(); }

namespace {

// Runs h5clear -s on path, which a writer killed in SWMR mode left marked
// open; whether it succeeded.
bool clear_status(const std::string& path) {
  // Copies, since argv needs writable char pointers.
  std::string program = "h5clear";
  std::string flag = "-s";
  std::string file = path;
  char* argv[] = {program.data(), flag.data(), file.data(), nullptr};
  pid_t child = 0;
  // Looked up on PATH; false when h5clear cannot be started at all.
  if (::posix_spawnp(&child, "h5clear", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // Retried while waitpid fails, as when a stop signal interrupts it.
  while (::waitpid(child, &status, 0) < 0) {
  }
  // A nonzero exit or a death by signal counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

hid_t access_list() {
  const hid_t list = H5Pcreate(H5P_FILE_ACCESS);
  // SWMR writing needs the latest file format, so both bounds are set to it; the caller closes the
  // list.
  H5Pset_libver_bounds(list, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  return list;
}

// Holds path for this run with an open-file-description lock, which HDF5's
// own flock does not touch: a second recorder is refused before it could
// take the first one's "open for writing" mark for a killed writer's.
// Made empty when it is not there.
int hold_recording(const std::string& path) {
  // O_CREAT leaves a missing file empty, which open_file then makes afresh; O_CLOEXEC keeps the
  // lock's descriptor out of the spawned h5clear.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) refuse(path, std::string{"cannot open or make it: "} + std::strerror(errno));
  // Zeroed: l_start 0 and l_len 0 cover the whole file, and an OFD lock requires l_pid 0.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // Does not wait. The lock belongs to this open description, so even a second recorder in this
  // process conflicts, and it lasts until close() closes `held`.
  if (::fcntl(fd, F_OFD_SETLK, &whole) < 0) {
    const int cause = errno;
    ::close(fd);
    refuse(path, cause == EAGAIN || cause == EACCES
                     ? "another recorder writes it"
                     : std::string{"cannot lock it: "} + std::strerror(cause));
  }
  return fd;
}

// Opens the recording held by `held`: made afresh while it is empty (new,
// or left so by a recorder killed before it made it).
hid_t open_file(const std::string& path, int held) {
  // Checked again under the lock; a file that hold_recording's O_CREAT just made is empty and
  // passes.
  check_recordable(path);
  struct stat status {};
  ::fstat(held, &status);
  const hid_t list = access_list();
  hid_t file = -1;
  // Size 0: the empty file the lock made, or one a killed recorder left, is truncated and made as
  // HDF5.
  if (status.st_size == 0) {
    file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, list);
  } else {
    file = H5Fopen(path.c_str(), H5F_ACC_RDWR, list);
    // A failed open of an existing HDF5 file is taken as a killed SWMR writer's mark: h5clear -s,
    // then one more try. Any other cause fails again and is refused below.
    if (file < 0) {
      std::fprintf(stderr,
                   "telvane: recording %s was left open by a writer that stopped; repairing it "
                   "with h5clear -s\n",
                   path.c_str());
      if (clear_status(path)) file = H5Fopen(path.c_str(), H5F_ACC_RDWR, list);
    }
  }
  // Closed whether or not the file opened.
  H5Pclose(list);
  if (file < 0) refuse(path, "cannot open or make it as an HDF5 file");
  return file;
}

hid_t make_dataset(hid_t group, std::size_t column) {
  const hsize_t none = 0;
  const hsize_t unlimited = H5S_UNLIMITED;
  // Zero entries with an unlimited maximum, so append_column grows it with H5Dset_extent.
  const hid_t space = H5Screate_simple(1, &none, &unlimited);
  const hid_t list = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(list, 1, &kChunk);
  const hid_t set =
      H5Dcreate2(group, kNames[column], file_type(column), space, H5P_DEFAULT, list, H5P_DEFAULT);
  H5Pclose(list);
  H5Sclose(space);
  // Negative on failure; make_group refuses then.
  return set;
}

void put_text_attribute(hid_t group, const char* name, const std::string& text) {
  // Replaced, so a run under another spelling rewrites the address and channel.
  if (H5Aexists(group, name) > 0) H5Adelete(group, name);
  const hid_t type = H5Tcopy(H5T_C_S1);
  // A fixed-length string with no room for a zero byte; an empty text gets size 1 and writes the
  // terminator, which the reader in recorded_channel.cpp strips back to empty.
  H5Tset_size(type, text.empty() ? 1 : text.size());
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(group, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(attribute, type, text.c_str());
  H5Aclose(attribute);
  H5Sclose(space);
  H5Tclose(type);
}

// Current length only; the maximum is not asked for.
hsize_t length_of(hid_t set) {
  const hid_t space = H5Dget_space(set);
  hsize_t length = 0;
  H5Sget_simple_extent_dims(space, &length, nullptr);
  H5Sclose(space);
  return length;
}

// Whether set can hold column: one-dimensional, appendable, of its type.
bool appendable(hid_t set, std::size_t column) {
  const hid_t space = H5Dget_space(set);
  hsize_t length = 0;
  hsize_t most = 0;
  // Both the rank and the dims call must report one dimension.
  const bool one_dimension = H5Sget_simple_extent_ndims(space) == 1 &&
                             H5Sget_simple_extent_dims(space, &length, &most) == 1;
  H5Sclose(space);
  const hid_t type = H5Dget_type(set);
  const bool typed = type >= 0 && H5Tequal(type, file_type(column)) > 0;
  if (type >= 0) H5Tclose(type);
  // A fixed maximum would stop H5Dset_extent from growing it.
  return one_dimension && most == H5S_UNLIMITED && typed;
}

// Whether every link in group is one of our datasets' names.
bool only_ours(hid_t group) {
  // Links that cannot be listed count as not ours, so open_group treats the group as holding data.
  const std::optional<std::vector<std::string>> links = links_in(group);
  return links && std::all_of(links->begin(), links->end(), [](const std::string& link) {
           return std::find(kNames.begin(), kNames.end(), link) != kNames.end();
         });
}

// How many entries set holds, whatever its shape.
hssize_t entries_of(hid_t set) {
  const hid_t space = H5Dget_space(set);
  // Product of the dimensions for any rank; negative on error, which open_group counts as holding
  // data.
  const hssize_t entries = H5Sget_simple_extent_npoints(space);
  H5Sclose(space);
  return entries;
}

// The sum of the first n entries of an int32 dataset.
std::uint64_t sum_of_first(hid_t set, hsize_t n) {
  // Nothing is read for an empty group.
  if (n == 0) return 0;
  std::vector<std::int32_t> entries(n);
  const hid_t file_space = H5Dget_space(set);
  const hsize_t start = 0;
  // The first n entries; n comes from `sequence`'s length and is at most this column's when the
  // order in append held.
  H5Sselect_hyperslab(file_space, H5S_SELECT_SET, &start, nullptr, &n, nullptr);
  const hid_t memory = H5Screate_simple(1, &n, nullptr);
  const herr_t read =
      H5Dread(set, H5T_NATIVE_INT32, memory, file_space, H5P_DEFAULT, entries.data());
  H5Sclose(memory);
  H5Sclose(file_space);
  // Summed from nothing, the other columns would be cut back to nothing.
  if (read < 0) throw std::runtime_error("telvane: recording: an HDF5 read failed");
  // Each entry is taken as unsigned, so -1 would add 4294967295; the sum is kept in 64 bits.
  return std::accumulate(
      entries.begin(), entries.end(), std::uint64_t{0},
      [](std::uint64_t sum, std::int32_t e) { return sum + static_cast<std::uint32_t>(e); });
}

void append_column(hid_t set, hid_t memory_type, const void* data, hsize_t n) {
  // Skips an empty selection, e.g. a batch whose streams carry no values or no text.
  if (n == 0) return;
  const hsize_t at = length_of(set);
  // E.g. 10 entries and n 3: grown to 13, then entries 10 to 12 are written.
  const hsize_t grown = at + n;
  if (H5Dset_extent(set, &grown) < 0) {
    throw std::runtime_error("telvane: recording: an HDF5 write failed");
  }
  const hid_t file_space = H5Dget_space(set);
  H5Sselect_hyperslab(file_space, H5S_SELECT_SET, &at, nullptr, &n, nullptr);
  const hid_t memory = H5Screate_simple(1, &n, nullptr);
  const herr_t written = H5Dwrite(set, memory_type, memory, file_space, H5P_DEFAULT, data);
  H5Sclose(memory);
  H5Sclose(file_space);
  // The column stays grown; only `sequence` says what counts, and cut_to_sequence trims the rest
  // when the file is next opened.
  if (written < 0) throw std::runtime_error("telvane: recording: an HDF5 write failed");
}

}  // namespace

RecordingFile::RecordingFile(const std::string& path, const std::vector<std::string>& addresses)
    : handles_(new Handles), path_(path) {
  quiet_hdf5_errors();
  try {
    // Locked before HDF5 opens the file, so a second recorder is refused before it can clear the
    // first one's SWMR mark.
    handles_->held = hold_recording(path);
    handles_->file = open_file(path, handles_->held);
    // Reserved whole: a group's handles are closed even when a later one
    // fails.
    handles_->groups.reserve(addresses.size());
    for (const std::string& address : addresses) {
      Group& group = handles_->groups.emplace_back();
      // Refuses when more than one group holds the channel.
      group.name = group_for(address);
      open_group(group);
      put_text_attribute(group.group, "address", without_secret(address));
      // Rewritten on every open: the address without secrets and the channel as reached now.
      put_text_attribute(group.group, "channel", channel_reached(address));
      // Before any append, so the counts appends add to are the disk's.
      cut_to_sequence(group);
    }
  } catch (...) {
    close();  // a file left open would be left marked open for writing
    throw;
  }
}

// No group holds the channel: a new name from group_name. One does: it is reused, even under an
// earlier spelling's name. Several: refused.
std::string RecordingFile::group_for(const std::string& address) const {
  const std::vector<std::string> found = groups_holding(handles_->file, address);
  if (found.empty()) return group_name(address);
  if (found.size() > 1) {
    std::string names;
    for (const std::string& name : found) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    refuse(path_, "holds channel " + channel_reached(address) + " in " +
                      std::to_string(found.size()) + " groups (" + names +
                      ") that an earlier recorder made for its several spellings; record it into "
                      "another file");
  }
  return found.front();
}

void RecordingFile::open_group(Group& group) {
  const char* name = group.name.c_str();
  // A missing group is made whole.
  if (H5Lexists(handles_->file, name, H5P_DEFAULT) <= 0) {
    make_group(group);
    return;
  }
  group.group = H5Gopen2(handles_->file, name, H5P_DEFAULT);
  if (group.group < 0) refuse(path_, "cannot open group " + group.name);
  const char* unfinished = nullptr;  // the first dataset missing or not appendable
  // Nothing to keep only when all it links is our datasets, each empty: a
  // user's dataset or group, or one of ours that does not open, is data.
  bool holds = !only_ours(group.group);
  // Every column is opened, even after the first unfinished one, so that holds sees all of them.
  for (std::size_t column = 0; column < kColumns; ++column) {
    hid_t& set = group.sets[column];
    const bool linked = H5Lexists(group.group, kNames[column], H5P_DEFAULT) > 0;
    set = linked ? H5Dopen2(group.group, kNames[column], H5P_DEFAULT) : -1;
    // A dataset that does not open, or has any entry, counts as data.
    if (linked) holds = holds || set < 0 || entries_of(set) != 0;
    // Remembers the first dataset that is missing, does not open or cannot be appended to.
    if (!unfinished && (set < 0 || !appendable(set, column))) unfinished = kNames[column];
  }
  // All eight usable: the opened sets are kept.
  if (!unfinished) return;
  // E.g. `text` missing while `time` holds 3 entries: refused. With `text` missing and everything
  // else empty, the group is deleted and made again.
  if (holds) {
    refuse(path_, "group " + group.name + " is unfinished (dataset " + unfinished +
                      " is missing or not appendable) yet holds recorded streams; not writing "
                      "into it");
  }
  // A recorder killed while making the group: nothing in it to keep.
  for (hid_t& set : group.sets) {
    // Every handle in it is closed before its link goes.
    if (set >= 0) H5Dclose(set);
    set = -1;
  }
  H5Gclose(group.group);
  group.group = -1;
  // Unlinks the group from the file root.
  if (H5Ldelete(handles_->file, name, H5P_DEFAULT) < 0) {
    refuse(path_, "cannot remove the unfinished group " + group.name);
  }
  std::fprintf(stderr,
               "telvane: recording %s: group %s was left unfinished by a recorder that stopped "
               "while making it; making it again\n",
               path_.c_str(), name);
  make_group(group);
}

void RecordingFile::make_group(Group& group) {
  group.group =
      H5Gcreate2(handles_->file, group.name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  // A failure partway leaves the datasets made so far in sets, where close() finds them.
  if (group.group < 0) refuse(path_, "cannot make group " + group.name);
  for (std::size_t column = 0; column < kColumns; ++column) {
    group.sets[column] = make_dataset(group.group, column);
    if (group.sets[column] < 0) {
      refuse(path_, std::string{"cannot make dataset "} + kNames[column] + " in " + group.name);
    }
  }
}

void RecordingFile::cut_to_sequence(Group& group) {
  // What `sequence` holds is what the group holds: the rest is cut back to it.
  const auto& sets = group.sets;
  // E.g. `sequence` 3 long and `count` 2,0,4,5 from a killed run: streams 3, values 6, and `count`
  // is cut to 3 and `values` to 6.
  group.streams = length_of(sets[kSequence]);
  group.values = sum_of_first(sets[kCount], group.streams);
  group.text_bytes = sum_of_first(sets[kTextLength], group.streams);
  const hsize_t streams = group.streams;
  // Per Column: `values` is cut to the summed counts and `text` to the summed text lengths; every
  // other column is cut to the stream count.
  const std::array<hsize_t, kColumns> lengths = {streams,      streams, streams,          streams,
                                                 group.values, streams, group.text_bytes, streams};
  for (std::size_t column = 0; column < kColumns; ++column) {
    if (H5Dset_extent(sets[column], &lengths[column]) < 0) {
      throw std::runtime_error("telvane: recording: " + path_ + ": an HDF5 write failed");
    }
  }
  // An empty group keeps last_sequence 0, which place_batch reads as no stream held.
  if (streams > 0) {
    const hid_t file_space = H5Dget_space(sets[kSequence]);
    const hsize_t last = streams - 1;
    const hsize_t one = 1;
    H5Sselect_hyperslab(file_space, H5S_SELECT_SET, &last, nullptr, &one, nullptr);
    const hid_t memory = H5Screate_simple(1, &one, nullptr);
    const herr_t read = H5Dread(sets[kSequence], H5T_NATIVE_UINT64, memory, file_space, H5P_DEFAULT,
                                &group.last_sequence);
    H5Sclose(memory);
    H5Sclose(file_space);
    // Going on from sequence 0 would store the streams in hand again.
    if (read < 0) {
      throw std::runtime_error("telvane: recording: " + path_ + ": an HDF5 read failed");
    }
  }
}

// Each accessor indexes channels in the constructor's address order, and each takes its answer
// from the counts kept in memory, not from the file.
std::uint64_t RecordingFile::last_sequence(std::size_t channel) const {
  return handles_->groups[channel].last_sequence;
}

std::uint64_t RecordingFile::streams(std::size_t channel) const {
  return handles_->groups[channel].streams;
}

// Summed across channels for the progress line.
std::uint64_t RecordingFile::streams() const {
  std::uint64_t all = 0;
  for (const Group& group : handles_->groups) all += group.streams;
  return all;
}

// Must come before start_writing; the description is rewritten every run and the identity is
// written only when the channel gives one.
void RecordingFile::keep(std::size_t channel, const std::string& description,
                         std::optional<std::uint64_t> identity) {
  const Group& group = handles_->groups[channel];
  if (identity) keep_identity(group, *identity);
  put_text_attribute(group.group, "description", description);
}

void RecordingFile::start_writing() {
  // Everything made so far is flushed before SWMR starts; a SWMR writer may not create objects or
  // attributes, so no group or keep may come later.
  H5Fflush(handles_->file, H5F_SCOPE_GLOBAL);
  if (H5Fstart_swmr_write(handles_->file) < 0) {
    refuse(path_, "cannot start writing it in SWMR mode");
  }
}

void RecordingFile::keep_identity(const Group& group, std::uint64_t identity) {
  constexpr const char* kName = "channel_identity";
  // An identity kept beside no stream (a group made but never written to)
  // is no other channel's streams: it is replaced.
  if (group.streams == 0 && H5Aexists(group.group, kName) > 0) H5Adelete(group.group, kName);
  // An identity beside stored streams must match, and a failed read refuses too.
  if (H5Aexists(group.group, kName) > 0) {
    std::uint64_t held = 0;
    const hid_t attribute = H5Aopen(group.group, kName, H5P_DEFAULT);
    const herr_t read = H5Aread(attribute, H5T_NATIVE_UINT64, &held);
    H5Aclose(attribute);
    if (read < 0 || held != identity) {
      refuse(path_, "holds in group " + group.name +
                        " the streams of another channel at this address (one removed and made "
                        "again); record this one into another file");
    }
    return;
  }
  // Stored the first time, or after an unused group's identity was dropped.
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attribute =
      H5Acreate2(group.group, kName, H5T_STD_U64LE, space, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(attribute, H5T_NATIVE_UINT64, &identity);
  H5Aclose(attribute);
  H5Sclose(space);
}

// Not reached when the constructor threw, which called close() itself.
RecordingFile::~RecordingFile() { close(); }

// Datasets, then groups, then the file, and the lock last, so the lock lasts until HDF5 has let go
// of the file.
void RecordingFile::close() noexcept {
  for (const Group& group : handles_->groups) {
    for (const hid_t set : group.sets) {
      if (set > 0) H5Dclose(set);
    }
    if (group.group >= 0) H5Gclose(group.group);
  }
  if (handles_->file >= 0) H5Fclose(handles_->file);
  if (handles_->held >= 0) ::close(handles_->held);
  delete handles_;
}

// The file's size on disk for the progress line; 0 when stat fails.
std::uint64_t RecordingFile::bytes() const {
  struct stat status {};
  return ::stat(path_.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Appends streams from `from` on; batch.ends holds each stream's cumulative end in batch.data.
void RecordingFile::append(std::size_t channel, const StreamBatch& batch, std::size_t from) {
  const std::size_t n = batch.size() - from;
  // Skips a batch place_batch found already stored.
  if (n == 0) return;
  std::vector<std::int32_t> counts(n);
  std::vector<std::int32_t> text_lengths(n);
  std::string text;
  // E.g. ends 2,2,5 with from 1: values_from 2, counts 0 and 3, and 3 values from data+2.
  const std::uint64_t values_from = from == 0 ? 0 : batch.ends[from - 1];
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t begin = from + i == 0 ? 0 : batch.ends[from + i - 1];
    counts[i] = static_cast<std::int32_t>(batch.ends[from + i] - begin);
    text_lengths[i] = static_cast<std::int32_t>(batch.texts[from + i].size());
    text += batch.texts[from + i];
  }
  // ends.back() is the end of the last stream appended.
  const hsize_t values = batch.ends.back() - values_from;
  Group& group = handles_->groups[channel];
  const auto& sets = group.sets;
  append_column(sets[kTime], H5T_NATIVE_INT64, batch.times.data() + from, n);
  append_column(sets[kId], H5T_NATIVE_INT32, batch.ids.data() + from, n);
  append_column(sets[kValue], H5T_NATIVE_DOUBLE, batch.values.data() + from, n);
  append_column(sets[kCount], H5T_NATIVE_INT32, counts.data(), n);
  append_column(sets[kValues], H5T_NATIVE_DOUBLE, batch.data.data() + values_from, values);
  append_column(sets[kTextLength], H5T_NATIVE_INT32, text_lengths.data(), n);
  append_column(sets[kText], H5T_NATIVE_UINT8, text.data(), text.size());
  // The rest on disk before `sequence` grows: one flush leaves the order in
  // which HDF5 writes them its own, and a kill could leave `sequence`
  // counting streams whose values never reached the file.
  if (H5Fflush(handles_->file, H5F_SCOPE_GLOBAL) < 0) refuse(path_, "cannot flush it");
  append_column(sets[kSequence], H5T_NATIVE_UINT64, batch.sequences.data() + from, n);
  // Once this flush is done the batch is in the file, and the channel may release it on the next
  // take.
  if (H5Fflush(handles_->file, H5F_SCOPE_GLOBAL) < 0) refuse(path_, "cannot flush it");
  // Updated only after both flushes; a throw earlier leaves these counts as they were, and the
  // extra entries are trimmed when the file is next opened.
  group.streams += n;
  group.values += values;
  group.text_bytes += text.size();
  group.last_sequence = batch.sequences.back();
}

}  // namespace telvane::record
