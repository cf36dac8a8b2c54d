#pragma once
// Cancel requests for statements given up, sent without waiting on the server.
//
// libpq's PQcancel opens a connection to the server, sends the request and waits for the server to
// close that connection, without a time limit: on a server that stopped answering (a frozen host or
// paused container, whose kernel still accepts connections) it waits until the server runs again.
// A thread that gives a statement up therefore never sends the request itself: it hands a copy of
// the connection's cancel key to one of at most kCancelSenders threads and returns at once. At most
// kQueuedCancels requests wait for a sender; one more is dropped. A dropped or late request costs
// nothing for correctness: the connection of the statement is closed and never used again, and a
// statement given up is never committed (its Sync is held back until its answer has arrived), so
// the server rolls it back once it sees the connection gone; the request only frees the server of
// the statement sooner.
#include <cstddef>

struct pg_conn;

namespace quillmar::postgres {

inline constexpr std::size_t kCancelSenders = 4;
inline constexpr std::size_t kQueuedCancels = 256;

// Queues the cancel request of the statement running on `conn` (nothing when `conn` has no
// socket). Never waits on the server or on a sender; in a forked child, the parent's requests and
// senders are forgotten and the child starts its own.
void send_cancel_request(pg_conn* conn) noexcept;

}  // namespace quillmar::postgres
