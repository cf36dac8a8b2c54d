#pragma once
// The cancel requests of statements given up are sent on a few threads of the library's own
// (engine/quillmar_postgres/cancel_senders.hpp), so that no caller waits for the server to take
// one. The host stops those threads when it no longer runs store operations.

namespace quillmar::postgres {

// Sends the requests still queued, then joins the sending threads; a request made afterwards is
// dropped. Returns once a request in flight has ended, which on a server that stopped answering
// (a frozen host) is only when it answers again: the caller bounds its wait for this call (the
// Python module does so at interpreter exit).
void stop_cancel_requests() noexcept;

}  // namespace quillmar::postgres
