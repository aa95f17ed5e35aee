// The session driver: one Receiver serves exactly one session on the calling thread.
//
// New binds the UDP endpoint. Run waits for a sender's SESSION_REQ, validates it, receives the
// file (storing DATA chunks, rebuilding lost ones from parity, streaming the complete prefix to
// disk while hashing it, with heartbeats on a second thread), verifies the digest and closes the
// session with the acknowledgement exchange. After admission only datagrams from the admitted
// sender's address (IP and port) are looked at: anything else is dropped unread, so a third party
// that learns the session ID cannot inject data or keep the session alive.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/udp.h"
#include "protocol/types.h"

namespace receiver {

struct Config {
  std::string ListenAddr;
  std::string OutputDir;
  protocol::SessionConfig Session;
};

// ListenAddr ":9000", OutputDir ".", the protocol's default session parameters.
Config DefaultConfig();

class Receiver {
 public:
  // Runs the whole session and closes the socket on return. No error means the file arrived,
  // verified and was acknowledged (or the acknowledgement retries ran out after verification).
  // Call at most once.
  platform::Result<void> Run();

  // The address the socket is bound to (tests bind port 0 and need the real port).
  platform::UDPAddr LocalAddr() const { return conn.LocalAddr(); }

 private:
  friend platform::Result<std::unique_ptr<Receiver>> New(const Config& cfg);
  Receiver(Config c, platform::UDPConn s) : cfg(std::move(c)), conn(std::move(s)) {}
  platform::Result<void> run();

  Config cfg;
  platform::UDPConn conn;
};

// Resolves cfg.ListenAddr, binds a UDP socket to it and asks for a 16 MiB receive buffer.
// Errors: "resolve listen addr: ..." or "listen udp: ...".
platform::Result<std::unique_ptr<Receiver>> New(const Config& cfg);

}  // namespace receiver
