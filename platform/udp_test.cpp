/*
 * Runs the UDP endpoint against real kernel sockets, bound mostly to loopback with port 0 so that
 * parallel runs do not fight over a port number. Text goes through ResolveUDPAddr into Listen by
 * way of listenOn, payloads go out through the single, batched and offloaded send calls, and the
 * reads check contents, order and source address. Sockets are made per test and nothing is shared
 * between tests. Deadlines are set before reads that could otherwise hang, so a lost datagram
 * shows up as a failed assertion. Some expectations depend on the machine, such as dual-stack
 * support and the receive buffer limit, and are probed with plain system calls rather than with
 * the class under test.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Every wait in these tests ends by this bound at the latest.
constexpr auto waitBound = 5s;

// The result is a fixed point in time, not a duration: set once before a loop of reads, it bounds
// the loop as a whole instead of starting anew with each read.
Deadline after(std::chrono::nanoseconds d) { return steady_clock::now() + d; }

// Hands on a resolver error unchanged, so the caller's assertion prints the message of whichever
// step failed. With port 0 the kernel picks a free port, which the caller learns from LocalAddr().
Result<UDPConn> listenOn(std::string_view hostport) {
  auto addr = ResolveUDPAddr(hostport);
  if (!addr) return Fail(addr.error());
  return UDPConn::Listen(*addr);
}

// Makes a view, not a copy, so the string must outlive the span. A literal passed as in
// WriteTo(bytes("hi"), to) becomes a temporary that lives until the end of that full expression,
// long enough for the call; spans kept in an array need named strings behind them.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Whether this machine can run an IPv6 socket that also carries IPv4.
bool machineIsDualStack() {
  // Port 0 stays in the zeroed address, so the probe cannot fail merely because some port is busy.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  // Cleared explicitly because the system-wide default for new IPv6 sockets may be IPv6 only.
  const int off = 0;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
  // The option has to be set before the bind, as Linux refuses to change it on a bound socket; the
  // && keeps that order. Binding to a mapped address then succeeds only if the IPv6 socket can
  // really carry IPv4.
  const bool ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
                  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Fills the IPv6 structure by hand so that the family is certain to be AF_INET6, without relying
// on the form the resolver picks for such a literal. v4 must be dotted decimal text, and port is
// in host order.
UDPAddr mappedV6(const char* v4, uint16_t port) {
  UDPAddr a;
  auto* sa = reinterpret_cast<sockaddr_in6*>(&a.storage);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  ::inet_pton(AF_INET6, (std::string("::ffff:") + v4).c_str(), &sa->sin6_addr);
  a.len = sizeof *sa;
  return a;
}

// Waits (bounded) until a datagram is queued on conn, without reading it.
bool waitQueued(const UDPConn& conn) {
  // poll counts ready descriptors: 1 here means ready, while a timeout gives 0 and a failure -1,
  // so both of those come out as false. The bound of 5 s is passed as 5000 ms.
  pollfd p{conn.Fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(waitBound).count())) == 1;
}

TEST(ResolveUDPAddrTest, GoodAddresses) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1:", "127.0.0.1:0"},  // an empty port is port 0
      {"127.0.0.1:+80", "127.0.0.1:80"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:domain", "127.0.0.1:53"},
      {"127.0.0.1:NTP", "127.0.0.1:123"},
      {"localhost:80", "127.0.0.1:80"},
      {"[localhost]:80", "127.0.0.1:80"},  // no IPv6 entry here: the IPv4 one is taken
      {"[::1]:9000", "[::1]:9000"},
      {"[::]:0", "[::]:0"},
      {"[::ffff:127.0.0.1]:5", "127.0.0.1:5"},
      {"[2001:DB8::A]:1", "[2001:db8::a]:1"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},  // first of equal zero runs
      {"[2001:db8:0:1:0:0:0:1]:1", "[2001:db8:0:1::1]:1"},    // the longest run
      {"[1:0:1:0:1:0:1:0]:1", "[1:0:1:0:1:0:1:0]:1"},         // single zero groups stay
      {"[::1.2.3.4]:1", "[::102:304]:1"},
      {"[fe80::1%lo]:9", "[fe80::1%lo]:9"},
  };
  for (const auto& c : cases) {
    auto a = ResolveUDPAddr(c.in);
    // The streamed part is evaluated only when the assertion fails, which is the one case where a
    // holds an error to read.
    ASSERT_TRUE(a) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->String(), c.want) << c.in;
  }
}

TEST(ResolveUDPAddrTest, EmptyHostIsEveryLocalAddress) {
  auto a = ResolveUDPAddr(":9000");
  ASSERT_TRUE(a) << a.error().Message();
  // The wildcard family follows the machine, so the expected text is chosen by the same kind of
  // socket the resolver's answer would need.
  EXPECT_EQ(a->String(), machineIsDualStack() ? "[::]:9000" : "0.0.0.0:9000");
  EXPECT_EQ(a->Port(), 9000);
}

TEST(ResolveUDPAddrTest, BadAddresses) {
  struct Case {
    std::string in, want;
  };
  // Errors in the shape of the text quote the whole input, errors in the port quote the port
  // alone, and an empty input has nothing to quote. The host of "[a]]:1" ends at the first closing
  // bracket; as no colon follows directly, the port counts as missing. 65536 is one above the
  // largest 16-bit port and the twenty-digit number exceeds 64 bits; both must be rejected, not
  // wrapped to a small port.
  const Case cases[] = {
      {"", "missing port in address"},
      {"9000", "address 9000: missing port in address"},
      {"localhost", "address localhost: missing port in address"},
      {"::1:9000", "address ::1:9000: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]9000", "address [::1]9000: missing port in address"},
      {"[::1]:9000:1", "address [::1]:9000:1: too many colons in address"},
      {"[::1:9000", "address [::1:9000: missing ']' in address"},
      {"a[b:1", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "address a]b:1: unexpected ']' in address"},
      {"[a]]:1", "address [a]]:1: missing port in address"},
      {"[a]:1]", "address [a]:1]: unexpected ']' in address"},
      {"[a[]:1", "address [a[]:1: unexpected '[' in address"},
      {"127.0.0.1:65536", "address 65536: invalid port"},
      {"127.0.0.1:-1", "address -1: invalid port"},
      {"127.0.0.1:99999999999999999999", "address 99999999999999999999: invalid port"},
      {"127.0.0.1:nosuchservice", "lookup udp/nosuchservice: unknown port"},
  };
  for (const auto& c : cases) {
    auto a = ResolveUDPAddr(c.in);
    // Mirror image of the good cases: the message may read the address because it is built only if
    // resolving succeeded against expectation.
    ASSERT_FALSE(a) << c.in << " resolved to " << a->String();
    EXPECT_EQ(a.error().Message(), c.want) << c.in;
  }
}

TEST(UDPAddrTest, IPv4EqualsItsMappedForm) {
  auto v4 = ResolveUDPAddr("127.0.0.1:5");
  auto v6 = ResolveUDPAddr("[::1]:5");
  ASSERT_TRUE(v4 && v6);
  // Both operand orders are compared below, since either side may be the one that needs mapping.
  // The unequal pairs then differ in the port alone, in the host alone and in the family.
  const UDPAddr mapped = mappedV6("127.0.0.1", 5);
  EXPECT_EQ(mapped.String(), "127.0.0.1:5");
  EXPECT_EQ(mapped.Port(), 5);
  EXPECT_TRUE(mapped == *v4);
  EXPECT_TRUE(*v4 == mapped);
  EXPECT_FALSE(mappedV6("127.0.0.1", 6) == *v4);
  EXPECT_FALSE(mappedV6("127.0.0.2", 5) == *v4);
  EXPECT_FALSE(*v6 == *v4);
  // An empty address has length 0 and must equal only another empty one, not some address whose
  // bytes happen to be compared with zeros.
  EXPECT_FALSE(UDPAddr{} == *v4);
  EXPECT_TRUE(UDPAddr{} == UDPAddr{});
  EXPECT_EQ(UDPAddr{}.String(), ":0");
}

TEST(ListenTest, BoundAddressAndFailures) {
  auto v4 = listenOn("127.0.0.1:0");
  ASSERT_TRUE(v4) << v4.error().Message();
  // Read back after the bind, because the requested port 0 has by now been replaced by the port
  // the kernel chose.
  const UDPAddr bound = v4->LocalAddr();
  EXPECT_NE(bound.Port(), 0);
  EXPECT_EQ(bound.String(), "127.0.0.1:" + std::to_string(bound.Port()));

  auto v6 = listenOn("[::1]:0");
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(v6->LocalAddr().String(), "[::1]:" + std::to_string(v6->LocalAddr().Port()));

  // A busy port fails: no address reuse.
  auto again = UDPConn::Listen(bound);
  // v4 is still open here and holds the port, which is what makes the second bind fail.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "bind: address already in use");

  auto foreign = listenOn("192.0.2.1:0");  // not an address of this machine
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "bind: cannot assign requested address");

  auto empty = UDPConn::Listen(UDPAddr{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "missing address");
}

TEST(ReadTest, DeadlineExpiryIsReported) {
  auto conn = listenOn("127.0.0.1:0");
  ASSERT_TRUE(conn) << conn.error().Message();
  uint8_t buf[64];

  ASSERT_TRUE(conn->SetReadDeadline(after(30ms)));
  const auto start = steady_clock::now();
  // The source address is optional: a null pointer means the caller does not want it.
  auto r = conn->ReadFrom(buf, nullptr);
  const auto waited = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "i/o timeout");
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, waitBound);

  // Once passed, the deadline fails every later read at once, batched ones too.
  InDatagram slots[4];
  // All slots may share one buffer because this read is expected to fail before it fills any of
  // them.
  for (auto& s : slots) s.buf = buf;
  auto b = conn->ReadBatch(slots);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrDeadlineExceeded));
  EXPECT_FALSE(Is(b.error(), ErrClosed));
}

TEST(ReadTest, QueuedDatagramBeatsAPassedDeadline) {
  auto conn = listenOn("127.0.0.1:0");
  auto peer = listenOn("127.0.0.1:0");
  ASSERT_TRUE(conn && peer);
  ASSERT_TRUE(conn->SetReadDeadline(steady_clock::now() - 1s));
  const std::string big(2000, 'x');
  // Twice the size of the buffer below, so the read has to cut it.
  ASSERT_TRUE(peer->WriteTo(bytes(big), conn->LocalAddr()));
  // The wait is needed because the read deadline already lies in the past: a read that came before
  // the datagram was queued would time out instead of waiting for it.
  ASSERT_TRUE(waitQueued(*conn));

  uint8_t buf[1000];
  UDPAddr from;
  auto r = conn->ReadFrom(buf, &from);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, sizeof buf);  // cut to the buffer
  EXPECT_EQ(from, peer->LocalAddr());

  // Removing the deadline lets a read wait again.
  ASSERT_TRUE(conn->SetReadDeadline(NoDeadline));
  ASSERT_TRUE(peer->WriteTo(bytes("hi"), conn->LocalAddr()));
  r = conn->ReadFrom(buf, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  // Two bytes show that this is the new datagram: the 1000 bytes cut from the first one were
  // dropped, not kept for the next read.
  EXPECT_EQ(*r, 2u);
}

TEST(ConcurrencyTest, SendWhileAnotherThreadReads) {
  auto conn = listenOn("127.0.0.1:0");
  auto peer = listenOn("127.0.0.1:0");
  ASSERT_TRUE(conn && peer);
  ASSERT_TRUE(conn->SetReadDeadline(after(waitBound)));
  ASSERT_TRUE(peer->SetReadDeadline(after(waitBound)));

  // Written by the reader thread and looked at only after join(), which orders the accesses, so no
  // lock is needed.
  std::string got;
  std::string readErr;
  std::thread reader([&] {
    uint8_t buf[64];
    UDPAddr from;
    auto r = conn->ReadFrom(buf, &from);
    // The failure is recorded and checked on the main thread, since a fatal assertion in here
    // would leave only the lambda and not the test.
    if (!r) {
      readErr = r.error().Message();
      return;
    }
    got.assign(reinterpret_cast<char*>(buf), *r);
  });
  // The socket the reader waits on sends meanwhile; the peer answers what it received.
  auto w = conn->WriteTo(bytes("ping"), peer->LocalAddr());
  uint8_t buf[64];
  UDPAddr from;
  auto r = peer->ReadFrom(buf, &from);
  // The answer goes out only if the ping arrived. Otherwise the reader gets nothing and ends at
  // its own deadline, so the join below still returns.
  if (r) (void)peer->WriteTo(bytes("pong"), from);
  // Must come before the ASSERT lines: they return from the test on failure, and destroying a
  // thread that is still joinable terminates the program.
  reader.join();

  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "ping");
  EXPECT_EQ(from, conn->LocalAddr());
  EXPECT_EQ(readErr, "");
  EXPECT_EQ(got, "pong");
}

TEST(BatchTest, WriteBatchThenReadBatchRoundTrip) {
  auto sender = listenOn("[::1]:0");
  auto receiver = listenOn("[::1]:0");
  ASSERT_TRUE(sender && receiver);
  (void)receiver->SetReadBuffer(1 << 20);
  // Needs a name of its own, because an OutDatagram keeps a pointer to the address; one variable
  // then serves all the entries.
  const UDPAddr to = receiver->LocalAddr();

  constexpr size_t count = 150;  // more than one system call's worth
  std::vector<std::string> payloads;
  // Lengths run from 1 to 1 + 149 * 9 = 1342 bytes, below the 2048 of a slot, so nothing is cut.
  // No two are equal, so a lost or swapped datagram shows at once.
  for (size_t i = 0; i < count; ++i) payloads.push_back(std::string(1 + i * 9, char('a' + i % 26)));
  std::vector<OutDatagram> out;
  // The loop variable has to be a reference: the span points into the string in payloads, and a
  // copy would be gone after the iteration. payloads must not grow from here on either.
  for (const auto& p : payloads) out.push_back(OutDatagram{bytes(p), &to});
  auto sent = sender->WriteBatch(out);
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_EQ(*sent, count);

  std::vector<std::vector<uint8_t>> storage(32, std::vector<uint8_t>(2048));
  std::vector<InDatagram> slots(storage.size());
  for (size_t i = 0; i < slots.size(); ++i) slots[i].buf = storage[i];
  ASSERT_TRUE(receiver->SetReadDeadline(after(waitBound)));
  size_t received = 0;
  size_t largest = 0;
  // 150 datagrams with 32 slots take at least five reads. How many a read returns is up to the
  // kernel, so the loop counts datagrams and not calls.
  while (received < count) {
    auto n = receiver->ReadBatch(slots);
    ASSERT_TRUE(n) << "after " << received << ": " << n.error().Message();
    ASSERT_GE(*n, 1u);
    largest = std::max(largest, *n);
    ASSERT_LE(*n, slots.size());
    // i restarts with each read while received runs on, tying a slot to the payload sent in that
    // position.
    for (size_t i = 0; i < *n; ++i, ++received) {
      const std::string data(reinterpret_cast<const char*>(slots[i].buf.data()), slots[i].len);
      ASSERT_EQ(data, payloads[received]) << received;
      EXPECT_EQ(slots[i].from, sender->LocalAddr());
    }
  }
  // Everything was queued before the first read, so reads took several datagrams at once.
  EXPECT_GT(largest, 1u);
}

TEST(BatchTest, WriteBatchStopsAtAnAddressOfTheWrongFamily) {
  auto sender = listenOn("127.0.0.1:0");
  auto receiver = listenOn("127.0.0.1:0");
  auto v6 = ResolveUDPAddr("[::1]:9");
  ASSERT_TRUE(sender && receiver && v6);
  const UDPAddr to = receiver->LocalAddr();
  const std::string a = "a", b = "b";
  // The address that an IPv4 socket cannot express sits in the middle, so the call has both
  // something sent before it and something left over after it.
  const OutDatagram out[] = {{bytes(a), &to}, {bytes(b), &*v6}, {bytes(a), &to}};
  auto n = sender->WriteBatch(out);
  ASSERT_TRUE(n) << n.error().Message();
  // One datagram had gone out, so the stop is reported as a short count and not as an error; the
  // third entry is not sent, although its address is fine.
  EXPECT_EQ(*n, 1u);
  // Starts at the refused entry. With nothing sent before it, the same refusal now comes back as
  // an error.
  auto rest = sender->WriteBatch(std::span(out).subspan(1));
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().Message(), "sendmmsg: address [::1]:9: non-IPv4 address");
  auto single = sender->WriteTo(bytes(a), *v6);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Message(), "sendto: address [::1]:9: non-IPv4 address");
  auto none = sender->WriteTo(bytes(a), UDPAddr{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "sendto: missing address");
}

TEST(BatchTest, ReadBatchTellsACutDatagramFromAWholeOne) {
  auto sender = listenOn("127.0.0.1:0");
  auto receiver = listenOn("127.0.0.1:0");
  ASSERT_TRUE(sender && receiver);
  const UDPAddr to = receiver->LocalAddr();
  // Against buffers of 100 bytes, the first two both give len 100, so only the truncated flag can
  // tell them apart.
  const std::string longer(101, 'l'), exact(100, 'e'), shorter(3, 's');
  const OutDatagram out[] = {{bytes(longer), &to}, {bytes(exact), &to}, {bytes(shorter), &to}};
  ASSERT_EQ(sender->WriteBatch(out).value_or(0), 3u);

  std::vector<std::vector<uint8_t>> storage(3, std::vector<uint8_t>(100));
  InDatagram slots[3];
  for (size_t i = 0; i < 3; ++i) {
    slots[i].buf = storage[i];
    slots[i].truncated = i != 0;  // a read must clear what an earlier one left
  }
  ASSERT_TRUE(receiver->SetReadDeadline(after(waitBound)));
  size_t got = 0;
  while (got < 3) {
    // Continues at the first unfilled slot, so the datagram sent in position k lands in slot k
    // however the kernel divides them among reads.
    auto n = receiver->ReadBatch(std::span(slots).subspan(got));
    ASSERT_TRUE(n) << n.error().Message();
    got += *n;
  }
  EXPECT_TRUE(slots[0].truncated);
  EXPECT_EQ(slots[0].len, 100u);
  EXPECT_FALSE(slots[1].truncated);
  EXPECT_EQ(slots[1].len, 100u);
  EXPECT_FALSE(slots[2].truncated);
  EXPECT_EQ(slots[2].len, 3u);
}

TEST(ConnectTest, AConnectedSocketTalksToItsPeerAlone) {
  auto conn = listenOn("127.0.0.1:0");
  auto peer = listenOn("127.0.0.1:0");
  auto stranger = listenOn("127.0.0.1:0");
  ASSERT_TRUE(conn && peer && stranger);
  // Has to precede the stranger's send, because the filter applies to datagrams that arrive after
  // the socket has its peer.
  ASSERT_TRUE(conn->Connect(peer->LocalAddr()));

  // The stranger's datagram goes first, yet only the peer's is read.
  ASSERT_TRUE(stranger->WriteTo(bytes("stranger"), conn->LocalAddr()));
  ASSERT_TRUE(peer->WriteTo(bytes("peer"), conn->LocalAddr()));
  uint8_t buf[64];
  InDatagram in[4];
  // One buffer for all four slots is enough as long as a single datagram arrives, which the count
  // of 1 asserts before the contents are compared.
  for (auto& d : in) d.buf = buf;
  ASSERT_TRUE(conn->SetReadDeadline(after(waitBound)));
  auto n = conn->ReadBatch(in);
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), in[0].len), "peer");
  EXPECT_EQ(in[0].from, peer->LocalAddr());

  // Unnamed sends reach the peer, in order, more than one system call's worth.
  constexpr size_t count = 100;
  std::vector<std::string> payloads;
  // The payloads are the texts "0" to "99", so comparing contents by index also checks the order.
  for (size_t i = 0; i < count; ++i) payloads.push_back(std::to_string(i));
  std::vector<std::span<const uint8_t>> out;
  for (const auto& p : payloads) out.push_back(bytes(p));
  auto sent = conn->WriteBatchToPeer(out);
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_EQ(*sent, count);
  ASSERT_TRUE(peer->SetReadDeadline(after(waitBound)));
  for (size_t i = 0; i < count; ++i) {
    UDPAddr from;
    auto r = peer->ReadFrom(buf, &from);
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), payloads[i]);
    EXPECT_EQ(from, conn->LocalAddr());
  }
}

TEST(ConnectTest, Failures) {
  auto conn = listenOn("127.0.0.1:0");
  auto v6 = ResolveUDPAddr("[::1]:9");
  ASSERT_TRUE(conn && v6);
  const std::string a = "a";
  const std::span<const uint8_t> one[] = {bytes(a)};

  // The socket has no peer yet, so the kernel has no destination for a message that names none.
  auto unconnected = conn->WriteBatchToPeer(one);
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().Message(), "sendmmsg: destination address required");
  auto wrongFamily = conn->Connect(*v6);
  ASSERT_FALSE(wrongFamily);
  EXPECT_EQ(wrongFamily.error().Message(), "connect: address [::1]:9: non-IPv4 address");

  ASSERT_TRUE(conn->Close());
  // Being closed must decide the outcome here, whatever the address passed in holds.
  auto closedConnect = conn->Connect(conn->LocalAddr());
  ASSERT_FALSE(closedConnect);
  EXPECT_TRUE(Is(closedConnect.error(), ErrClosed));
  auto closedWrite = conn->WriteBatchToPeer(one);
  ASSERT_FALSE(closedWrite);
  EXPECT_TRUE(Is(closedWrite.error(), ErrClosed));
}

TEST(DualStackTest, WildcardTakesIPv4AndAnswersIt) {
  if (!machineIsDualStack()) GTEST_SKIP() << "no dual-stack sockets on this machine";
  auto server = listenOn(":0");
  auto client = listenOn("127.0.0.1:0");
  ASSERT_TRUE(server && client);
  const uint16_t port = server->LocalAddr().Port();
  EXPECT_EQ(server->LocalAddr().String(), "[::]:" + std::to_string(port));

  // The server's own address prints as a wildcard, which names no host to send to, so the client
  // combines the loopback address with the server's port.
  auto serverV4 = ResolveUDPAddr("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(serverV4);
  ASSERT_TRUE(client->WriteTo(bytes("hello"), *serverV4));
  ASSERT_TRUE(server->SetReadDeadline(after(waitBound)));
  uint8_t buf[64];
  UDPAddr from;
  auto r = server->ReadFrom(buf, &from);
  ASSERT_TRUE(r) << r.error().Message();
  const UDPAddr clientAddr = client->LocalAddr();
  EXPECT_EQ(from.String(), "127.0.0.1:" + std::to_string(clientAddr.Port()));
  // The dual-stack socket sees the sender in mapped form while the client reports plain IPv4, so
  // this passes only through the mapped equality of UDPAddr.
  EXPECT_EQ(from, clientAddr);

  // Answers go out both to the mapped source and to the plain IPv4 address, and an IPv4
  // socket takes a mapped destination.
  ASSERT_TRUE(server->WriteTo(bytes("one"), from));
  ASSERT_TRUE(server->WriteTo(bytes("two"), clientAddr));
  ASSERT_TRUE(client->WriteTo(bytes("three"), mappedV6("127.0.0.1", port)));
  ASSERT_TRUE(client->SetReadDeadline(after(waitBound)));
  for (const char* want : {"one", "two"}) {
    r = client->ReadFrom(buf, &from);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), want);
  }
  r = server->ReadFrom(buf, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "three");
}

TEST(CloseTest, SecondCloseFailsAndLeavesTheNumberAlone) {
  auto conn = listenOn("127.0.0.1:0");
  ASSERT_TRUE(conn);
  const int fd = conn->Fd();
  ASSERT_TRUE(conn->Close());
  // The lowest free number is handed out again: the old one now belongs to someone else.
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(other, 0);
  auto second = conn->Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrClosed));
  EXPECT_EQ(second.error().Message(), "close: use of closed network connection");
  // fcntl returns -1 for a descriptor that is not open, so this shows that the second Close() did
  // not close the number now held by other.
  EXPECT_NE(::fcntl(other, F_GETFD), -1) << "descriptor " << other << " (old " << fd << ")";
  ::close(other);

  uint8_t buf[8];
  auto r = conn->ReadFrom(buf, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  auto w = conn->WriteTo(bytes("x"), conn->LocalAddr());
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosed));
}

TEST(MoveTest, OwnershipMovesWithTheObject) {
  auto a = listenOn("127.0.0.1:0");
  auto c = listenOn("127.0.0.1:0");
  ASSERT_TRUE(a && c);
  const UDPAddr addr = a->LocalAddr();
  const int fd = a->Fd();

  UDPConn b = std::move(*a);
  EXPECT_EQ(b.Fd(), fd);
  EXPECT_EQ(b.LocalAddr(), addr);
  // A moved-from connection behaves like one closed by hand, so closing it is an error and touches
  // no descriptor.
  EXPECT_TRUE(Is(a->Close().error(), ErrClosed));
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // the moved-from object closed nothing

  const int oldC = c->Fd();
  *c = std::move(b);  // the target's own socket is closed
  // Nothing has opened a descriptor since the assignment, so the old number cannot have been
  // reused and must be invalid.
  EXPECT_EQ(::fcntl(oldC, F_GETFD), -1);
  EXPECT_EQ(c->Fd(), fd);
  EXPECT_TRUE(c->Close());
}

TEST(BufferTest, ReadBufferGrowsAsFarAsAllowed) {
  auto conn = listenOn("127.0.0.1:0");
  ASSERT_TRUE(conn);
  int rmemMax = 0;
  // If the file cannot be read, rmemMax stays 0 and the floor below drops to 0 for an unprivileged
  // process, which turns the size check into a formality instead of a false failure.
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  const int want = 16 << 20;
  // Success does not mean that 16 MiB were granted, so the size is read back from the socket.
  ASSERT_TRUE(conn->SetReadBuffer(want));
  int granted = 0;
  socklen_t len = sizeof granted;
  ASSERT_EQ(::getsockopt(conn->Fd(), SOL_SOCKET, SO_RCVBUF, &granted, &len), 0);
  // Whether the limit may be exceeded depends on the process's privileges: try it on a socket
  // of our own.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  const bool forceAllowed =
      ::setsockopt(probe, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0;
  ::close(probe);
  // Linux reports double the value it accepted, to cover its bookkeeping, so a lower bound is what
  // can be checked. With a limit of 212992 and no privilege, the floor is 212992 and the socket
  // reports 425984.
  const int floor = forceAllowed ? want : std::min(want, rmemMax);
  EXPECT_GE(granted, floor) << "rmem_max " << rmemMax << ", force " << forceAllowed;

  ASSERT_TRUE(conn->Close());
  auto closed = conn->SetReadBuffer(want);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrClosed));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Sizes that make several runs: more than one offloaded send holds, a size change, a short
// datagram ending a run, and single ones.
std::vector<std::vector<uint8_t>> offloadPayloads() {
  // 50 * 1400 = 70000 bytes, more than the 64 KiB that one UDP message can span, so this run
  // cannot go out as a single offloaded send.
  std::vector<size_t> sizes(50, 1400);
  sizes.insert(sizes.end(), 10, 1404);
  // Brings the total to 65 datagrams. A segmented send may end in a shorter datagram but not go on
  // after it, so 100 and 24 each close a run.
  for (size_t s : {100, 1400, 24, 1400, 1400}) sizes.push_back(s);
  std::vector<std::vector<uint8_t>> data;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> d(sizes[i]);
    // The first byte is i * 31 modulo 256, so datagrams start with 0, 31, 62 and so on. 31 is odd,
    // so no start repeats within 256 datagrams and a mixed-up order cannot go unnoticed even among
    // equal sizes.
    for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>(i * 31 + j);
    data.push_back(std::move(d));
  }
  return data;
}

struct OffloadCase {
  bool send, receive;
};
// GoogleTest finds this by argument type and uses it to print the parameter; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const OffloadCase& c, std::ostream* os) {
  *os << "send offload " << (c.send ? "on" : "off") << ", receive offload "
      << (c.receive ? "on" : "off");
}

// Every combination of segmentation offload on the sending socket and receive offload on the
// reading one delivers the same datagrams, whole and in order: offload is never visible above
// the socket.
class OffloadTest : public ::testing::TestWithParam<OffloadCase> {};

TEST_P(OffloadTest, EveryDatagramArrivesWholeAndInOrder) {
  const auto c = GetParam();
  auto peer = listenOn("127.0.0.1:0");
  auto self = listenOn("127.0.0.1:0");
  ASSERT_TRUE(peer && self);
  (void)peer->SetReadBuffer(4 << 20);
  self->SetSendOffload(c.send);
  if (c.receive) {
    ASSERT_TRUE(peer->EnableReceiveOffload()) << "loopback takes receive offload";
  }
  const auto data = offloadPayloads();
  std::vector<std::span<const uint8_t>> all(data.begin(), data.end());
  size_t sent = 0;
  while (sent < all.size()) {
    // A send may stop early, so the next one resumes at the first datagram not yet sent.
    auto r = self->SendBatch(std::span(all).subspan(sent), peer->LocalAddr());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Guards the loop: a success that sent nothing would make it spin forever.
    ASSERT_GT(*r, 0u);
    sent += *r;
  }
  // The socket gives up offload by itself when the kernel refuses it. Without this check the
  // offload cases could pass while testing only the plain path.
  EXPECT_EQ(self->SendOffload(), c.send) << "loopback takes segmentation offload";

  // Room for 8 kernel messages, so 65 datagrams that are not coalesced need at least nine reads,
  // and the batch is shown to be reusable.
  DatagramBatch batch(8);
  size_t got = 0, messages = 0;
  ASSERT_TRUE(peer->SetReadDeadline(after(waitBound)));
  while (got < data.size()) {
    auto n = peer->ReadBatch(batch);
    ASSERT_TRUE(n.has_value()) << "after " << got << ": " << n.error().Message();
    ASSERT_EQ(*n, batch.Size());
    messages += batch.Messages();
    for (size_t i = 0; i < batch.Size(); ++i, ++got) {
      // Comes before data[got] is touched, since a surplus datagram would otherwise index past the
      // end.
      ASSERT_LT(got, data.size()) << "more datagrams than were sent";
      const auto d = batch.Data(i);
      ASSERT_EQ(d.size(), data[got].size()) << "datagram " << got;
      EXPECT_TRUE(std::equal(d.begin(), d.end(), data[got].begin())) << "datagram " << got;
      EXPECT_EQ(batch.From(i), self->LocalAddr());
    }
  }
  // Replaces the long deadline with a short one, because this read is meant to time out.
  ASSERT_TRUE(peer->SetReadDeadline(after(20ms)));
  EXPECT_FALSE(peer->ReadBatch(batch).has_value()) << "no extra datagram";
  // Coalescing happens only when both ends offload; otherwise one message is one datagram.
  if (c.send && c.receive) {
    EXPECT_LT(messages, data.size());
  } else {
    EXPECT_EQ(messages, data.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Combinations, OffloadTest,
                         ::testing::Values(OffloadCase{true, true}, OffloadCase{true, false},
                                           OffloadCase{false, true}, OffloadCase{false, false}),
                         [](const auto& c) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and wants them unique, so the wording of PrintTo cannot be reused.
                           // The case {true, false} becomes "SendNoReceive".
                           return std::string(c.param.send ? "Send" : "NoSend") +
                                  (c.param.receive ? "Receive" : "NoReceive");
                         });

TEST(OffloadTest, SendBatchRefusesAnAddressOfTheWrongFamilyAndAClosedSocket) {
  auto self = listenOn("127.0.0.1:0");
  auto v6 = ResolveUDPAddr("[::1]:9");
  ASSERT_TRUE(self && v6);
  const std::string a = "a";
  const std::span<const uint8_t> one[] = {bytes(a)};
  auto r = self->SendBatch(one, *v6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sendmmsg: address [::1]:9: non-IPv4 address");
  // Taken while the socket is open, so that the send below fails for being closed and not for
  // lacking an address.
  const UDPAddr to = self->LocalAddr();
  ASSERT_TRUE(self->Close());
  r = self->SendBatch(one, to);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  DatagramBatch batch(1);
  EXPECT_TRUE(Is(self->ReadBatch(batch).error(), ErrClosed));
  EXPECT_FALSE(self->EnableReceiveOffload());
}

TEST(WaitAnyReadableTest, NamesTheSocketsWithQueuedDatagrams) {
  auto a = listenOn("127.0.0.1:0");
  auto b = listenOn("127.0.0.1:0");
  auto c = listenOn("127.0.0.1:0");
  auto peer = listenOn("127.0.0.1:0");
  ASSERT_TRUE(a && b && c && peer);
  // The position in this array decides the bit: a is bit 0, b is bit 1 and c is bit 2.
  const UDPConn* conns[] = {&*a, &*b, &*c};

  // Nothing queued: the deadline ends the wait, and a passed one ends it at once.
  const auto start = steady_clock::now();
  auto r = WaitAnyReadable(conns, after(30ms));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 0u);
  // start was taken before the deadline was computed, so a wait that runs to its deadline cannot
  // measure less than 30 ms.
  EXPECT_GE(steady_clock::now() - start, 30ms);
  r = WaitAnyReadable(conns, Deadline::min());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 0u);

  ASSERT_TRUE(peer->WriteTo(bytes("to b"), b->LocalAddr()));
  r = WaitAnyReadable(conns, after(waitBound));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 0b010u);
  ASSERT_TRUE(peer->WriteTo(bytes("to c"), c->LocalAddr()));
  ASSERT_TRUE(waitQueued(*c));
  // A datagram already queued is found even past the deadline, and reading it takes it away.
  r = WaitAnyReadable(conns, Deadline::min());
  ASSERT_TRUE(r) << r.error().Message();
  // b is still set although an earlier call reported it: waiting takes nothing from the queue, so
  // b and c give 0b010 | 0b100.
  EXPECT_EQ(*r, 0b110u);
  uint8_t buf[16];
  // Takes the only datagram queued on b, which clears bit 1 and leaves 0b100.
  ASSERT_TRUE(b->ReadFrom(buf, nullptr));
  r = WaitAnyReadable(conns, after(waitBound));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 0b100u);
  // The sockets' own read deadlines play no part.
  ASSERT_TRUE(a->SetReadDeadline(steady_clock::now() - 1s));
  std::thread sender([&] { (void)peer->WriteTo(bytes("to a"), a->LocalAddr()); });
  // With a alone in the array its bit is 0, so the expected mask is 1; the datagrams still queued
  // on c cannot end this wait.
  const UDPConn* onlyA[] = {&*a};
  r = WaitAnyReadable(onlyA, after(waitBound));
  sender.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1u);
}

TEST(WaitAnyReadableTest, RefusesAClosedSocketAndTooManySockets) {
  auto a = listenOn("127.0.0.1:0");
  auto b = listenOn("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->Close());
  const UDPConn* conns[] = {&*a, &*b};
  // One closed connection fails the whole call; the open one next to it does not yield a partial
  // mask.
  auto r = WaitAnyReadable(conns, after(waitBound));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  // The same connection may be listed repeatedly, so 65 entries need no 65 sockets: the limit is
  // on entries, one per bit of the 64-bit mask.
  std::vector<const UDPConn*> many(MaxWaitConns + 1, &*a);
  r = WaitAnyReadable(many, after(waitBound));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "poll: 65 connections, at most 64");
  // Leaves exactly 64, the largest count that is accepted.
  many.pop_back();
  r = WaitAnyReadable(many, Deadline::min());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 0u);
}

}  // namespace
}  // namespace platform
