/*
 * Implements UDP over IPv4 and IPv6 for Linux: turning text into addresses, binding sockets, and
 * receiving and sending datagrams singly or in batches. Addresses of both families pass through
 * one canonical IPv6 form, from which toFamily builds the sockaddr that the socket's own family
 * needs. Receives first try without blocking and call waitReadable when nothing is queued, which
 * is where the read deadline counts. Batch sends return how many datagrams went out and give an
 * error when none did. A UDPConn owns its descriptor; -1 marks it closed or moved from, and reads
 * and sends then fail with ErrClosed.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/textfmt.h"

namespace platform {

// waitReadable returns this one as it is, whereas ErrClosed is wrapped with the name of the
// operation that met it.
const Error ErrDeadlineExceeded = NewError("i/o timeout");
const Error ErrClosed = NewError("use of closed network connection");

namespace {

using std::chrono::steady_clock;

// err is passed by value so that errno is read at the call, before formatting can change it. A
// bind to a taken port reads "bind: address already in use".
Error osError(std::string_view op, int err) { return Errorf("{}: {}", op, ErrnoText(err)); }

// The "address X: why" shape of address errors; an empty address leaves only the reason.
Error addrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return NewError(std::string(why));
  return Errorf("address {}: {}", addr, why);
}

// The mapped form keeps the IPv4 address in its last four bytes, which is why the code below
// copies from offset 12 once this holds.
bool isV4Mapped(const in6_addr& a) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

// portNet is already in network byte order, here and in fromV6, and is stored unconverted; callers
// apply htons first.
UDPAddr fromV4(in_addr ip, uint16_t portNet) {
  UDPAddr a;
  auto* sa = reinterpret_cast<sockaddr_in*>(&a.storage);
  sa->sin_family = AF_INET;
  sa->sin_port = portNet;
  sa->sin_addr = ip;
  a.len = sizeof(sockaddr_in);
  return a;
}

UDPAddr fromV6(const in6_addr& ip, uint16_t portNet, uint32_t scope) {
  if (isV4Mapped(ip)) {
    in_addr v4;
    std::memcpy(&v4, ip.s6_addr + 12, 4);
    return fromV4(v4, portNet);
  }
  UDPAddr a;
  auto* sa = reinterpret_cast<sockaddr_in6*>(&a.storage);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = portNet;
  sa->sin6_addr = ip;
  sa->sin6_scope_id = scope;
  a.len = sizeof(sockaddr_in6);
  return a;
}

const sockaddr_in& asV4(const UDPAddr& a) {
  return *reinterpret_cast<const sockaddr_in*>(&a.storage);
}
const sockaddr_in6& asV6(const UDPAddr& a) {
  return *reinterpret_cast<const sockaddr_in6*>(&a.storage);
}

// Both families in one comparable form: IPv4 as its IPv4-mapped IPv6 address.
struct Canonical {
  // Stays false when the family is neither IPv4 nor IPv6; toFamily then returns 0 and String
  // prints ":0".
  bool valid = false;
  in6_addr ip{};
  uint16_t port = 0;
  uint32_t scope = 0;
};
Canonical canonical(const UDPAddr& a) {
  Canonical c;
  if (a.storage.ss_family == AF_INET) {
    c.valid = true;
    c.ip.s6_addr[10] = 0xFF;
    c.ip.s6_addr[11] = 0xFF;
    std::memcpy(c.ip.s6_addr + 12, &asV4(a).sin_addr, 4);
    c.port = asV4(a).sin_port;
  } else if (a.storage.ss_family == AF_INET6) {
    c.valid = true;
    c.ip = asV6(a).sin6_addr;
    c.port = asV6(a).sin6_port;
    // The scope of a mapped address is dropped, so that it cannot make two equal IPv4 addresses
    // compare as different.
    if (!isV4Mapped(c.ip)) c.scope = asV6(a).sin6_scope_id;
  }
  return c;
}

std::string formatV4(const uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// RFC 5952 form: lower-case hex without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) shortened to "::".
std::string formatV6(const in6_addr& ip) {
  const uint8_t* p = ip.s6_addr;
  int e0 = -1, e1 = -1;
  // Finds the longest zero run as the byte range from e0 up to e1. Only a strictly longer run
  // replaces the one held, which keeps the first of equal runs. After a new longest run i jumps to
  // j, and the loop's own step then passes the group at j, known to be non-zero or past the end.
  // For 2001:db8::1 the range is 4 to 14.
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && p[j] == 0 && p[j + 1] == 0) j += 2;
    if (j > i && j - i > e1 - e0) {
      e0 = i;
      e1 = j;
      i = j;
    }
  }
  // A single zero group spans two bytes and is printed as 0; with both marks at -1 the loop below
  // never meets e0.
  if (e1 - e0 <= 2) e0 = e1 = -1;
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    if (i == e0) {
      out += "::";
      // Goes on with the group after the run, which gets no further colon. When the run reaches
      // byte 16, as in fe80::, nothing is left to print.
      i = e1;
      if (i >= 16) break;
    } else if (i > 0) {
      out.push_back(':');
    }
    fmt::format_to(std::back_inserter(out), "{:x}", (p[i] << 8) | p[i + 1]);
  }
  return out;
}

// Whether an IPv6 socket can also carry IPv4 (an unbound IPv6 wildcard then takes both).
bool dualStack() {
  // The probe runs on the first call and its answer is kept for the life of the process; other
  // threads wait while the static is initialised. The bind below leaves the port at 0, so it
  // cannot clash with a port in use.
  static const bool supported = [] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    const int off = 0;
    bool ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
    if (ok) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr.s6_addr[10] = 0xFF;
      sa.sin6_addr.s6_addr[11] = 0xFF;
      sa.sin6_addr.s6_addr[12] = 127;
      sa.sin6_addr.s6_addr[15] = 1;
      ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    }
    ::close(fd);
    return ok;
  }();
  return supported;
}

struct HostPort {
  std::string_view host, port;
};

// Splits at the last colon; an IPv6 literal must be in brackets.
Result<HostPort> splitHostPort(std::string_view hp) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return Fail(addrError(hp, missingPort));
  HostPort out;
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  // hp is not empty here, because a colon was found. For "[::1]:53" the last colon is at 5 and the
  // bracket closes at 4, so the host is "::1" and the port "53".
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail(addrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return Fail(addrError(hp, missingPort));
    // The closing bracket must stand right before the last colon. "[::1]:5:3" gets the error for
    // too many colons, "[::1]x:53" the one for a missing port.
    if (end + 1 != i) {
      return Fail(addrError(hp, hp[end + 1] == ':' ? tooManyColons : missingPort));
    }
    out.host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    out.host = hp.substr(0, i);
    if (out.host.find(':') != std::string_view::npos) return Fail(addrError(hp, tooManyColons));
  }
  if (hp.find('[', j) != std::string_view::npos) {
    return Fail(addrError(hp, "unexpected '[' in address"));
  }
  if (hp.find(']', k) != std::string_view::npos) {
    return Fail(addrError(hp, "unexpected ']' in address"));
  }
  out.port = hp.substr(i + 1);
  return out;
}

// A decimal port with an optional sign (empty means 0), else the name of a UDP service.
Result<uint16_t> lookupPort(std::string_view service) {
  int64_t port = 0;
  std::string_view digits = service;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Also true for an empty string, which is how "" and a lone sign become port 0.
  const bool numeric =
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    for (const char c : digits) {
      // Stopping at 2^31 keeps a long row of digits from overflowing, yet stays far above 65535,
      // so the range check below still refuses it.
      port = std::min<int64_t>(port * 10 + (c - '0'), int64_t{1} << 31);  // saturate
    }
    if (neg) port = -port;
  } else {
    std::string name(service);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    servent entry{};
    servent* found = nullptr;
    char scratch[1024];
    // The _r form fills entry and scratch instead of static storage, so concurrent lookups do not
    // disturb each other. An unknown name can return 0 with found left null, hence the second
    // test.
    if (::getservbyname_r(name.c_str(), "udp", &entry, scratch, sizeof scratch, &found) != 0 ||
        found == nullptr) {
      return Fail(Errorf("lookup udp/{}: unknown port", service));
    }
    // s_port is in network order, while the range check and the result use host order.
    port = ntohs(static_cast<uint16_t>(found->s_port));
  }
  if (port < 0 || port > 65535) return Fail(addrError(service, "invalid port"));
  return static_cast<uint16_t>(port);
}

// An IPv6 literal with an optional "%zone" (interface name or number).
std::optional<UDPAddr> parseV6Literal(std::string_view host, uint16_t portNet) {
  std::string_view zone;
  if (const size_t pct = host.rfind('%'); pct != std::string_view::npos && pct > 0) {
    zone = host.substr(pct + 1);
    host = host.substr(0, pct);
  }
  in6_addr ip;
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &ip) != 1) return std::nullopt;
  uint32_t scope = 0;
  if (!zone.empty()) {
    const std::string z(zone);
    // The zone is tried as an interface name first; digits count as an index when no interface has
    // that name. "fe80::1%2" gives scope 2 unless an interface is called "2".
    scope = ::if_nametoindex(z.c_str());
    if (scope == 0 &&
        std::all_of(z.begin(), z.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      scope = static_cast<uint32_t>(std::strtoul(z.c_str(), nullptr, 10));
    }
  }
  return fromV6(ip, portNet, scope);
}

// Returns the first result of the wanted family, or the first usable one when that family is
// absent. preferV6 is thus a preference, not a filter: a name with IPv4 addresses alone still
// resolves.
Result<UDPAddr> lookupHost(std::string_view host, uint16_t portNet, bool preferV6) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string name(host);
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      return Fail(Errorf("lookup {}: no such host", host));
    }
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    if (why.size() >= 2 && why[0] >= 'A' && why[0] <= 'Z' && why[1] >= 'a' && why[1] <= 'z') {
      why[0] = static_cast<char>(why[0] - 'A' + 'a');  // the lower-case style of ErrnoText
    }
    return Fail(Errorf("lookup {}: {}", host, why));
  }
  std::optional<UDPAddr> first, preferred;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::optional<UDPAddr> a;
    if (ai->ai_family == AF_INET) {
      a = fromV4(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, portNet);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a = fromV6(sa->sin6_addr, portNet, sa->sin6_scope_id);
    }
    if (!a) continue;
    if (!first) first = a;
    // The family is read after fromV6 has run, so a mapped result counts as IPv4 here.
    if ((a->storage.ss_family == AF_INET6) == preferV6) {
      preferred = a;
      break;
    }
  }
  ::freeaddrinfo(list);
  if (preferred) return *preferred;
  if (first) return *first;
  return Fail(Errorf("lookup {}: no such host", host));
}

// The address in the socket's family: IPv4 to IPv4-mapped IPv6 for an IPv6 socket and back for an
// IPv4 socket. Returns the length written to out, or 0 when the address has no form in `family`.
socklen_t toFamily(const UDPAddr& a, int family, sockaddr_in6* out) {
  const Canonical c = canonical(a);
  if (!c.valid) return 0;
  if (family == AF_INET6) {
    *out = sockaddr_in6{};
    out->sin6_family = AF_INET6;
    out->sin6_port = c.port;
    out->sin6_addr = c.ip;
    out->sin6_scope_id = c.scope;
    return sizeof(sockaddr_in6);
  }
  if (!isV4Mapped(c.ip)) return 0;
  // sockaddr_in is smaller than sockaddr_in6, so the caller's buffer serves both; the returned
  // length tells the kernel how much of it counts.
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  *v4 = sockaddr_in{};
  v4->sin_family = AF_INET;
  v4->sin_port = c.port;
  std::memcpy(&v4->sin_addr, c.ip.s6_addr + 12, 4);
  return sizeof(sockaddr_in);
}

// Explains a 0 from toFamily: either no address was set or an IPv6 address met an IPv4 socket.
Error familyMismatch(const UDPAddr& a) {
  if (a.storage.ss_family == AF_UNSPEC) return NewError("missing address");
  return addrError(a.String(), "non-IPv4 address");
}

bool isWildcard(const UDPAddr& a) {
  if (a.storage.ss_family == AF_INET) return asV4(a).sin_addr.s_addr == htonl(INADDR_ANY);
  if (a.storage.ss_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&asV6(a).sin6_addr);
  return false;
}

constexpr size_t maxBatch = 64;  // datagrams per recvmmsg/sendmmsg call

}  // namespace

std::string UDPAddr::String() const {
  const Canonical c = canonical(*this);
  if (!c.valid) return ":0";
  const uint16_t port = ntohs(c.port);
  if (isV4Mapped(c.ip)) return fmt::format("{}:{}", formatV4(c.ip.s6_addr + 12), port);
  std::string host = formatV6(c.ip);
  // The interface may have no name any more; its number is printed then, a form that
  // parseV6Literal also reads.
  if (c.scope != 0) {
    char name[IF_NAMESIZE];
    if (::if_indextoname(c.scope, name) != nullptr) {
      host += fmt::format("%{}", name);
    } else {
      host += fmt::format("%{}", c.scope);
    }
  }
  return fmt::format("[{}]:{}", host, port);
}

uint16_t UDPAddr::Port() const { return ntohs(canonical(*this).port); }

bool UDPAddr::operator==(const UDPAddr& other) const {
  const Canonical a = canonical(*this);
  const Canonical b = canonical(other);
  // Two addresses without a usable family are equal, and such an address never equals a real one.
  if (!a.valid || !b.valid) return a.valid == b.valid;
  return std::memcmp(&a.ip, &b.ip, sizeof a.ip) == 0 && a.port == b.port && a.scope == b.scope;
}

// Literals are tried before the resolver, so a numeric address needs no lookup. IPv4 comes first,
// then IPv6 if the host holds a colon; a host that parses as neither goes on to lookupHost.
Result<UDPAddr> ResolveUDPAddr(std::string_view hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto port = lookupPort(hp->port);
  if (!port) return Fail(port.error());
  const uint16_t portNet = htons(*port);
  const std::string_view host = hp->host;

  if (host.empty()) {
    // An empty host, as in ":53", means the wildcard: the IPv6 one where a single socket can take
    // both families, otherwise 0.0.0.0.
    if (dualStack()) return fromV6(in6addr_any, portNet, 0);
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    return fromV4(any, portNet);
  }
  in_addr v4;
  if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) return fromV4(v4, portNet);
  if (host.find(':') != std::string_view::npos) {
    if (auto v6 = parseV6Literal(host, portNet)) return *v6;
  }
  // A name: the IPv4 result is preferred unless the text asked for IPv6 with brackets.
  return lookupHost(host, portNet, hostport.find('[') != std::string_view::npos);
}

Result<UDPConn> UDPConn::Listen(const UDPAddr& addr) {
  const Canonical c = canonical(addr);
  if (!c.valid) return Fail(NewError("missing address"));
  // An IPv4-mapped address is bound as the IPv4 address it stands for.
  const int family = isV4Mapped(c.ip) ? AF_INET : AF_INET6;
  sockaddr_in6 sa;
  // Cannot return 0, since the family was chosen from the same canonical address.
  const socklen_t len = toFamily(addr, family, &sa);

  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return Fail(osError("socket", errno));
  // conn owns fd from here on, so the early returns below close it. Their errors are built before
  // conn is destroyed, so that close cannot overwrite errno first.
  UDPConn conn(fd);
  conn.family_ = family;
  const int on = 1;
  // Sending to a broadcast address is allowed, as for any UDP socket of Go-style tools.
  (void)::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (family == AF_INET6) {
    // The wildcard takes IPv4 too; a specific IPv6 address only IPv6.
    const int v6only = isWildcard(addr) ? 0 : 1;
    // Set in both cases because the default comes from a system setting. It has to precede bind,
    // after which Linux refuses the change.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return Fail(osError("setsockopt", errno));
    }
  }
  // No SO_REUSEADDR: a port that another socket holds must fail here, not share datagrams.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return Fail(osError("bind", errno));
  }
  return conn;
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps one owner.
UDPConn::UDPConn(UDPConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      deadline_(other.deadline_),
      family_(other.family_),
      sendOffload_(other.sendOffload_),
      receiveOffload_(other.receiveOffload_) {}

UDPConn& UDPConn::operator=(UDPConn&& other) noexcept {
  if (this != &other) {
    // Overwriting fd_ without this would leak the old socket. The self-assignment test above keeps
    // it from closing the descriptor that is about to be kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    deadline_ = other.deadline_;
    family_ = other.family_;
    sendOffload_ = other.sendOffload_;
    receiveOffload_ = other.receiveOffload_;
  }
  return *this;
}

UDPConn::~UDPConn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> UDPConn::setBuffer(int option, int forceOption, int bytes) {
  if (fd_ < 0) return Fail(Wrap(ErrClosed, "setsockopt"));
  if (::setsockopt(fd_, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) {
    return Fail(osError("setsockopt", errno));
  }
  // The kernel caps the request at its limit without saying so (and reports twice the usable
  // size). A privileged process may exceed the limit; elsewhere the forced form just fails.
  int granted = 0;
  socklen_t len = sizeof granted;
  // With a limit of 1 MiB, a request for 4 MiB reads back as 2 MiB; half of that is below the
  // request, so the forced option is tried. Its failure is ignored, so success does not prove that
  // the full size was granted.
  if (::getsockopt(fd_, SOL_SOCKET, option, &granted, &len) == 0 && granted / 2 < bytes) {
    (void)::setsockopt(fd_, SOL_SOCKET, forceOption, &bytes, sizeof bytes);
  }
  return {};
}

Result<void> UDPConn::SetReadBuffer(int bytes) {
  return setBuffer(SO_RCVBUF, SO_RCVBUFFORCE, bytes);
}

Result<void> UDPConn::SetWriteBuffer(int bytes) {
  return setBuffer(SO_SNDBUF, SO_SNDBUFFORCE, bytes);
}

// Applies to ReadFrom and both ReadBatch forms while they wait. WaitAnyReadable takes its own
// deadline and ignores this one.
Result<void> UDPConn::SetReadDeadline(Deadline deadline) {
  if (fd_ < 0) return Fail(Wrap(ErrClosed, "set read deadline"));
  deadline_ = deadline;
  return {};
}

Result<void> UDPConn::waitReadable() {
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline_ != NoDeadline) {
      const auto now = steady_clock::now();
      if (now >= deadline_) return Fail(ErrDeadlineExceeded);
      // Worked out anew on each turn, so interruptions do not lengthen the wait. It is positive
      // here; 1.5 s left becomes tv_sec 1 and tv_nsec 500000000.
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_ - now);
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      timeout = &ts;
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::ppoll(&p, 1, timeout, nullptr);
    if (r > 0) return {};  // readable, or an error that the next receive reports
    if (r < 0 && errno != EINTR) return Fail(osError("poll", errno));
    // Timed out or interrupted: the deadline is checked again at the top.
  }
}

// Bit i of the result stands for conns[i]: with the first and third ready the mask is 5. A result
// of 0 means the deadline passed with nothing ready. No datagram is taken; the caller still has to
// read.
Result<uint64_t> WaitAnyReadable(std::span<const UDPConn* const> conns, Deadline until) {
  if (conns.size() > MaxWaitConns) {
    return Fail(Errorf("poll: {} connections, at most {}", conns.size(), MaxWaitConns));
  }
  pollfd fds[MaxWaitConns];
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i]->Fd() < 0) return Fail(Wrap(ErrClosed, "poll"));
    fds[i] = pollfd{conns[i]->Fd(), POLLIN, 0};
  }
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (until != NoDeadline) {
      // A passed deadline still looks once, so that what is queued is found.
      const auto now = steady_clock::now();
      const auto left = now >= until
                            ? std::chrono::nanoseconds(0)
                            : std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      timeout = &ts;
    }
    const int r = ::ppoll(fds, conns.size(), timeout, nullptr);
    if (r > 0) {
      uint64_t mask = 0;
      for (size_t i = 0; i < conns.size(); ++i) {
        // revents can also hold an error condition, which counts as ready so that the next receive
        // can report it.
        if (fds[i].revents != 0) mask |= uint64_t{1} << i;
      }
      return mask;
    }
    if (r < 0 && errno != EINTR) return Fail(osError("poll", errno));
    if (until != NoDeadline && steady_clock::now() >= until) return uint64_t{0};
    // Interrupted, or woken a little early: the deadline is checked again at the top.
  }
}

// The receive is tried before the deadline is looked at, so a queued datagram is returned even
// after it has passed. A result of 0 is an empty datagram, not an end of stream, and a datagram
// longer than buf is cut to fit.
Result<size_t> UDPConn::ReadFrom(std::span<uint8_t> buf, UDPAddr* from) {
  if (fd_ < 0) return Fail(Wrap(ErrClosed, "recvfrom"));
  UDPAddr scratch;
  UDPAddr* src = from != nullptr ? from : &scratch;
  for (;;) {
    // recvfrom reads the available room from len and overwrites it with the address length, so it
    // is set again on each turn.
    src->len = sizeof src->storage;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&src->storage), &src->len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(osError("recvfrom", errno));
    if (auto w = waitReadable(); !w) return Fail(w.error());
  }
}

// Waits for a first message, not for a full batch: recvmmsg takes what is queued, so the result
// may be below n. After a wait the receive is tried again, since being readable does not promise a
// datagram.
Result<size_t> UDPConn::receiveMessages(mmsghdr* hdrs, size_t n) {
  for (;;) {
    const int got = ::recvmmsg(fd_, hdrs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(osError("recvmmsg", errno));
    }
    if (auto w = waitReadable(); !w) return Fail(w.error());
  }
}

Result<size_t> UDPConn::ReadBatch(std::span<InDatagram> msgs) {
  if (fd_ < 0) return Fail(Wrap(ErrClosed, "recvmmsg"));
  const size_t n = std::min(msgs.size(), maxBatch);
  if (n == 0) return size_t{0};
  mmsghdr hdrs[maxBatch];
  iovec iovs[maxBatch];
  for (size_t i = 0; i < n; ++i) {
    iovs[i] = iovec{msgs[i].buf.data(), msgs[i].buf.size()};
    hdrs[i] = mmsghdr{};
    hdrs[i].msg_hdr.msg_name = &msgs[i].from.storage;
    hdrs[i].msg_hdr.msg_namelen = sizeof msgs[i].from.storage;
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  auto got = receiveMessages(hdrs, n);
  if (!got) return Fail(got.error());
  for (size_t i = 0; i < *got; ++i) {
    // The kernel reports lengths and flags in the headers, which end with this call, so they are
    // copied out for the messages received.
    msgs[i].len = hdrs[i].msg_len;
    msgs[i].from.len = hdrs[i].msg_hdr.msg_namelen;
    msgs[i].truncated = (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
  }
  return *got;
}

// The clamp to 1 to 64 messages keeps the fixed arrays in ReadBatch large enough. controls_ and
// segs_ take their sizes from from_, so from_ has to be declared before them in the class.
DatagramBatch::DatagramBatch(size_t messages)
    : storage_(std::clamp<size_t>(messages, 1, maxBatch) * messageBytes),
      from_(std::clamp<size_t>(messages, 1, maxBatch)),
      controls_(from_.size()),
      segs_(from_.size() * maxSegments) {}

// Once this is on, the kernel may join several datagrams into one message. ReadBatch with a
// DatagramBatch splits them again; the other reads hand out the bytes as they come.
bool UDPConn::EnableReceiveOffload() {
  const int on = 1;
  receiveOffload_ = fd_ >= 0 && ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  return receiveOffload_;
}

// The segments point into the batch's own storage, so the next read into the same batch overwrites
// what they show. The result counts datagrams and can exceed the number of messages received.
Result<size_t> UDPConn::ReadBatch(DatagramBatch& batch) {
  if (fd_ < 0) return Fail(Wrap(ErrClosed, "recvmmsg"));
  const size_t n = batch.from_.size();
  mmsghdr hdrs[maxBatch];
  iovec iovs[maxBatch];
  for (size_t i = 0; i < n; ++i) {
    iovs[i] =
        iovec{batch.storage_.data() + i * DatagramBatch::messageBytes, DatagramBatch::messageBytes};
    hdrs[i] = mmsghdr{};
    hdrs[i].msg_hdr.msg_name = &batch.from_[i].storage;
    hdrs[i].msg_hdr.msg_namelen = sizeof batch.from_[i].storage;
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
    if (receiveOffload_) {
      hdrs[i].msg_hdr.msg_control = batch.controls_[i].bytes;
      hdrs[i].msg_hdr.msg_controllen = sizeof batch.controls_[i].bytes;
    }
  }
  auto got = receiveMessages(hdrs, n);
  if (!got) return Fail(got.error());
  size_t count = 0;
  for (size_t i = 0; i < *got; ++i) {
    msghdr& h = hdrs[i].msg_hdr;
    batch.from_[i].len = h.msg_namelen;
    const uint8_t* data = static_cast<const uint8_t*>(iovs[i].iov_base);
    const size_t len = hdrs[i].msg_len;
    const auto message = static_cast<uint32_t>(i);
    if (len == 0) {  // an empty datagram is one datagram
      batch.segs_[count++] = DatagramBatch::segment{data, 0, message};
      continue;
    }
    // The segment size of a coalesced message; every segment has it but the last, which may be
    // shorter.
    size_t seg = len;
    if (receiveOffload_) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) seg = static_cast<size_t>(size);
        }
      }
    }
    // A message of 3000 bytes with segment size 1200 gives 1200, 1200 and 600. The limit on taken
    // keeps count within segs_, which has maxSegments places per message.
    for (size_t off = 0, taken = 0; off < len && taken < DatagramBatch::maxSegments;
         off += seg, ++taken) {
      const auto segLen = static_cast<uint32_t>(std::min(seg, len - off));
      batch.segs_[count++] = DatagramBatch::segment{data + off, segLen, message};
    }
  }
  batch.count_ = count;
  batch.messages_ = *got;
  return count;
}

Result<size_t> UDPConn::WriteTo(std::span<const uint8_t> data, const UDPAddr& to) {
  if (fd_ < 0) return Fail(Wrap(ErrClosed, "sendto"));
  sockaddr_in6 sa;
  const socklen_t len = toFamily(to, family_, &sa);
  if (len == 0) return Fail(Wrap(familyMismatch(to), "sendto"));
  for (;;) {
    const ssize_t n =
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&sa), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(osError("sendto", errno));
  }
}

// Afterwards the kernel delivers datagrams from this peer alone, and WriteBatchToPeer has its
// destination. Connecting sends no packet.
Result<void> UDPConn::Connect(const UDPAddr& peer) {
  if (fd_ < 0) return Fail(Wrap(ErrClosed, "connect"));
  sockaddr_in6 sa;
  const socklen_t len = toFamily(peer, family_, &sa);
  if (len == 0) return Fail(Wrap(familyMismatch(peer), "connect"));
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return Fail(osError("connect", errno));
  }
  return {};
}

Result<size_t> UDPConn::sendMessages(mmsghdr* hdrs, size_t n) {
  for (;;) {
    const int r = ::sendmmsg(fd_, hdrs, static_cast<unsigned>(n), 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(osError("sendmmsg", errno));
  }
}

Result<size_t> UDPConn::WriteBatch(std::span<const OutDatagram> msgs) {
  if (fd_ < 0) return Fail(Wrap(ErrClosed, "sendmmsg"));
  mmsghdr hdrs[maxBatch];
  iovec iovs[maxBatch];
  sockaddr_in6 addrs[maxBatch];
  size_t sent = 0;
  while (sent < msgs.size()) {
    const size_t want = std::min(msgs.size() - sent, maxBatch);
    size_t n = 0;
    // Prepares messages up to the first without a usable address. If 0 to 2 are good and 3 is not,
    // three are sent and 3 is returned; a new call starting at that message gets the error.
    for (; n < want; ++n) {
      const OutDatagram& m = msgs[sent + n];
      const socklen_t len = m.to != nullptr ? toFamily(*m.to, family_, &addrs[n]) : 0;
      if (len == 0) break;  // sent up to here; reported when it comes first
      iovs[n] = iovec{const_cast<uint8_t*>(m.data.data()), m.data.size()};
      hdrs[n] = mmsghdr{};
      hdrs[n].msg_hdr.msg_name = &addrs[n];
      hdrs[n].msg_hdr.msg_namelen = len;
      hdrs[n].msg_hdr.msg_iov = &iovs[n];
      hdrs[n].msg_hdr.msg_iovlen = 1;
    }
    if (n == 0) {
      if (sent > 0) return sent;
      const OutDatagram& m = msgs[sent];
      return Fail(
          Wrap(m.to != nullptr ? familyMismatch(*m.to) : NewError("missing address"), "sendmmsg"));
    }
    auto r = sendMessages(hdrs, n);
    // After earlier progress the count is returned instead of the error, so that the caller knows
    // which datagrams not to send again.
    if (!r) return sent > 0 ? Result<size_t>(sent) : Fail(r.error());
    sent += *r;
    if (*r < n) return sent;
  }
  return sent;
}

// The headers carry no address, so Connect must have succeeded first; otherwise the kernel has no
// destination and refuses the send.
Result<size_t> UDPConn::WriteBatchToPeer(std::span<const std::span<const uint8_t>> datagrams) {
  if (fd_ < 0) return Fail(Wrap(ErrClosed, "sendmmsg"));
  mmsghdr hdrs[maxBatch];
  iovec iovs[maxBatch];
  size_t sent = 0;
  while (sent < datagrams.size()) {
    const size_t n = std::min(datagrams.size() - sent, maxBatch);
    for (size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[sent + i];
      iovs[i] = iovec{const_cast<uint8_t*>(d.data()), d.size()};
      hdrs[i] = mmsghdr{};
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    auto r = sendMessages(hdrs, n);
    if (!r) return sent > 0 ? Result<size_t>(sent) : Fail(r.error());
    sent += *r;
    if (*r < n) return sent;
  }
  return sent;
}

namespace {

// The kernel takes at most 64 segments in one offloaded send and at most 64 KiB of payload
// (46 datagrams of 1404 bytes).
constexpr size_t maxSegmentsPerSend = 64;
// 46 datagrams of 1404 bytes make 64584; a 47th would make 65988 and so starts a new run.
constexpr size_t maxOffloadBytes = 65000;

// A cmsghdr is written at the start of bytes, so the array needs that type's alignment.
struct alignas(cmsghdr) segmentControl {
  uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
};

}  // namespace

// Sends to one destination, joining datagrams into offloaded messages where it can. The result
// counts datagrams, not messages, which is why runLen records how many each message holds.
Result<size_t> UDPConn::SendBatch(std::span<const std::span<const uint8_t>> datagrams,
                                  const UDPAddr& to) {
  if (fd_ < 0) return Fail(Wrap(ErrClosed, "sendmmsg"));
  sockaddr_in6 sa;
  const socklen_t saLen = toFamily(to, family_, &sa);
  if (saLen == 0) return Fail(Wrap(familyMismatch(to), "sendmmsg"));
  mmsghdr hdrs[maxBatch];
  iovec iovs[maxBatch];
  segmentControl controls[maxBatch];
  size_t runLen[maxBatch];
  size_t sent = 0;
  while (sent < datagrams.size()) {
    const auto rest = datagrams.subspan(sent, std::min(datagrams.size() - sent, maxBatch));
    // Runs: consecutive datagrams of the run's first size; a shorter one may end a run.
    size_t nMsgs = 0;
    // With offload on, sizes 1200, 1200, 800, 1200 become two messages, of three datagrams and of
    // one, since the short one ends its run. With it off, the inner loop runs once and each
    // datagram is its own message. The iovecs of a run lie side by side, so the message points at
    // the first.
    for (size_t i = 0; i < rest.size();) {
      const size_t seg = rest[i].size();
      size_t j = i;
      size_t bytes = 0;
      do {
        iovs[j] = iovec{const_cast<uint8_t*>(rest[j].data()), rest[j].size()};
        bytes += rest[j].size();
        ++j;
      } while (sendOffload_ && rest[j - 1].size() == seg && j < rest.size() &&
               j - i < maxSegmentsPerSend && bytes + rest[j].size() <= maxOffloadBytes &&
               rest[j].size() <= seg && seg > 0);
      mmsghdr& m = hdrs[nMsgs];
      m = mmsghdr{};
      m.msg_hdr.msg_name = &sa;
      m.msg_hdr.msg_namelen = saLen;
      m.msg_hdr.msg_iov = &iovs[i];
      m.msg_hdr.msg_iovlen = j - i;
      // A message with one datagram carries no segment size and goes out as an ordinary send.
      if (j - i > 1) {
        segmentControl& c = controls[nMsgs];
        m.msg_hdr.msg_control = c.bytes;
        m.msg_hdr.msg_controllen = sizeof c.bytes;
        cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // Fits in 16 bits, because a run of two or more holds at most 65000 bytes in all.
        const auto segSize = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &segSize, sizeof segSize);
      }
      runLen[nMsgs++] = j - i;
      i = j;
    }
    size_t msgsSent = 0;
    while (msgsSent < nMsgs) {
      const int r = ::sendmmsg(fd_, hdrs + msgsSent, static_cast<unsigned>(nMsgs - msgsSent), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Falls back only while nothing of this round has gone out. sent is unchanged, so the
        // outer loop rebuilds the same datagrams without runs and none is sent twice.
        if (sendOffload_ && msgsSent == 0 &&
            (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
          // No segmentation offload here (or not on this route): a message per datagram from
          // now on, starting with this batch.
          sendOffload_ = false;
          break;
        }
        if (sent > 0) return sent;
        return Fail(osError("sendmmsg", errno));
      }
      // r counts messages: with runs of 3 and 1 and r equal to 1, sent grows by 3.
      for (int k = 0; k < r; ++k) sent += runLen[msgsSent + static_cast<size_t>(k)];
      msgsSent += static_cast<size_t>(r);
    }
    if (msgsSent < nMsgs && sendOffload_) return sent;
  }
  return sent;
}

// After a bind to port 0 this shows the port the kernel picked. A closed socket or a failed call
// gives an empty address instead of an error.
UDPAddr UDPConn::LocalAddr() const {
  UDPAddr a;
  a.len = sizeof a.storage;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) {
    return UDPAddr{};
  }
  return a;
}

Result<void> UDPConn::Close() {
  if (fd_ < 0) return Fail(Wrap(ErrClosed, "close"));
  // fd_ is cleared before the close, so that neither a second Close nor the destructor touches a
  // number that the system may have given to another file by then.
  const int fd = std::exchange(fd_, -1);
  // On Linux the descriptor is released even when close reports EINTR: never close it again.
  if (::close(fd) != 0 && errno != EINTR) return Fail(osError("close", errno));
  return {};
}

}  // namespace platform
