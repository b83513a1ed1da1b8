/* Telvane for programs that embed it: the library in plain C, for C and for
 * every language or host that calls C (LabVIEW, MATLAB, C#, Python's
 * ctypes, Julia).
 *
 * Rules of this face:
 * - Every name carries the prefix telvane_ (TELVANE_ for constants).
 * - Only plain C types cross: integers, doubles, pointers to them and to
 *   text. No struct is passed or returned by value; a taken stream is read
 *   through accessor functions, so later fields need no new layout.
 * - Every call returns a telvane_status. A call that fails also leaves a
 *   one-line message starting "telvane:" for its thread, read with
 *   telvane_last_error(). The library never ends the process, never raises
 *   a signal, and lets no C++ exception out; it prints nothing unless a log
 *   callback is installed (telvane_set_log).
 * - Handles are numbers that are never reused: a handle used after its
 *   close is refused with TELVANE_BAD_HANDLE, never a crash.
 * - A handle may be used from any thread, one call at a time: a call made
 *   while another call on the same handle runs is refused with
 *   TELVANE_BUSY. telvane_interrupt() is the exception: it may be called at
 *   any moment, from any thread or from a signal handler.
 * - Time-outs are in milliseconds: 0 does not wait, -1 waits for ever.
 * - Environment variables are not read by these calls: every setting is an
 *   argument.
 */
#ifndef TELVANE_TELVANE_H
#define TELVANE_TELVANE_H

#include <stddef.h>
#include <stdint.h>

#if defined(TELVANE_BUILDING_LIBRARY)
#define TELVANE_C_API __attribute__((visibility("default")))
#else
#define TELVANE_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* C has no 'using': the header is C first. */
/* NOLINTBEGIN(modernize-use-using) */
typedef enum telvane_status {
  TELVANE_OK = 0,
  /* Nothing came within the time given (take, open). */
  TELVANE_TIMED_OUT = 1,
  /* telvane_interrupt() ended the call's wait. */
  TELVANE_INTERRUPTED = 2,
  /* The channel had no room within the time given; nothing was sent. */
  TELVANE_FULL = 3,
  /* An argument is wrong, or the stream can never fit the channel. */
  TELVANE_BAD_ARGUMENT = 4,
  /* The caller's buffers are too small; the sizes needed are given and the
   * stream stays in hand for the next take. */
  TELVANE_TOO_SMALL = 5,
  /* The channel, or its sender's or reader's place, is not this process's
   * to take (held by another, not a channel, not permitted). */
  TELVANE_REFUSED = 6,
  /* The handle is closed, was never opened, or is of the other kind. */
  TELVANE_BAD_HANDLE = 7,
  /* Another call on the same handle is running. */
  TELVANE_BUSY = 8,
  /* The channel's file was removed, replaced or truncated. */
  TELVANE_GONE = 9,
  /* A record cannot be read as a stream; it stays in the channel. */
  TELVANE_CORRUPT = 10,
  /* No server can be reached. */
  TELVANE_UNREACHABLE = 11,
  /* Memory ran out, or every handle is in use. */
  TELVANE_NO_MEMORY = 12,
  /* Any other failure of the channel: it cannot go on; close the handle. */
  TELVANE_FAILED = 13,
  /* The stream carries no time: the channel carries none (a network
   * channel), or it was sent before streams carried one. */
  TELVANE_UNSTAMPED = 14
} telvane_status;

/* A sender's or a reader's handle; 0 is none. */
typedef uint64_t telvane_sender;
typedef uint64_t telvane_reader;

/* A stream taken as a view: read it through the telvane_stream_ calls. */
typedef struct telvane_stream telvane_stream;

/* Receives every line the library would tell a person (waits, notices),
 * without its line feed, on whichever thread meets it. */
typedef void (*telvane_log_fn)(void* context, const char* line);
/* NOLINTEND(modernize-use-using) */

/* The message of the last call of this thread that did not return
 * TELVANE_OK ("" when none did). Valid until this thread's next call. */
TELVANE_C_API const char* telvane_last_error(void);

/* The name of a status, such as "TELVANE_FULL". */
TELVANE_C_API const char* telvane_status_name(telvane_status status);

/* Sends every later line to log, with context; NULL drops them (the
 * default). One callback serves the whole process, every handle and
 * thread: each line names its channel, which tells the handles apart. */
TELVANE_C_API void telvane_set_log(telvane_log_fn log, void* context);

/* Opens the sender of the channel at address (a channel name or file, or
 * nats://HOST:PORT/NAME?OPTIONS, tls://...). state_dir is a network
 * channel's local state folder and tls_ca its file of trusted certificates
 * (NULL or "" for the defaults). A network sender that meets a server
 * that does not answer waits at most timeout_ms. *sender is written
 * (atomically) before any wait begins, so that another thread may pass it
 * to telvane_interrupt(); it is 0 again after a failure. */
TELVANE_C_API telvane_status telvane_open_sender(const char* address, const char* state_dir,
                                                 const char* tls_ca, int32_t timeout_ms,
                                                 telvane_sender* sender);

/* Sends one stream: id, text (NUL-terminated, at most 65536 bytes), value
 * and count values (at most 65536; values may be NULL when count is 0),
 * waiting at most timeout_ms for room. Once it returns TELVANE_OK the
 * stream is the channel's. */
TELVANE_C_API telvane_status telvane_send(telvane_sender sender, int32_t id, const char* text,
                                          double value, const double* values, int32_t count,
                                          int32_t timeout_ms);

/* Describes the channel with json, one JSON value of at most 4096 bytes
 * (NUL-terminated): every stream sent from now on refers to it.
 * TELVANE_BAD_ARGUMENT for a text that is no JSON or too long;
 * TELVANE_FAILED where the channel keeps no description (the network, so
 * far), or while streams it keeps refer to the one this would replace. */
TELVANE_C_API telvane_status telvane_describe(telvane_sender sender, const char* json);
/* Detaches the sender. A network sender first passes on what its outbox
 * holds, for at most timeout_ms; *left (may be NULL) receives how many
 * streams stay there for the next sender on the channel. The handle is
 * closed whatever the status (but TELVANE_BUSY and TELVANE_BAD_HANDLE). */
TELVANE_C_API telvane_status telvane_close_sender(telvane_sender sender, int32_t timeout_ms,
                                                  int64_t* left);

/* Opens the reader called name (NULL or "" for the default reader) of the
 * channel at address; the rest as telvane_open_sender. A network reader
 * waits for its server at most timeout_ms. The reader is of kind
 * TELVANE_KEEPING unless its name names a live kind. */
TELVANE_C_API telvane_status telvane_open_reader(const char* address, const char* name,
                                                 const char* state_dir, const char* tls_ca,
                                                 int32_t timeout_ms, telvane_reader* reader);

/* The kinds of reader, passed to telvane_open_reader_of_kind as an int32_t. */
enum {
  /* Gets every stream, in order, and may hold the sender back: for a
   * recorder. Its place is kept across restarts until it is removed. A name
   * that ends in "?live" or "?live=newest" (as TELVANE_READER takes it)
   * still asks for a live reader with this kind. */
  TELVANE_KEEPING = 0,
  /* Never holds the sender back: for a display. Starts at the oldest stream
   * the channel holds; when it falls further behind than the channel
   * keeps, it moves on to the oldest stream still held. Registered
   * nowhere. */
  TELVANE_LIVE_FROM_OLDEST = 1,
  /* As TELVANE_LIVE_FROM_OLDEST, starting after the newest stream. */
  TELVANE_LIVE_FROM_NEWEST = 2
};

/* As telvane_open_reader, of kind (TELVANE_KEEPING, TELVANE_LIVE_FROM_OLDEST
 * or TELVANE_LIVE_FROM_NEWEST; a live kind with a name that names its kind
 * too is TELVANE_BAD_ARGUMENT). */
TELVANE_C_API telvane_status telvane_open_reader_of_kind(const char* address, const char* name,
                                                         int32_t kind, const char* state_dir,
                                                         const char* tls_ca, int32_t timeout_ms,
                                                         telvane_reader* reader);

/* Releases the stream taken before, waits at most timeout_ms for the next
 * one and copies it into the caller's buffers: values (capacity doubles)
 * and text (text_capacity bytes, NUL included; the text may hold NUL
 * bytes, *text_bytes says how many it has). Any output pointer may be NULL
 * when its field is not wanted. When a buffer is too small it returns
 * TELVANE_TOO_SMALL with *count and *text_bytes set to what is needed, and
 * the same stream comes again from the next take. The stream stays in the
 * channel until the next take or the close, so a host that dies while
 * handling it gets it again. */
TELVANE_C_API telvane_status telvane_take(telvane_reader reader, int32_t timeout_ms, int32_t* id,
                                          double* value, double* values, int32_t capacity,
                                          int32_t* count, char* text, int32_t text_capacity,
                                          int32_t* text_bytes);

/* As telvane_take, but gives the stream as a view owned by the handle,
 * valid until the next call on it. */
TELVANE_C_API telvane_status telvane_take_view(telvane_reader reader, int32_t timeout_ms,
                                               const telvane_stream** stream);

/* Releases what was taken before and takes the streams waiting, at least
 * one and at most `most`, waiting at most timeout_ms for the first;
 * *taken receives how many. They stay in the channel until the next take
 * or the close; telvane_batch_stream gives each. */
TELVANE_C_API telvane_status telvane_take_batch(telvane_reader reader, int32_t most,
                                                int32_t timeout_ms, int32_t* taken);

/* Stream index of the last batch, as a view valid until the next call on
 * the handle other than this one; NULL for an index out of range. */
TELVANE_C_API const telvane_stream* telvane_batch_stream(telvane_reader reader, int32_t index);

/* Detaches the reader; the stream taken last is released. */
TELVANE_C_API telvane_status telvane_close_reader(telvane_reader reader);

/* Makes the wait of the open, send or take running on handle (a sender's
 * or a reader's) return TELVANE_INTERRUPTED: within 10 ms on a
 * shared-memory channel (at once from a signal handler on the waiting
 * thread), within 100 ms on the network. With no call waiting, the next
 * call on handle that would wait returns TELVANE_INTERRUPTED instead. Safe
 * from any thread and from a signal handler; a closed handle is ignored
 * (TELVANE_BAD_HANDLE). */
TELVANE_C_API telvane_status telvane_interrupt(uint64_t handle);

/* A view's fields. */
TELVANE_C_API int32_t telvane_stream_id(const telvane_stream* stream);
TELVANE_C_API double telvane_stream_value(const telvane_stream* stream);
TELVANE_C_API const double* telvane_stream_values(const telvane_stream* stream);
TELVANE_C_API int32_t telvane_stream_count(const telvane_stream* stream);
/* The text, NUL-terminated; it may hold NUL bytes before its end. */
TELVANE_C_API const char* telvane_stream_text(const telvane_stream* stream);
TELVANE_C_API int32_t telvane_stream_text_bytes(const telvane_stream* stream);
/* The stream's stamp: *time_ns, when the sender sent it (ns since the
 * epoch by the sender's wall clock), and *sequence, the channel's count of
 * streams up to this one (from 1, without gaps); either pointer may be
 * NULL. TELVANE_OK when both are known; TELVANE_UNSTAMPED when the time is
 * not, with *time_ns set to INT64_MIN and *sequence to the sequence when
 * the channel numbers its streams, 0 when it does not (a network channel).
 * A stream taken with telvane_take has its stamp through telvane_take_view
 * instead. */
TELVANE_C_API telvane_status telvane_stream_stamp(const telvane_stream* stream, int64_t* time_ns,
                                                  uint64_t* sequence);

#ifdef __cplusplus
}
#endif

#endif /* TELVANE_TELVANE_H */
