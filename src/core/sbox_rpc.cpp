// The JSON-RPC request engine: requests from any task, responses matched by id on the
// transport's read task, per-request time-outs, late and lost responses.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "core/sbox_manager.h"
#include "logs/logs.h"
#include "tundiag/tundiag.h"

namespace qm::core {

// How long a caller watches its slot before it sleeps on it.
constexpr auto kAnswerSpin = std::chrono::microseconds(50);

// A hint to the core that this thread is spinning.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Room for exactly one value: a response, or none (the pipe ended).
struct SboxManager::ResponseSlot {
  std::mutex mu;
  std::condition_variable cv;
  // Set once, under `mu`; also read without it by the waiter's spin.
  std::atomic<bool> filled{false};
  std::optional<Response> value;

  // Fills the slot without waking the waiter (see wake); false when it was filled already.
  bool fill(std::optional<Response> v) {
    std::lock_guard lk(mu);
    if (filled.load(std::memory_order_relaxed)) return false;
    value = std::move(v);
    filled.store(true, std::memory_order_release);
    return true;
  }
  void wake() { cv.notify_all(); }
  bool tryPut(std::optional<Response> v) {
    if (!fill(std::move(v))) return false;
    wake();
    return true;
  }
  // Waits until filled or the deadline passed (no deadline: without limit); true when filled.
  bool wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // A helper on this machine answers a quick request within tens of microseconds: watching
    // the slot that long first spares the caller the sleep and the wake-up (a thread hand-over)
    // in the common case, at a bounded cost in CPU.
    const auto spinEnd = std::chrono::steady_clock::now() + kAnswerSpin;
    for (int i = 0;; ++i) {
      if (filled.load(std::memory_order_acquire)) break;
      if ((i & 63) == 63) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= spinEnd || (deadline && now >= *deadline)) break;
      }
      cpuRelax();
    }
    std::unique_lock lk(mu);
    if (!deadline) {
      cv.wait(lk, [&] { return filled.load(); });
      return true;
    }
    return cv.wait_until(lk, *deadline, [&] { return filled.load(); });
  }
  // Without waiting: whether filled, and the value, moved out (the one waiter takes it once; a
  // response can be large and deeply nested, so it is never copied).
  bool take(std::optional<Response>& out) {
    std::lock_guard lk(mu);
    if (!filled.load()) return false;
    out = std::move(value);
    value.reset();
    return true;
  }
};

namespace {

std::int64_t msSince(std::int64_t startNs) { return (monotonicNs() - startNs) / 1'000'000; }

// A bridge-log message joined from its pieces: the lines every request writes are made this way
// rather than through printf, which costs several times as much.
std::string joinPieces(std::initializer_list<std::string_view> pieces) {
  std::size_t n = 0;
  for (auto p : pieces) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : pieces) out += p;
  return out;
}

}  // namespace

std::pair<std::optional<Json>, Error> SboxManager::request(std::string_view method,
                                                           const Json& params, int timeoutSeconds) {
  return requestWithin(method, params, std::chrono::seconds(timeoutSeconds));
}

std::pair<std::optional<Json>, Error> SboxManager::requestWithin(
    std::string_view method, const Json& params, std::chrono::milliseconds timeout) {
  const long long timeoutSeconds = timeout.count() / 1000;
  const auto proc = getProcess();
  if (!proc) return {std::nullopt, Error("json rpc server process not initialized")};
  if (!proc->IsRunning()) return {std::nullopt, Error("json rpc server process not running")};

  // The counter wraps like a signed 32-bit integer after 2,147,483,647 requests.
  const auto prev = static_cast<std::uint32_t>(txId.fetch_add(1));
  const std::string id = std::to_string(static_cast<std::int32_t>(prev + 1u));
  const std::string methodS(method);

  const auto slot = registerRequest(id, proc->serial());
  struct Unregister {
    SboxManager* m;
    const std::string& id;
    ~Unregister() { m->unregisterRequest(id); }
  } unregister{this, id};

  auto [encoded, encErr] = encodeRequest(Request{"2.0", methodS, params, id});
  if (encErr) return {std::nullopt, Error::wrapFormat("encode request failed %w", encErr)};

  logs::queueWindowsBridgeLogMessage(joinPieces({"rpc send id=", id, " method=", methodS,
                                                 " timeout=", std::to_string(timeoutSeconds), "s ",
                                                 summarizeRpcParams(method, params)}));
  const std::int64_t sentAt = monotonicNs();
  encoded.push_back('\n');
  if (auto [n, err] = proc->Write(encoded); err) {
    logs::queueWindowsBridgeLog("rpc write failed id=%s method=%s err=%s", id.c_str(),
                                methodS.c_str(), err.message().c_str());
    return {std::nullopt, Error::wrapFormat("write line to process failed %w", err)};
  }

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout.count() > 0) {
    deadline = std::chrono::steady_clock::now() + timeout;
  }
  if (!slot->wait(deadline)) {
    logs::queueWindowsBridgeLog("rpc timeout id=%s method=%s timeout=%llds", id.c_str(),
                                methodS.c_str(), timeoutSeconds);
    // Remembered before the waiter goes, so a response arriving at any moment is accounted for.
    {
      std::lock_guard lk(timedOutMu);
      timedOut[id] = TimedOutRPC{methodS, sentAt, proc->serial()};
    }
    unregisterRequest(id);
    std::optional<Response> late;
    if (slot->take(late)) {
      if (late) {
        noteLateResponse(id, proc->serial(), *late);
      } else {
        reapTimedOut(proc->serial());
      }
    }
    return {std::nullopt, errRpcTimeout()};
  }

  std::optional<Response> resp;
  slot->take(resp);
  if (!resp) return {std::nullopt, Error("response is nil, process was closed?")};
  if (resp->Err) {
    logs::queueWindowsBridgeLog("rpc error id=%s method=%s code=%lld message=%s", id.c_str(),
                                methodS.c_str(), static_cast<long long>(resp->Err->Code),
                                truncateRpcMessage(resp->Err->Message).c_str());
    return {std::nullopt, resp->Err->toError()};
  }
  logs::queueWindowsBridgeLogMessage(
      joinPieces({"rpc ok id=", id, " method=", methodS, " ", summarizeRpcResult(resp->Result)}));
  return {std::move(resp->Result), {}};
}

Error SboxManager::lineReceived(const SboxProcess& from, std::string_view line) {
  const std::string_view trimmed = trimSpace(line);
  if (trimmed.empty()) return {};

  auto [resp, decErr] = decodeResponse(trimmed);
  if (decErr) {
    logs::queueWindowsBridgeLog("rpc recv decode failed bytes=%zu err=%s", trimmed.size(),
                                decErr.message().c_str());
    return Error::wrapFormat("received line json unmarshal failed: %w", decErr);
  }
  logs::queueWindowsBridgeLogMessage("rpc recv " + summarizeRpcEnvelope(trimmed, resp));

  if (!resp.ID.is_string()) {
    const char* kind = jsonKindName(resp.ID);
    logs::queueWindowsBridgeLog("rpc recv invalid id type=%s", kind);
    return Error(qm::sprintf("txid not valid string type %s", kind));
  }
  const std::string id = resp.ID.get<std::string>();
  const auto [found, delivered] = deliverResponse(id, from.serial(), resp);
  if (found) {
    if (!delivered) {
      logs::queueWindowsBridgeLog("rpc recv response dropped because waiter is full id=%s",
                                  id.c_str());
    }
    return {};
  }
  if (!noteLateResponse(id, from.serial(), resp)) {
    logs::queueWindowsBridgeLog("rpc recv stale response ignored id=%s", oneLogLine(id).c_str());
  }
  return {};
}

void SboxManager::awaitResponseForTest(const std::string& id, std::uint64_t owner) {
  registerRequest(id, owner);
}

std::shared_ptr<SboxManager::ResponseSlot> SboxManager::registerRequest(const std::string& id,
                                                                        std::uint64_t owner) {
  auto slot = std::make_shared<ResponseSlot>();
  std::lock_guard lk(pendingMu);
  requests[id] = Pending{slot, owner};
  return slot;
}

void SboxManager::unregisterRequest(const std::string& id) {
  std::lock_guard lk(pendingMu);
  requests.erase(id);
}

std::pair<bool, bool> SboxManager::deliverResponse(const std::string& id, std::uint64_t from,
                                                   Response& resp) {
  std::shared_ptr<ResponseSlot> slot;
  {
    // Filled under pendingMu, so a caller timing out either finds the answer in its slot or no
    // longer has its entry here (then the answer is late); never neither.
    std::lock_guard lk(pendingMu);
    auto it = requests.find(id);
    // A response read on another pipe than the request was written on answers nothing (and
    // `resp` stays as it was); a waiter gets it moved in.
    if (it == requests.end() || it->second.owner != from) return {false, false};
    if (!it->second.slot->fill(std::move(resp))) return {true, false};
    slot = it->second.slot;
  }
  // Woken after pendingMu is let go: the caller's first step, unregistering, needs it.
  slot->wake();
  return {true, true};
}

std::size_t SboxManager::pendingCount(std::uint64_t owner) const {
  std::lock_guard lk(pendingMu);
  std::size_t n = 0;
  for (const auto& [id, p] : requests) {
    if (p.owner == owner) ++n;
  }
  return n;
}

void SboxManager::failPendingRequests(std::uint64_t owner) {
  std::vector<std::shared_ptr<ResponseSlot>> slots;
  {
    std::lock_guard lk(pendingMu);
    for (auto it = requests.begin(); it != requests.end();) {
      if (it->second.owner == owner) {
        slots.push_back(std::move(it->second.slot));
        it = requests.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : slots) slot->tryPut(std::nullopt);
  reapTimedOut(owner);
}

bool SboxManager::noteLateResponse(const std::string& id, std::uint64_t from,
                                   const Response& resp) {
  TimedOutRPC entry;
  {
    std::lock_guard lk(timedOutMu);
    auto it = timedOut.find(id);
    if (it == timedOut.end() || it->second.owner != from) return false;
    entry = std::move(it->second);
    timedOut.erase(it);
  }
  logs::emitVpn447(tundiag::FormatLateResponse(
      id, entry.method, msSince(entry.sentAtNs), !resp.Err,
      resp.Err ? std::string_view(resp.Err->Message) : std::string_view()));
  return true;
}

void SboxManager::reapTimedOut(std::uint64_t owner) {
  std::vector<std::pair<std::string, TimedOutRPC>> lost;
  {
    std::lock_guard lk(timedOutMu);
    for (auto it = timedOut.begin(); it != timedOut.end();) {
      if (it->second.owner == owner) {
        lost.emplace_back(it->first, std::move(it->second));
        it = timedOut.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [id, e] : lost) {
    logs::emitVpn447(qm::sprintf("%s id=%s method=%s sinceSendMs=%lld", "[vpn447-late-rsp-lost]",
                                 id.c_str(), e.method.c_str(),
                                 static_cast<long long>(msSince(e.sentAtNs))));
  }
}

}  // namespace qm::core
